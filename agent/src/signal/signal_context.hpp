// The state of one signalling session and the records its handlers share: the counsellor
// sessions it tracks, the events that blocking-pool tasks send back, and what it reaches outside
// itself (the peer set-up, the consent prompt, the blocking pool).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "rtc/peer_api.hpp"
#include "runtime/queue.hpp"
#include "signal/device_key.hpp"
#include "signal/protocol.hpp"
#include "ui/ui_shared.hpp"

namespace nvr::signal {

// The password check of a session has ended; the key is present exactly when the proof matched.
struct ProofResult {
  rtc::SessionKeyPtr session_key;
  std::string session;
};
// The user has answered the consent prompt of a session.
struct ConsentResult {
  bool allowed = false;
  std::string session;
};
using SessionEvent = std::variant<ProofResult, ConsentResult>;

enum class SessionState : std::uint8_t {
  ChallengeSent,    // the only state in which a proof is accepted
  ProofPending,     // check_password_proof is running
  AwaitingConsent,  // the proof matched; the consent prompt is open
  Consented,        // waiting for the server's "accepted"
  Live,             // the peer session exists
};

struct SessionEntry {
  std::string challenge_nonce;  // base64 of the nonce, exactly as sent
  rtc::SessionKeyPtr session_key;
  rtc::PeerSessionPtr peer;
  SessionState state = SessionState::ChallengeSent;
};

// Hashes session ids with a seed drawn for each table, so that no outside party can predict the
// table's layout or its iteration order.
struct SessionIdHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const std::string& id) const;
};
using SessionTable = std::unordered_map<std::string, SessionEntry, SessionIdHash>;
SessionTable make_session_table();

// Asks the user whether a counsellor may connect; blocks until answered. True means yes.
using ConsentPrompt = std::function<bool()>;

struct SessionServices {
  std::shared_ptr<rtc::PeerStarter> peers;
  ConsentPrompt consent;
  // Where the password derivation and the consent prompt run, never the signalling loop itself.
  boost::asio::any_io_executor blocking;
};

struct SignalContext {
  std::string password;
  std::optional<std::string> access_code;  // raw, as the server's "registered" gave it
  std::shared_ptr<ui::UiShared> ui;
  SessionTable sessions;
  OutgoingSender outgoing;
  rt::Sender<SessionEvent> session_events;
  rt::Sender<rtc::PeerEvent> peer_events;
  DeviceKey signing_key;
  SessionServices services;
};

}  // namespace nvr::signal
