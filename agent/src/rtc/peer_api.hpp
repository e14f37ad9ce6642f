// What the signalling side asks of one support session's media, and the small interfaces of the
// WebRTC stack that the media tasks work on. The stack adapter implements them; tests fake them.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/queue.hpp"
#include "signal/protocol.hpp"
#include "util/error.hpp"

namespace nvr::rtc {

namespace asio = boost::asio;

inline constexpr std::size_t SESSION_KEY_LEN = 32;

// The 32 bytes derived from the password for one session; immutable, shared by reference.
struct SessionKey {
  std::array<std::uint8_t, SESSION_KEY_LEN> bytes{};
};
using SessionKeyPtr = std::shared_ptr<const SessionKey>;

// Tells one peer connection from every other, also from an earlier or later one of the same
// session id. Drawn at random for each connection.
using PeerId = std::uint64_t;

// What the media side tells the signalling session.
struct PeerClosed {
  std::string session;
  PeerId peer = 0;  // the connection that closed, which need not be the session's current one
};
struct ChatReceived {
  std::string text;  // at most 500 characters
};
// The peer completed DTLS with a certificate other than the one its answer vouched for.
struct PeerUnverified {
  std::string session;
  PeerId peer = 0;  // the connection whose peer showed the certificate
  std::string error;
};
using PeerEvent = std::variant<PeerClosed, ChatReceived, PeerUnverified>;

// One event of a data channel: a received message (text and binary alike), the close event, or
// the end of the event sequence.
struct DataChannelMessage {
  std::string bytes;
  bool binary = false;
};
struct DataChannelClose {};
struct DataChannelEnd {};
using DataChannelEvent = std::variant<DataChannelMessage, DataChannelClose, DataChannelEnd>;

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  // Sends one text message.
  virtual asio::awaitable<Result<void>> send_text(std::string text) = 0;
  // The next event; after DataChannelEnd every call yields DataChannelEnd again.
  virtual asio::awaitable<DataChannelEvent> next_event() = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  // Sets the controller's answer (SDP text) as the remote description.
  virtual asio::awaitable<Result<void>> set_remote_answer(std::string sdp) = 0;
  virtual asio::awaitable<Result<void>> add_ice_candidate(signal::IceCandidateInit candidate) = 0;
  // Closes the connection and awaits the close.
  virtual asio::awaitable<Result<void>> close() = 0;
};

// What start_peer_session returns and the session entry keeps.
struct PeerSession {
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<DataChannel> chat_channel;
  std::shared_ptr<std::atomic<bool>> stopped;
  SessionKeyPtr session_key;
  PeerId id = 0;  // the one its PeerClosed carries
};
using PeerSessionPtr = std::shared_ptr<PeerSession>;

// Sets `stopped`, then closes the connection; the outcome is dropped.
asio::awaitable<void> close_peer(const PeerSession& peer);
// Sends {"s":text} on the chat channel; the outcome is dropped.
asio::awaitable<void> send_chat(const PeerSession& peer, std::string text);

// Builds the media of one accepted session.
class PeerStarter {
 public:
  virtual ~PeerStarter() = default;
  virtual asio::awaitable<Result<PeerSessionPtr>> start_peer_session(
      std::string session, std::vector<signal::IceServer> ice_servers, SessionKeyPtr session_key,
      signal::OutgoingSender outgoing, rt::Sender<PeerEvent> peer_events) = 0;
};

}  // namespace nvr::rtc
