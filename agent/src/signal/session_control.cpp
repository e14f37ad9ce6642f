// The counsellor sessions of one signalling session: what each server message, check result,
// peer event and window request does to the table, the queue, the window and the log.
#include "signal/session_control.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <random>

#include "log/log.hpp"
#include "platform/random.hpp"
#include "rtc/sdp_fingerprint.hpp"
#include "signal/base64.hpp"
#include "signal/password_proof.hpp"
#include "signal/session_mac.hpp"
#include "ui/password.hpp"
#include "util/utf8.hpp"

namespace nvr::signal {

namespace asio = boost::asio;

// GCC 12 reports a mismatched delete for the frames of these coroutines that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

constexpr std::string_view REASON_VERIFY_FAILED = "verify_failed";

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

void push(const OutgoingSender& outgoing, ToServer message) {
  (void)outgoing.push(std::move(message));  // a closed queue drops it
}

const std::string* text_member(const Json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool has_live_peer(const SessionTable& sessions) {
  for (const auto& [id, entry] : sessions)
    if (entry.peer) return true;
  return false;
}

// Hands one proof check to the blocking pool. It reports back in any case, so that the slot is
// freed, but skips the derivation when its entry is gone by the time a thread takes it up.
void start_derivation(SignalContext& ctx, const SessionEntry& entry, ProofCheck check) {
  ++ctx.derivations_in_flight;
  asio::post(ctx.services.blocking,
             [check = std::move(check), alive = std::weak_ptr<const AttemptId>(entry.alive),
              derive = ctx.services.derive, events = ctx.session_events]() mutable {
               if (alive.expired()) {
                 (void)events.push(ProofResult{nullptr, std::move(check.session), check.attempt});
                 return;
               }
               check_password_proof(std::move(check), derive, std::move(events));
             });
}

asio::awaitable<void> handle_relay(SignalContext& ctx, to_client::Relay relay) {
  auto it = ctx.sessions.find(relay.session);
  if (it == ctx.sessions.end()) co_return;
  const Json& payload = relay.payload;
  if (!payload.is_object()) co_return;
  const std::string* kind = text_member(payload, "k");
  if (kind == nullptr) co_return;
  SessionEntry& entry = it->second;

  if (*kind == "proof") {
    if (entry.state != SessionState::ChallengeSent) co_return;
    const std::string* mac = text_member(payload, "mac");
    if (mac == nullptr || !ctx.access_code) co_return;
    entry.state = SessionState::ProofPending;
    ProofCheck check{ctx.password, *ctx.access_code, entry.challenge_nonce,
                     *mac,         relay.session,    entry.attempt};
    if (ctx.derivations_in_flight < MAX_DERIVATIONS) {
      start_derivation(ctx, entry, std::move(check));
    } else {
      entry.queued_proof = std::move(check);
    }
  } else if (*kind == "answer") {
    const std::string* sdp = text_member(payload, "sdp");
    const std::string* mac = text_member(payload, "mac");
    if (!entry.peer || sdp == nullptr || mac == nullptr) co_return;
    const rtc::PeerSessionPtr peer = entry.peer;  // held while the remote description is set
    std::optional<Error> error;
    const auto fingerprint = rtc::sdp_fingerprint(*sdp);
    if (!fingerprint) {
      error = Error("answer has no fingerprint");
    } else if (!peer->session_key ||
               !verify_session_mac(*peer->session_key, CONTROLLER_FINGERPRINT_LABEL, *fingerprint,
                                   *mac)) {
      error = Error("controller fingerprint mismatch");
    } else {
      auto set = co_await peer->peer_connection->set_remote_answer(*sdp);
      if (!set) error = std::move(set).error();
    }
    if (!error) co_return;
    co_await reject_session(ctx, relay.session, std::move(*error));
  } else if (*kind == "ice") {
    auto c = payload.find("c");
    if (!entry.peer || c == payload.end()) co_return;
    auto candidate = ice_candidate_from_json(*c);
    if (!candidate) co_return;
    const rtc::PeerSessionPtr peer = entry.peer;
    (void)co_await peer->peer_connection->add_ice_candidate(std::move(*candidate));
  }
}

asio::awaitable<void> handle_incoming(SignalContext& ctx, std::string session) {
  if (ctx.sessions.size() >= MAX_SESSIONS) co_return;
  std::array<std::uint8_t, NONCE_LEN> nonce_bytes{};
  platform::fill_random(nonce_bytes);
  std::string nonce = base64_encode(nonce_bytes);
  Json payload = Json::object();
  payload["k"] = challenge_kind_value();
  payload["nonce"] = nonce;
  queue_relay(ctx.outgoing, session, std::move(payload));

  // A live peer must not outlive its entry: it would go on streaming to a counsellor whose
  // session the agent no longer tracks and could no longer end. Its PeerClosed, which the close
  // brings about, names a peer that the new entry does not have and is ignored.
  bool closed_a_peer = false;
  if (auto old = ctx.sessions.find(session); old != ctx.sessions.end() && old->second.peer) {
    const rtc::PeerSessionPtr peer = std::move(old->second.peer);
    co_await rtc::close_peer(*peer);
    closed_a_peer = true;
  }
  const AttemptId attempt = ++ctx.last_attempt;
  // The replaced entry goes with all it holds: a queued proof, an open prompt.
  ctx.sessions.insert_or_assign(
      std::move(session),
      SessionEntry{std::move(nonce), nullptr, nullptr, SessionState::ChallengeSent, attempt,
                   std::make_shared<const AttemptId>(attempt), std::nullopt, nullptr});
  // Nobody is connected any more; the replacing attempt is waiting for its proof.
  if (closed_a_peer && !has_live_peer(ctx.sessions)) {
    ctx.ui->set_live(false);
    ctx.ui->set_status(STATUS_WAITING);
  }
}

asio::awaitable<void> handle_accepted(SignalContext& ctx, to_client::Accepted accepted) {
  auto it = ctx.sessions.find(accepted.session);
  // An entry that has a peer never gets a second one.
  if (it == ctx.sessions.end() || it->second.state != SessionState::Consented ||
      !it->second.session_key || it->second.peer)
    co_return;
  const AttemptId attempt = it->second.attempt;
  auto started = co_await ctx.services.peers->start_peer_session(
      accepted.session, std::move(accepted.ice), it->second.session_key, ctx.outgoing,
      ctx.peer_events);
  it = ctx.sessions.find(accepted.session);
  const bool same_entry = it != ctx.sessions.end() && it->second.attempt == attempt &&
                          it->second.state == SessionState::Consented && !it->second.peer;
  if (!started) {
    log::warn(log::SIGNAL, "peer setup failed", {log::display("error", started.error().message())});
    push(ctx.outgoing, to_server::Hangup{accepted.session});
    if (same_entry) ctx.sessions.erase(it);
    co_return;
  }
  // Nothing else runs while the set-up is awaited, so this holds; a peer without an entry would
  // stream on untracked.
  if (!same_entry) {
    co_await rtc::close_peer(**started);
    co_return;
  }
  it->second.state = SessionState::Live;
  it->second.peer = std::move(*started);
  ctx.ui->set_live(true);
  ctx.ui->clear_chat();
  ctx.ui->set_status(STATUS_LIVE);
  const std::string id = short_id(accepted.session);
  log::info(log::SIGNAL, "live", {log::text("session", id)});
}

// The entry of a result of work started for `attempt`, or nothing when that attempt is over.
SessionEntry* attempt_entry(SignalContext& ctx, const std::string& session, AttemptId attempt) {
  auto it = ctx.sessions.find(session);
  if (it == ctx.sessions.end() || it->second.attempt != attempt) return nullptr;
  return &it->second;
}

void open_consent_prompt(SignalContext& ctx, SessionEntry& entry, const std::string& session) {
  auto answer = [events = ctx.session_events, session, attempt = entry.attempt](bool allowed) {
    (void)events.push(ConsentResult{allowed, session, attempt});
  };
  if (!ctx.services.consent) {
    answer(false);  // nobody to ask: no consent
    return;
  }
  entry.prompt = ctx.services.consent(std::move(answer));
}

void start_queued_derivations(SignalContext& ctx) {
  for (auto& [id, entry] : ctx.sessions) {
    if (ctx.derivations_in_flight >= MAX_DERIVATIONS) return;
    if (!entry.queued_proof) continue;
    ProofCheck check = std::move(*entry.queued_proof);
    entry.queued_proof.reset();
    start_derivation(ctx, entry, std::move(check));
  }
}

}  // namespace

std::size_t SessionIdHash::operator()(const std::string& id) const {
  return static_cast<std::size_t>(mix(std::hash<std::string>{}(id) ^ seed));
}

SessionTable make_session_table() {
  return SessionTable(0, SessionIdHash{platform::random_u64()});
}

void queue_relay(const OutgoingSender& outgoing, std::string_view session, Json payload) {
  push(outgoing, to_server::Relay{std::string(session), std::move(payload)});
}

std::vector<std::uint8_t> agent_proof_label() {
  return {AGENT_PROOF_LABEL.begin(), AGENT_PROOF_LABEL.end()};
}

Json challenge_kind_value() {
  return Json("challenge");
}

std::optional<std::string> sign_challenge(const DeviceKey& key, std::string_view nonce) {
  auto decoded = base64_decode(nonce);
  if (!decoded) return std::nullopt;
  std::vector<std::uint8_t> message = agent_proof_label();
  message.insert(message.end(), decoded->begin(), decoded->end());
  const auto signature = key.sign(message);
  return base64_encode(signature);
}

std::string format_access_number(std::string_view code) {
  std::string out;
  for (std::size_t start = 0; start < code.size(); start += ACCESS_GROUP_LEN) {
    if (start != 0) out.push_back(' ');
    utf8::append_lossy(out, code.substr(start, ACCESS_GROUP_LEN));
  }
  return out;
}

std::string short_id(std::string_view session) {
  if (session.size() <= LOG_ID_LEN) return std::string(session);
  std::size_t cut = LOG_ID_LEN;
  // Back off to the start of the character that the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(session[cut]) & 0xC0) == 0x80)
    --cut;
  return std::string(session.substr(0, cut));
}

asio::awaitable<void> handle_server_message(SignalContext& ctx, ToClient message) {
  if (auto* m = std::get_if<to_client::Challenge>(&message)) {
    if (auto signature = sign_challenge(ctx.signing_key, m->nonce))
      push(ctx.outgoing, to_server::AgentAuth{std::move(*signature)});
  } else if (auto* registered = std::get_if<to_client::Registered>(&message)) {
    ctx.ui->set_access_number(format_access_number(registered->code));
    ctx.ui->set_status(STATUS_WAITING);
    ctx.access_code = std::move(registered->code);
  } else if (auto* incoming = std::get_if<to_client::Incoming>(&message)) {
    co_await handle_incoming(ctx, std::move(incoming->session));
  } else if (auto* relay = std::get_if<to_client::Relay>(&message)) {
    co_await handle_relay(ctx, std::move(*relay));
  } else if (auto* accepted = std::get_if<to_client::Accepted>(&message)) {
    co_await handle_accepted(ctx, std::move(*accepted));
  } else if (auto* ended = std::get_if<to_client::Ended>(&message)) {
    co_await end_session(ctx, std::move(ended->session), std::move(ended->reason));
  } else if (auto* error = std::get_if<to_client::Error>(&message)) {
    log::warn(log::SIGNAL, "server error", {log::display("code", error->code)});
  }
  // session_created and pong: nothing.
}

asio::awaitable<void> end_session(SignalContext& ctx, std::string session, std::string reason) {
  auto it = ctx.sessions.find(session);
  if (it == ctx.sessions.end()) co_return;
  SessionEntry entry = std::move(it->second);
  ctx.sessions.erase(it);
  const bool had_peer = static_cast<bool>(entry.peer);
  if (had_peer) {
    co_await rtc::close_peer(*entry.peer);
    entry.peer.reset();
  }
  const std::string id = short_id(session);
  log::info(log::SIGNAL, "session finished",
            {log::text("session", id), log::text("reason", reason)});
  if (had_peer) {
    ui::renew_password(ctx.password, *ctx.ui);
    if (!has_live_peer(ctx.sessions)) {
      ctx.ui->set_live(false);
      ctx.ui->set_status(STATUS_ENDED);
    }
  }
}

SessionEntry* current_peer_entry(SignalContext& ctx, std::string_view session, rtc::PeerId peer) {
  auto it = ctx.sessions.find(std::string(session));
  if (it == ctx.sessions.end() || !it->second.peer || it->second.peer->id != peer) return nullptr;
  return &it->second;
}

asio::awaitable<void> reject_session(SignalContext& ctx, std::string session, Error error) {
  log::warn(log::SIGNAL, "answer rejected", {log::display("error", error.message())});
  push(ctx.outgoing, to_server::Hangup{session});
  co_await end_session(ctx, std::move(session), std::string(REASON_VERIFY_FAILED));
}

void handle_session_event(SignalContext& ctx, SessionEvent event) {
  if (auto* proof = std::get_if<ProofResult>(&event)) {
    // Every result comes from one derivation started here, whether its entry still exists or not.
    if (ctx.derivations_in_flight > 0) --ctx.derivations_in_flight;
    SessionEntry* entry = attempt_entry(ctx, proof->session, proof->attempt);
    if (entry != nullptr && entry->state == SessionState::ProofPending) {
      const bool ok = static_cast<bool>(proof->session_key);
      push(ctx.outgoing, to_server::AuthResult{proof->session, ok});
      if (ok) {
        entry->session_key = std::move(proof->session_key);
        entry->state = SessionState::AwaitingConsent;
        open_consent_prompt(ctx, *entry, proof->session);
      } else {
        ctx.sessions.erase(proof->session);
      }
    }
    start_queued_derivations(ctx);
  } else if (auto* consent = std::get_if<ConsentResult>(&event)) {
    // A late answer (of a replaced or ended attempt, or for an entry that moved on) is dropped:
    // it must never take an entry back to Consented.
    SessionEntry* entry = attempt_entry(ctx, consent->session, consent->attempt);
    if (entry == nullptr || entry->state != SessionState::AwaitingConsent) return;
    entry->prompt.reset();
    push(ctx.outgoing, to_server::Consent{consent->session, consent->allowed});
    if (consent->allowed) {
      entry->state = SessionState::Consented;
    } else {
      ctx.sessions.erase(consent->session);
    }
  }
}

asio::awaitable<void> handle_peer_event(SignalContext& ctx, rtc::PeerEvent event) {
  if (auto* chat = std::get_if<rtc::ChatReceived>(&event)) {
    ctx.ui->push_chat_line(std::string(CHAT_PREFIX_COUNSELLOR) + chat->text);
  } else if (auto* closed = std::get_if<rtc::PeerClosed>(&event)) {
    if (current_peer_entry(ctx, closed->session, closed->peer) == nullptr) co_return;
    push(ctx.outgoing, to_server::Hangup{closed->session});
    co_await end_session(ctx, std::move(closed->session), "hangup");
  } else if (auto* unverified = std::get_if<rtc::PeerUnverified>(&event)) {
    // The answer's MAC held, but the peer that completed DTLS is not the one it vouched for.
    if (current_peer_entry(ctx, unverified->session, unverified->peer) == nullptr) co_return;
    co_await reject_session(ctx, std::move(unverified->session), Error(unverified->error));
  }
}

asio::awaitable<void> handle_ui_event(SignalContext& ctx, ui::UiEvent event) {
  if (std::holds_alternative<ui::ChangePasswordRequest>(event)) {
    if (!has_live_peer(ctx.sessions)) ui::renew_password(ctx.password, *ctx.ui);
    co_return;
  }
  auto& chat = std::get<ui::ChatRequest>(event);
  rtc::PeerSessionPtr peer;
  for (const auto& [id, entry] : ctx.sessions) {
    if (entry.peer) {
      peer = entry.peer;
      break;
    }
  }
  if (!peer) co_return;
  co_await rtc::send_chat(*peer, chat.text);
  ctx.ui->push_chat_line(std::string(CHAT_PREFIX_SELF) + chat.text);
}

#pragma GCC diagnostic pop

}  // namespace nvr::signal
