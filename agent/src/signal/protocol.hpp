// The signalling protocol: messages to the server (ToServer), messages from it (ToClient), the
// STUN/TURN server record and the ICE candidate object of relay payloads. One message is one JSON
// object in one WebSocket text frame, tagged by "t".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/strict_json.hpp"
#include "runtime/queue.hpp"
#include "util/error.hpp"

namespace nvr::signal {

inline constexpr std::string_view AGENT_VERSION = "0.1.0";

// A generic JSON value; its objects are maps sorted by key, so every object is written with its
// members in ascending byte order of their names, at every depth.
using Json = nlohmann::json;

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServer&) const = default;
};

// The WebRTC RTCIceCandidateInit members, plus the server url the candidate came from.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;
  bool operator==(const IceCandidateInit&) const = default;
};

namespace to_server {
struct AgentHello {
  std::string device_key;  // base64 of the 32-byte public key
  std::string version;
};
struct AgentAuth {
  std::string signature;  // base64 of the 64-byte signature
};
struct Relay {
  std::string session;
  Json payload;
};
struct AuthResult {
  std::string session;
  bool ok;
};
struct Consent {
  std::string session;
  bool accepted;
};
struct Hangup {
  std::string session;
};
struct Ping {};
}  // namespace to_server

using ToServer =
    std::variant<to_server::AgentHello, to_server::AgentAuth, to_server::Relay,
                 to_server::AuthResult, to_server::Consent, to_server::Hangup, to_server::Ping>;

namespace to_client {
struct Challenge {
  std::string nonce;
};
struct Registered {
  std::string code;
};
struct Incoming {
  std::string session;
};
struct SessionCreated {
  std::string session;
};
struct Relay {
  std::string session;
  Json payload;
};
struct Accepted {
  std::string session;
  std::vector<IceServer> ice;
};
struct Ended {
  std::string session;
  std::string reason;
};
struct Error {
  std::string code;
};
struct Pong {};
}  // namespace to_client

using ToClient = std::variant<to_client::Challenge, to_client::Registered, to_client::Incoming,
                              to_client::SessionCreated, to_client::Relay, to_client::Accepted,
                              to_client::Ended, to_client::Error, to_client::Pong>;

using OutgoingSender = rt::Sender<ToServer>;

// The compact JSON text of one message: "t" first, then the members in their fixed order; payloads
// with their members sorted by name at every depth.
Result<std::string> serialize_to_server(const ToServer& message);

// Reads the text of one received frame strictly; nothing for anything but a valid message.
std::optional<ToClient> deserialize_to_client(std::string_view frame);

// The candidate object "c" of an "ice" payload as the agent writes it: "url" only when present,
// the other members always, null where the candidate has nothing.
Json ice_candidate_to_json(const IceCandidateInit& candidate);
// The "ice" relay payload for one local candidate: {"c": ..., "k": "ice"}.
Json ice_payload(const IceCandidateInit& candidate);
// Reads "c" as the controller sends it: an object (unknown members ignored, a member given twice
// or of the wrong type refused) or an array of exactly the five values in order.
std::optional<IceCandidateInit> ice_candidate_from_json(const json::Value& c);
std::optional<IceCandidateInit> ice_candidate_from_json(const Json& c);

// Sends one text frame and waits until it is written out; false when the connection failed.
using SendText = std::function<boost::asio::awaitable<bool>(std::string)>;

// Writes every queued message as one text frame, in queue order, each flushed before the next is
// taken. Ends when the queue is closed and drained, when a send fails (silently: the queue's
// receiving end goes with it, so later pushes fail) or when the task is cancelled.
boost::asio::awaitable<void> run_writer(SendText send, rt::Receiver<ToServer> queue);

}  // namespace nvr::signal
