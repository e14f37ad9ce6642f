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
#include <string_view>
#include <unordered_map>
#include <variant>

#include "rtc/peer_api.hpp"
#include "runtime/queue.hpp"
#include "signal/device_key.hpp"
#include "signal/protocol.hpp"
#include "ui/consent.hpp"
#include "ui/ui_shared.hpp"

namespace nvr::signal {

// One counsellor's attempt to connect: a table entry from its "incoming" until it is removed or
// replaced. The results of work started for an attempt carry its id, so that they never act on a
// later attempt under the same session id.
using AttemptId = std::uint64_t;

// The password check of a session has ended; the key is present exactly when the proof matched.
struct ProofResult {
  rtc::SessionKeyPtr session_key;
  std::string session;
  AttemptId attempt = 0;
};
// The user has answered the consent prompt of a session.
struct ConsentResult {
  bool allowed = false;
  std::string session;
  AttemptId attempt = 0;
};
using SessionEvent = std::variant<ProofResult, ConsentResult>;

enum class SessionState : std::uint8_t {
  ChallengeSent,    // the only state in which a proof is accepted
  ProofPending,     // check_password_proof is running
  AwaitingConsent,  // the proof matched; the consent prompt is open
  Consented,        // waiting for the server's "accepted"
  Live,             // the peer session exists
};

// Copies of everything one password check needs, taken when the proof arrives.
struct ProofCheck {
  std::string password;
  std::string access_code;
  std::string challenge_nonce;
  std::string mac;
  std::string session;
  AttemptId attempt = 0;
};

struct SessionEntry {
  std::string challenge_nonce;  // base64 of the nonce, exactly as sent
  rtc::SessionKeyPtr session_key;
  rtc::PeerSessionPtr peer;
  SessionState state = SessionState::ChallengeSent;
  AttemptId attempt = 0;
  // Expires with the entry; a derivation started for it looks at it before it begins.
  std::shared_ptr<const AttemptId> alive;
  // A proof accepted while every derivation slot was taken; it starts when one frees.
  std::optional<ProofCheck> queued_proof;
  // The open consent prompt; dropping the entry withdraws it from the screen.
  std::unique_ptr<ui::ConsentPromptHandle> prompt;
};

// Hashes session ids with a seed drawn for each table, so that no outside party can predict the
// table's layout or its iteration order.
struct SessionIdHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const std::string& id) const;
};
using SessionTable = std::unordered_map<std::string, SessionEntry, SessionIdHash>;
SessionTable make_session_table();

// Opens a prompt asking the user whether a counsellor may connect, without waiting: the answer
// comes later through the callback, unless the returned handle is dropped first.
using ConsentPrompt =
    std::function<std::unique_ptr<ui::ConsentPromptHandle>(ui::ConsentAnswer answer)>;

// The session key of a password and a raw access number (the costly derivation).
using DeriveSessionKey =
    std::function<rtc::SessionKey(std::string_view password, std::string_view access_code)>;

struct SessionServices {
  std::shared_ptr<rtc::PeerStarter> peers;
  ConsentPrompt consent;
  // Where the password derivation runs, never the signalling loop itself.
  boost::asio::any_io_executor blocking;
  DeriveSessionKey derive = {};  // empty: derive_session_key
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
  AttemptId last_attempt = 0;
  // Derivations handed to the blocking pool whose result has not come back yet.
  std::size_t derivations_in_flight = 0;
};

}  // namespace nvr::signal
