// The program's answer to what the WebRTC stack reports for one session's connection: local
// candidates go to the controller as "ice" relays, and state changes become the session's
// `connected` flag or, once per session, a PeerClosed event for the signalling session.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "rtc/peer_api.hpp"
#include "rtc/webrtc_stack.hpp"
#include "runtime/queue.hpp"
#include "signal/protocol.hpp"

namespace nvr::rtc {

// The most bytes of a session id that a log event shows.
inline constexpr std::size_t LOG_ID_LEN = 8;

// The session id as log events show it: its first LOG_ID_LEN bytes.
std::string_view log_session_id(std::string_view session);

class PeerHandler final : public PeerEventHandler {
 public:
  // `peer` identifies the connection in the PeerClosed it sends.
  PeerHandler(std::string session, PeerId peer, signal::OutgoingSender outgoing,
              rt::Sender<PeerEvent> peer_events, std::shared_ptr<std::atomic<bool>> connected);

  void on_ice_candidate(signal::IceCandidateInit candidate) override;
  void on_connection_state_change(ConnectionState state) override;
  void on_peer_unverified(std::string error) override;

 private:
  const std::string session_;
  const PeerId peer_;
  const signal::OutgoingSender outgoing_;
  const rt::Sender<PeerEvent> peer_events_;
  const std::shared_ptr<std::atomic<bool>> connected_;
  std::atomic<bool> closed_reported_{false};
};

}  // namespace nvr::rtc
