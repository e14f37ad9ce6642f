// Local candidates to "ice" relays; connection states to `connected` and one PeerClosed.
#include "rtc/peer_handler.hpp"

#include <utility>

#include "log/log.hpp"

namespace nvr::rtc {

std::string_view log_session_id(std::string_view session) {
  return session.substr(0, LOG_ID_LEN);
}

PeerHandler::PeerHandler(std::string session, PeerId peer, signal::OutgoingSender outgoing,
                         rt::Sender<PeerEvent> peer_events,
                         std::shared_ptr<std::atomic<bool>> connected)
    : session_(std::move(session)),
      peer_(peer),
      outgoing_(std::move(outgoing)),
      peer_events_(std::move(peer_events)),
      connected_(std::move(connected)) {}

void PeerHandler::on_ice_candidate(signal::IceCandidateInit candidate) {
  outgoing_.push(signal::to_server::Relay{session_, signal::ice_payload(candidate)});
}

void PeerHandler::on_connection_state_change(ConnectionState state) {
  switch (state) {
    case ConnectionState::Connected:
      log::info(log::RTC, "peer connected", {log::text("session", log_session_id(session_))});
      connected_->store(true);
      break;
    case ConnectionState::Disconnected:
    case ConnectionState::Failed:
    case ConnectionState::Closed:
      if (!closed_reported_.exchange(true)) peer_events_.push(PeerClosed{session_, peer_});
      break;
    case ConnectionState::New:
    case ConnectionState::Connecting:
      break;
  }
}

// Takes the place of the one PeerClosed: the session ends as a rejected answer does.
void PeerHandler::on_peer_unverified(std::string error) {
  if (!closed_reported_.exchange(true))
    peer_events_.push(PeerUnverified{session_, peer_, std::move(error)});
}

}  // namespace nvr::rtc
