// The signalling protocol: messages to the server (ToServer), messages from it (ToClient), the
// STUN/TURN server record and the ICE candidate object of relay payloads. One message is one JSON
// object in one WebSocket text frame, tagged by "t".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

}  // namespace nvr::signal
