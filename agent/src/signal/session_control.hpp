// The life cycle of every counsellor session inside one signalling session: the handling of the
// server's messages, the events of the password check and the consent prompt, the peer's events
// and the window's requests. Every handler runs on the signalling loop, one at a time, with
// exclusive use of the SignalContext; the awaited ones hold the loop until they are done.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signal/protocol.hpp"
#include "signal/signal_context.hpp"
#include "ui/ui_shared.hpp"
#include "util/error.hpp"

namespace nvr::signal {

inline constexpr std::size_t MAX_SESSIONS = 2;
inline constexpr std::size_t NONCE_LEN = 32;
inline constexpr std::size_t ACCESS_GROUP_LEN = 3;
inline constexpr std::size_t LOG_ID_LEN = 8;
// Password derivations handed to the blocking pool and not yet reported back, at most; more
// proofs wait in their entries. One per session the table can hold, however fast a controller
// repeats "incoming" and "proof".
inline constexpr std::size_t MAX_DERIVATIONS = MAX_SESSIONS;
inline constexpr std::string_view AGENT_PROOF_LABEL = "nvr-agent-v1:";

inline constexpr std::string_view STATUS_WAITING =
    "연결을 기다리고 있어요. 상담원에게 접속 번호와 비밀번호를 알려 주세요.";
inline constexpr std::string_view STATUS_LIVE = "상담원이 이 PC에 연결되어 있어요.";
inline constexpr std::string_view STATUS_ENDED = "연결이 끝났어요. 비밀번호가 새로 바뀌었어요.";

inline constexpr std::string_view CHAT_PREFIX_COUNSELLOR = "상담원: ";
inline constexpr std::string_view CHAT_PREFIX_SELF = "나: ";

boost::asio::awaitable<void> handle_server_message(SignalContext& ctx, ToClient message);
// Removes a session; closes its peer, logs the end and, when it had a peer, renews the password.
boost::asio::awaitable<void> end_session(SignalContext& ctx, std::string session,
                                         std::string reason);

// Never waits.
void handle_session_event(SignalContext& ctx, SessionEvent event);
boost::asio::awaitable<void> handle_peer_event(SignalContext& ctx, rtc::PeerEvent event);
boost::asio::awaitable<void> handle_ui_event(SignalContext& ctx, ui::UiEvent event);

// Queues a relay; a closed queue drops it without notice.
void queue_relay(const OutgoingSender& outgoing, std::string_view session, Json payload);
// The server's challenge answered: base64 of the signature over AGENT_PROOF_LABEL and the decoded
// nonce; nothing when the nonce is not strict base64.
std::optional<std::string> sign_challenge(const DeviceKey& key, std::string_view nonce);
std::vector<std::uint8_t> agent_proof_label();
Json challenge_kind_value();
// Groups of ACCESS_GROUP_LEN bytes joined by single spaces; ill-formed UTF-8 inside a group shows
// as U+FFFD.
std::string format_access_number(std::string_view code);
// At most LOG_ID_LEN bytes of a session id, never ending inside a character.
std::string short_id(std::string_view session);

// The entry of `session` when `peer` is its current peer connection, else nothing: events of a
// connection that was closed with a replaced or ended entry never touch a later one.
SessionEntry* current_peer_entry(SignalContext& ctx, std::string_view session, rtc::PeerId peer);
// A session whose controller failed verification: WARN "answer rejected" with the error, Hangup,
// and the end with reason "verify_failed".
boost::asio::awaitable<void> reject_session(SignalContext& ctx, std::string session, Error error);

}  // namespace nvr::signal
