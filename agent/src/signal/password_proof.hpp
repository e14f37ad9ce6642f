// The counsellor's password proof: both ends derive a session key from the password and the raw
// access number, and the controller answers the agent's challenge nonce with a MAC keyed by it.
#pragma once

#include <string>
#include <string_view>

#include "rtc/peer_api.hpp"
#include "runtime/queue.hpp"
#include "signal/signal_context.hpp"

namespace nvr::signal {

inline constexpr unsigned PBKDF2_ROUNDS = 200'000;

// PBKDF2-HMAC-SHA256 with one 32-byte output block.
rtc::SessionKey pbkdf2_sha256(std::string_view password, std::string_view salt, unsigned rounds);

// The session key of a password and a raw access number.
rtc::SessionKey derive_session_key(std::string_view password, std::string_view access_code);

// The body of one blocking-pool task, given copies of every input: derives the key with `derive`
// (empty: derive_session_key; always, even for a malformed mac), checks the MAC over the nonce's
// base64 text and sends one ProofResult.
void check_password_proof(ProofCheck check, const DeriveSessionKey& derive,
                          rt::Sender<SessionEvent> session_events);

}  // namespace nvr::signal
