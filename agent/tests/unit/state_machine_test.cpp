// The counsellor-session state machine driven through its handlers, with a fake media side. A
// timeline records, in order, every queued message, log event and window change, so that the
// order of effects can be checked.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "rtc/sdp_fingerprint.hpp"
#include "rtc/webrtc_stack.hpp"
#include "runtime/runtime.hpp"
#include "signal/base64.hpp"
#include "signal/password_proof.hpp"
#include "signal/session_control.hpp"
#include "signal/session_mac.hpp"
#include "support/fake_peer.hpp"

namespace {

using namespace nvr;
using namespace nvr::signal;
namespace asio = boost::asio;

// A minimal SDP that still carries the one line the answer check depends on, the SHA-256
// fingerprint. The "no fingerprint" case swaps in a bare "v=0" to take exactly that line away.
constexpr const char* ANSWER_SDP =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\na=fingerprint:sha-256 ab:cd:ef\r\n";

// The mutex lets entries be added from any thread, since jobs may run on a real pool in the later
// tests.
class Timeline {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Hands over the entries and leaves the list empty, so an assertion sees just what happened
  // since the previous take(). Tests call it once after their setup to discard the setup's
  // effects.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

class TimelineSink : public log::Sink {
 public:
  explicit TimelineSink(Timeline& timeline) : timeline_(timeline) {}
  // The cuts run in order: everything up to the first space (the time stamp), then the spaces that
  // pad the level, then one trailing newline. "<stamp>  INFO x: live\n" becomes "log INFO x:
  // live". A line without a space is kept whole, because npos + 1 wraps to 0.
  void write(std::string_view line) override {
    // Keeps "LEVEL target: message fields", without the time stamp and the level's padding.
    std::string text(line.substr(line.find(' ') + 1));
    text.erase(0, text.find_first_not_of(' '));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    timeline_.add("log " + text);
  }

 private:
  Timeline& timeline_;
};

// Turns window refreshes into timeline entries only when the password differs from the one last
// seen, so status or chat changes leave no trace. last_password_ starts empty, so the first
// refresh of a test adds a "password" entry too; tests whose setup causes a refresh must take() it
// away before they compare.
class PasswordWatcher : public ui::WindowNotifier {
 public:
  PasswordWatcher(Timeline& timeline, ui::UiShared& ui) : timeline_(timeline), ui_(ui) {}
  void post_refresh() override {
    auto state = ui_.snapshot();
    if (state.password != last_password_) {
      last_password_ = state.password;
      timeline_.add("password");
    }
  }

 private:
  Timeline& timeline_;
  ui::UiShared& ui_;
  std::string last_password_;
};

// Consent prompts as the user sees them: open until answered or withdrawn.
struct FakePrompt {
  ui::ConsentAnswer answer;
  bool withdrawn = false;
  bool open() const { return answer && !withdrawn; }
  // The callback is moved out before it is called, so open() is already false while it runs and a
  // second answer cannot reach the session. The prompt must still be open when this is called.
  void respond(bool allowed) { std::exchange(answer, nullptr)(allowed); }
};

class FakePromptHandle : public ui::ConsentPromptHandle {
 public:
  explicit FakePromptHandle(std::shared_ptr<FakePrompt> prompt) : prompt_(std::move(prompt)) {}
  // Destroying the handle is how the agent withdraws a prompt. The FakePrompt itself is shared
  // with the fixture's list and outlives the handle, so a test can still read withdrawn after the
  // session entry is gone. Dropping the callback also releases whatever it captured.
  ~FakePromptHandle() override {
    prompt_->withdrawn = true;
    prompt_->answer = nullptr;
  }

 private:
  std::shared_ptr<FakePrompt> prompt_;
};

// A fixed seed of 1, 8, 15 and so on, so the device key is the same in each run and a failing
// signature can be reproduced.
DeviceKey test_device_key() {
  std::array<std::uint8_t, DeviceKey::SEED_LEN> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return DeviceKey(seed);
}

class StateMachine : public ::testing::Test {
 public:
  // Members are initialised in declaration order, not in the order written here, and later ones
  // use earlier ones: ui needs ui_queue, watcher needs ui, and ctx needs the queues, the peers and
  // the blocking context. Moving a declaration can therefore hand ctx something not yet
  // constructed.
  StateMachine()
      : ui_queue(rt::unbounded_queue<ui::UiEvent>()),
        outgoing(rt::unbounded_queue<ToServer>()),
        session_events(rt::unbounded_queue<SessionEvent>()),
        peer_events(rt::unbounded_queue<rtc::PeerEvent>()),
        ui(std::make_shared<ui::UiShared>(ui_queue.first, "connecting")),
        watcher(timeline, *ui),
        peers(std::make_shared<test::FakePeerStarter>()),
        ctx{"Pw3rdXyz",
            std::nullopt,
            ui,
            make_session_table(),
            outgoing.first,
            session_events.first,
            peer_events.first,
            test_device_key(),
            {peers,
             [this](ui::ConsentAnswer answer) -> std::unique_ptr<ui::ConsentPromptHandle> {
               // One reference goes to the fixture's list and one into the handle given to the
               // agent. prompts keeps answered and withdrawn prompts as well, so prompts.back() is
               // the newest one, not necessarily an open one.
               prompts.push_back(std::make_shared<FakePrompt>(FakePrompt{std::move(answer)}));
               return std::make_unique<FakePromptHandle>(prompts.back());
             },
             blocking.get_executor(),
             [this](std::string_view password, std::string_view access_code) {
               // Counts derivations made through the injected service. proof_mac() calls
               // derive_session_key directly, so the controller's side of a test never shows up in
               // this number.
               derivations.fetch_add(1);
               return derive_session_key(password, access_code);
             }}} {
    // The password is set before the watcher is attached, so this initial assignment is not itself
    // recorded.
    ui->set_password(ctx.password);
    ui->set_window_notifier(&watcher);
    // Drains the queue whenever it signals, so a message enters the timeline at the moment it is
    // queued. That is what makes its position relative to log lines and password changes
    // meaningful; draining it later would put the messages after everything else.
    outgoing.second.set_on_ready([this] {
      while (auto message = outgoing.second.try_recv())
        timeline.add("send " + serialize_to_server(*message).value());
    });
    log::install(std::make_shared<TimelineSink>(timeline));
  }
  // The sink holds a plain reference to timeline, so it must be uninstalled before the fixture's
  // members are destroyed.
  ~StateMachine() override { log::install(nullptr); }

  // Drives one handler to completion on the test thread. The done flag catches a coroutine that is
  // still suspended when the context runs out of work, and an exception from the handler leaves
  // through io.run() into the test. Peer events are delivered last, so by the time run() returns,
  // the consequences of the step, such as the close report of a replaced peer, have been handled
  // too.
  void run(asio::awaitable<void> task) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // this restart. The same holds for the blocking context below.
    io.restart();
    io.run();
    ASSERT_TRUE(done);
    deliver_peer_events();
  }

  // What the signalling loop does with the peer events that the step brought about.
  void deliver_peer_events() {
    // The queue is read again after each handled event, so events that a handler itself causes,
    // such as the report following a close, are handled in the same call.
    while (auto event = peer_events.second.try_recv()) {
      bool done = false;
      asio::co_spawn(io, handle_peer_event(ctx, std::move(*event)), [&](std::exception_ptr e) {
        done = true;
        if (e) std::rethrow_exception(e);
      });
      io.restart();
      io.run();
      ASSERT_TRUE(done);
    }
  }

  // Goes through the real frame parser, so these tests also cover the wire form. A failed ASSERT
  // here leaves just this helper; the test body carries on.
  void server(const std::string& frame) {
    auto message = deserialize_to_client(frame);
    ASSERT_TRUE(message.has_value()) << frame;
    run(handle_server_message(ctx, std::move(*message)));
  }

  void relay(const std::string& session, Json payload) {
    run(handle_server_message(ctx, to_client::Relay{session, std::move(payload)}));
  }

  // The user answers every prompt open so far with `consent_answer`; then the blocking-pool jobs
  // started so far run, and their events reach the loop's handler.
  void finish_blocking_jobs() {
    // Prompts are answered before the jobs run and their events are delivered. A prompt opened by
    // those events therefore stays open until the next call, which is why a full proof and consent
    // takes two calls: the first ends in AwaitingConsent, the second in Consented.
    for (auto& prompt : prompts)
      if (prompt->open()) prompt->respond(consent_answer);
    blocking.restart();
    blocking.run();
    deliver_session_events();
  }

  void deliver_session_events() {
    while (auto event = session_events.second.try_recv())
      handle_session_event(ctx, std::move(*event));
  }

  std::size_t open_prompts() const {
    std::size_t n = 0;
    for (const auto& prompt : prompts)
      n += prompt->open() ? 1 : 0;
    return n;
  }

  // The pointer leads into the session table and is dead once the entry is erased, so tests look
  // the entry up again after each step instead of keeping it.
  SessionEntry* entry(const std::string& session) {
    auto it = ctx.sessions.find(session);
    return it == ctx.sessions.end() ? nullptr : &it->second;
  }

  // The controller's proof for a session, made as the controller makes it.
  std::string proof_mac(const std::string& session) {
    // The key is cached under "password:code", for instance "Pw3rdXyz:123456789", and derived
    // again only when either part changes. The burst tests make 40 proofs from one derivation this
    // way, while a renewed password still gives a fresh key. An access code and an entry for the
    // session must exist, as both are dereferenced. The MAC covers the nonce as its base64 text,
    // not the decoded bytes.
    const std::string inputs = ctx.password + ":" + *ctx.access_code;
    if (inputs != proof_key_inputs) {
      proof_key = derive_session_key(ctx.password, *ctx.access_code);
      proof_key_inputs = inputs;
    }
    return session_mac_hex(proof_key, PROOF_LABEL, entry(session)->challenge_nonce).value();
  }
  rtc::SessionKey proof_key;
  std::string proof_key_inputs;

  static Json proof(const std::string& mac) { return Json{{"k", "proof"}, {"mac", mac}}; }

  // Takes a session from "incoming" through a good proof to its open consent prompt.
  void prove_session(const std::string& session) {
    // Registers only if the test has not done so, which keeps a code the test chose itself.
    if (!ctx.access_code) server(R"({"t":"registered","code":"123456789"})");
    server(R"({"t":"incoming","session":")" + session + "\"}");
    relay(session, proof(proof_mac(session)));
    // Runs the job directly instead of through finish_blocking_jobs(), which would answer prompts
    // that other sessions have open.
    blocking.restart();
    blocking.run();
    deliver_session_events();
  }

  // Takes a session from "incoming" to Consented; returns its key.
  rtc::SessionKeyPtr consent_session(const std::string& session) {
    prove_session(session);
    // prove_session() has just opened this session's prompt, so it is the last in the list. The
    // answer comes back as a session event and changes the entry only once that event is
    // delivered.
    prompts.back()->respond(true);
    deliver_session_events();
    return entry(session)->session_key;
  }

  // Runs the whole path from "incoming" to "accepted", so it can be called again with an id whose
  // earlier session has ended or is to be replaced. The returned record gives access to the fake
  // connection, the chat and the shared key.
  test::PeerStart* make_live(const std::string& session) {
    consent_session(session);
    server(R"({"t":"accepted","session":")" + session + R"(","ice":[{"urls":["stun:s"]}]})");
    return peers->find(session);
  }

  Json answer(const rtc::SessionKey& key, const std::string& sdp = ANSWER_SDP) {
    // The MAC covers the fingerprint, not the whole SDP. Without a fingerprint it is made over the
    // empty string, so that case is rejected for the missing line and not for a wrong MAC.
    const auto fp = rtc::sdp_fingerprint(sdp).value_or("");
    return Json{{"k", "answer"},
                {"sdp", sdp},
                {"mac", session_mac_hex(key, CONTROLLER_FINGERPRINT_LABEL, fp).value()}};
  }

  // The order of these members matters: each is destroyed after the ones declared below it.
  // timeline comes first because the watcher, the sink and the queue callback write to it; ctx
  // comes last because it refers to nearly all the others, and its session table still holds
  // prompt handles.
  Timeline timeline;
  std::vector<std::shared_ptr<FakePrompt>> prompts;
  // Atomic because the derive service may run on a pool thread when a test replaces the blocking
  // executor.
  std::atomic<int> derivations{0};
  asio::io_context io;
  // Nothing runs here until a test calls run(), so jobs handed to the blocking pool stay queued
  // and the state in between can be examined.
  asio::io_context blocking;
  bool consent_answer = true;
  std::pair<rt::Sender<ui::UiEvent>, rt::Receiver<ui::UiEvent>> ui_queue;
  std::pair<rt::Sender<ToServer>, rt::Receiver<ToServer>> outgoing;
  std::pair<rt::Sender<SessionEvent>, rt::Receiver<SessionEvent>> session_events;
  std::pair<rt::Sender<rtc::PeerEvent>, rt::Receiver<rtc::PeerEvent>> peer_events;
  std::shared_ptr<ui::UiShared> ui;
  PasswordWatcher watcher;
  std::shared_ptr<test::FakePeerStarter> peers;
  SignalContext ctx;
};

// Checks a signature with OpenSSL directly, independently of DeviceKey. No digest is named,
// because Ed25519 does its own hashing and is verified in one call. OpenSSL may return 0 or a
// negative value on failure, hence the comparison with 1. A null key or context gives false, and
// both free functions accept null.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok =
      pkey && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST_F(StateMachine, ChallengeIsSignedOverTheLabelAndTheDecodedNonceEveryTime) {
  // These seven bytes encode to "AAEC+vv8Bw==", which has both a "+" and padding, so the standard
  // alphabet and the decoding of the last group are exercised.
  const std::vector<std::uint8_t> nonce = {0, 1, 2, 250, 251, 252, 7};
  const std::string frame = R"({"t":"challenge","nonce":")" + base64_encode(nonce) + "\"}";
  server(frame);
  server(R"({"t":"incoming","session":"s1"})");
  timeline.take();
  server(frame);  // answered again, sessions or not
  auto sent = timeline.take();
  ASSERT_EQ(sent.size(), 1u);
  // substr(5) drops the "send " that the fixture puts in front of a queued message.
  auto auth = Json::parse(sent[0].substr(5));
  EXPECT_EQ(auth["t"], "agent_auth");
  auto signature = base64_decode(auth["signature"].get<std::string>());
  ASSERT_TRUE(signature.has_value());
  ASSERT_EQ(signature->size(), 64u);
  std::vector<std::uint8_t> message(AGENT_PROOF_LABEL.begin(), AGENT_PROOF_LABEL.end());
  message.insert(message.end(), nonce.begin(), nonce.end());
  EXPECT_TRUE(ed25519_verify(ctx.signing_key.public_key(), message, *signature));
  // The signature must fail over the bare nonce. The label in front binds it to this purpose, so a
  // signature made for the challenge cannot stand for the nonce alone.
  EXPECT_FALSE(ed25519_verify(ctx.signing_key.public_key(), nonce, *signature));
}

TEST_F(StateMachine, ChallengeNoncesThatAreNotStrictBase64AreIgnored) {
  // "AB==" fails because the four bits left over after its single byte are not zero; "AAA" lacks
  // padding; "A=AA" has padding in the middle; the next contains a newline once JSON has decoded
  // the escape; "AA-_" uses the URL alphabet. An ignored nonce gives no reply at all, not an
  // error.
  const struct {
    std::string nonce;
    bool answered;
  } cases[] = {{"", true},      {"AA==", true},     {"AB==", false}, {"AAA", false},
               {"A=AA", false}, {"AA\\n==", false}, {"AA-_", false}};
  for (const auto& c : cases) {
    server(R"({"t":"challenge","nonce":")" + c.nonce + "\"}");
    EXPECT_EQ(timeline.take().size(), c.answered ? 1u : 0u) << c.nonce;
  }
  // The empty nonce signs the label alone.
  server(R"({"t":"challenge","nonce":""})");
  auto sent = timeline.take();
  auto signature = base64_decode(Json::parse(sent.at(0).substr(5))["signature"].get<std::string>());
  EXPECT_TRUE(ed25519_verify(ctx.signing_key.public_key(), agent_proof_label(), *signature));
}

TEST_F(StateMachine, RegisteredShowsGroupsAndKeepsTheRawCode) {
  server(R"({"t":"registered","code":"123456789"})");
  EXPECT_EQ(ui->snapshot().access_number, "123 456 789");
  EXPECT_EQ(ui->snapshot().status, STATUS_WAITING);
  // The code is kept without spaces because the session key is derived from it; a key made from
  // "123 456 789" is a different key, as the wrong-proof test shows.
  EXPECT_EQ(ctx.access_code, "123456789");

  make_live("s1");
  server(R"({"t":"registered","code":"1234567"})");
  EXPECT_EQ(ui->snapshot().access_number, "123 456 7");
  // A new registration during a live session puts the waiting status back, but must not clear the
  // live flag.
  EXPECT_EQ(ui->snapshot().status, STATUS_WAITING);
  EXPECT_TRUE(ui->snapshot().live);
  EXPECT_EQ(ctx.access_code, "1234567");
}

// Groups are cut by bytes, and each group is then made valid UTF-8 on its own. A three-byte
// character fills one group. With "1" in front, the first group holds "1" and two bytes of the
// character and the second holds the last byte, so each ends in one replacement character.
TEST(AccessNumber, GroupsOfThreeBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"1", "1"},
      {"123", "123"},
      {"1234567", "123 456 7"},
      {"123456789", "123 456 789"},
      {"\xea\xb0\x80\xea\xb0\x80", "\xea\xb0\x80 \xea\xb0\x80"},  // whole characters
      {"1\xea\xb0\x80", "1\xef\xbf\xbd \xef\xbf\xbd"},            // one cut in two
      {"\xff"
       "12",
       "\xef\xbf\xbd"
       "12"},  // not UTF-8 at all
  };
  for (const auto& [code, shown] : cases)
    EXPECT_EQ(format_access_number(code), shown) << code;
}

// With six letters in front, the three-byte character covers bytes 7 to 9, so a cut at 8 would
// split it and the result falls back to 6 bytes. With five in front it ends exactly at 8 and is
// kept.
TEST(ShortId, CutsAtEightBytesOnACharacterBoundary) {
  const std::pair<std::string, std::string> cases[] = {
      {"abcde", "abcde"},
      {"abcdefgh", "abcdefgh"},
      {"abcdefghijkl", "abcdefgh"},
      {"abcdef\xea\xb0\x80xyz", "abcdef"},            // the cut falls inside a 3-byte character
      {"abcde\xea\xb0\x80xyz", "abcde\xea\xb0\x80"},  // the character ends at the cut
  };
  for (const auto& [id, shown] : cases)
    EXPECT_EQ(short_id(id), shown) << id;
}

TEST_F(StateMachine, IncomingSendsAFreshChallengeAndRespectsTheLimit) {
  server(R"({"t":"incoming","session":"s1"})");
  auto sent = timeline.take();
  ASSERT_EQ(sent.size(), 1u);
  auto relay_msg = Json::parse(sent[0].substr(5));
  const std::string nonce = relay_msg["payload"]["nonce"];
  // Compares the whole text, so the order of the keys and the absence of extra fields are fixed
  // too. Only the nonce is taken from the message itself, as it is random.
  EXPECT_EQ(sent[0], R"(send {"t":"relay","session":"s1","payload":{"k":"challenge","nonce":")" +
                         nonce + "\"}}");
  // 32 bytes make 11 groups of up to three, and 11 times 4 characters is 44. The next check pins
  // the decoded length, since 31 or 33 bytes would give 44 as well.
  EXPECT_EQ(nonce.size(), 44u);
  EXPECT_EQ(base64_decode(nonce)->size(), NONCE_LEN);
  ASSERT_NE(entry("s1"), nullptr);
  EXPECT_EQ(entry("s1")->challenge_nonce, nonce);
  EXPECT_EQ(entry("s1")->state, SessionState::ChallengeSent);

  // The same id again replaces the entry with a fresh one.
  entry("s1")->state = SessionState::Consented;
  server(R"({"t":"incoming","session":"s1"})");
  EXPECT_EQ(timeline.take().size(), 1u);
  EXPECT_EQ(entry("s1")->state, SessionState::ChallengeSent);
  EXPECT_NE(entry("s1")->challenge_nonce, nonce);

  // s1 and s2 now fill the table. The limit is tested before the id is looked up, so the repeated
  // "incoming" for s2 leaves its nonce as it was, unlike the one for s1 above, which came while
  // there was still room.
  server(R"({"t":"incoming","session":"s2"})");
  timeline.take();
  const std::string s2_nonce = entry("s2")->challenge_nonce;
  server(R"({"t":"incoming","session":"s3"})");
  server(R"({"t":"incoming","session":"s2"})");  // a full table ignores a known id too
  EXPECT_TRUE(timeline.take().empty());
  EXPECT_EQ(ctx.sessions.size(), 2u);
  EXPECT_EQ(entry("s3"), nullptr);
  EXPECT_EQ(entry("s2")->challenge_nonce, s2_nonce);
}

TEST_F(StateMachine, IncomingForALiveSessionClosesItsPeerBeforeReplacingIt) {
  auto* start = make_live("s1");
  ASSERT_NE(start, nullptr);
  // The connection and the stop flag are copied out because the replaced entry gives up its peer,
  // and both are read after that.
  auto connection = start->connection;
  auto stopped = start->peer->stopped;
  const std::string password = ctx.password;
  timeline.take();
  server(R"({"t":"incoming","session":"s1"})");
  EXPECT_EQ(connection->closes, 1);
  // The stop flag has to be set before the connection is closed, not merely by the end of the
  // step.
  EXPECT_TRUE(connection->stopped_when_closed);
  EXPECT_TRUE(stopped->load());
  ASSERT_NE(entry("s1"), nullptr);
  EXPECT_EQ(entry("s1")->state, SessionState::ChallengeSent);
  EXPECT_EQ(entry("s1")->peer, nullptr);
  // Only the new challenge: no log event and no new password.
  auto effects = timeline.take();
  ASSERT_EQ(effects.size(), 1u);
  EXPECT_TRUE(effects[0].starts_with("send {\"t\":\"relay\""));
  EXPECT_EQ(ctx.password, password);
}

TEST_F(StateMachine, ProofIsCheckedOnTheBlockingPoolAndLeadsToConsentAndLive) {
  server(R"({"t":"registered","code":"987654321"})");
  server(R"({"t":"incoming","session":"sess-abcdefghij"})");
  const std::string mac = proof_mac("sess-abcdefghij");
  timeline.take();
  relay("sess-abcdefghij", proof(mac));
  EXPECT_EQ(entry("sess-abcdefghij")->state, SessionState::ProofPending);
  EXPECT_TRUE(timeline.take().empty());  // nothing until the check reports

  finish_blocking_jobs();  // the proof; the consent prompt is started by its result
  EXPECT_EQ(entry("sess-abcdefghij")->state, SessionState::AwaitingConsent);
  auto key = entry("sess-abcdefghij")->session_key;
  ASSERT_NE(key, nullptr);
  // Compared with a derivation from the unspaced code, so the stored key is the one the controller
  // reaches by itself.
  EXPECT_EQ(key->bytes, derive_session_key(ctx.password, "987654321").bytes);
  finish_blocking_jobs();  // the consent prompt answers yes
  EXPECT_EQ(entry("sess-abcdefghij")->state, SessionState::Consented);
  EXPECT_EQ(timeline.take(),
            (std::vector<std::string>{
                R"(send {"t":"auth_result","session":"sess-abcdefghij","ok":true})",
                R"(send {"t":"consent","session":"sess-abcdefghij","accepted":true})"}));

  // A line left from an earlier session; going live must empty the chat, as the snapshot below
  // shows.
  ui->push_chat_line("old line");
  server(
      R"({"t":"accepted","session":"sess-abcdefghij","ice":[{"urls":["turn:t"],"username":"u"}]})");
  auto* start = peers->find("sess-abcdefghij");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->session_key, key);  // the same shared key
  // The frame has a username but no credential, and the missing field stays an empty optional
  // instead of becoming an empty string.
  EXPECT_EQ(start->ice_servers, (std::vector<IceServer>{{{"turn:t"}, "u", std::nullopt}}));
  EXPECT_EQ(entry("sess-abcdefghij")->state, SessionState::Live);
  EXPECT_EQ(entry("sess-abcdefghij")->peer, start->peer);
  const auto state = ui->snapshot();
  EXPECT_TRUE(state.live);
  EXPECT_TRUE(state.chat_lines.empty());
  EXPECT_EQ(state.status, STATUS_LIVE);
  // The log shows the id cut to eight bytes: "sess-abcdefghij" becomes "sess-abc".
  EXPECT_EQ(timeline.take(),
            (std::vector<std::string>{"log INFO nvr_agent::signal: live session=\"sess-abc\""}));

  // The peer's queues are the session's own.
  EXPECT_TRUE(start->outgoing.push(to_server::Ping{}));
  EXPECT_EQ(timeline.take(), (std::vector<std::string>{R"(send {"t":"ping"})"}));
}

// Unusable proofs must leave the entry in ChallengeSent, so that a good one can still follow. The
// good proof sent later to the same entry shows that nothing was used up.
TEST_F(StateMachine, ProofGuards) {
  server(R"({"t":"incoming","session":"s1"})");
  relay("s1", proof(std::string(64, 'a')));  // before any "registered"
  EXPECT_EQ(entry("s1")->state, SessionState::ChallengeSent);
  server(R"({"t":"registered","code":"111222333"})");
  relay("s1", Json{{"k", "proof"}, {"mac", 5}});
  relay("s1", Json{{"k", "proof"}, {"mac", nullptr}});
  relay("s1", Json{{"k", "proof"}});
  EXPECT_EQ(entry("s1")->state, SessionState::ChallengeSent);
  relay("s1", proof(proof_mac("s1")));
  EXPECT_EQ(entry("s1")->state, SessionState::ProofPending);
  relay("s1", proof(proof_mac("s1")));  // a second proof while the first is checked
  blocking.restart();
  // run() returns the number of handlers it executed, so 1 proves that the second proof queued no
  // job. The result is left undelivered on purpose, which is why the state is still ProofPending
  // at the end.
  EXPECT_EQ(blocking.run(), 1u);  // only one check was started
  timeline.take();
  // Payloads without a text "k", unknown kinds and unknown sessions change nothing.
  for (const Json& payload : {Json(nullptr), Json(5), Json("proof"), Json{{"k", 1}},
                              Json{{"k", "challenge"}}, Json{{"k", "offer"}}})
    relay("s1", payload);
  relay("nobody", proof(std::string(64, 'a')));
  EXPECT_EQ(entry("s1")->state, SessionState::ProofPending);
  EXPECT_TRUE(timeline.take().empty());
}

// A refused proof removes the entry and is answered with auth_result false alone: no hangup, no
// log line and no new password. The counsellor needs a new "incoming", and so a new nonce, to try
// again, which is what each round of the loop does.
TEST_F(StateMachine, WrongProofsAreRefusedAndForgottenWithoutHangup) {
  server(R"({"t":"registered","code":"123456789"})");
  struct Case {
    const char* name;
    std::string (*mac)(StateMachine&, const std::string&);
  };
  const Case cases[] = {
      {"display form of the access code",
       [](StateMachine& t, const std::string& s) {
         // Uses the right password with the code as the window displays it. The spaces alone must
         // make the proof fail.
         const auto key = derive_session_key(t.ctx.password, "123 456 789");
         return session_mac_hex(key, PROOF_LABEL, t.entry(s)->challenge_nonce).value();
       }},
      {"over the decoded nonce",
       [](StateMachine& t, const std::string& s) {
         const auto key = derive_session_key(t.ctx.password, "123456789");
         // Uses the right key, but makes the MAC over the raw nonce bytes instead of their base64
         // text.
         auto bytes = *base64_decode(t.entry(s)->challenge_nonce);
         return session_mac_hex(key, PROOF_LABEL, std::string(bytes.begin(), bytes.end())).value();
       }},
      {"empty", [](StateMachine&, const std::string&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    server(R"({"t":"incoming","session":"s1"})");
    relay("s1", proof(c.mac(*this, "s1")));
    timeline.take();
    finish_blocking_jobs();
    EXPECT_EQ(entry("s1"), nullptr) << c.name;
    EXPECT_EQ(timeline.take(),
              (std::vector<std::string>{R"(send {"t":"auth_result","session":"s1","ok":false})"}))
        << c.name;
  }
}

// The MAC is made with the old password, and the password changes while the check is still queued.
// The check can succeed only if the job carries the password as it was when the proof arrived.
TEST_F(StateMachine, PasswordIsCopiedWhenTheProofArrives) {
  server(R"({"t":"registered","code":"123456789"})");
  server(R"({"t":"incoming","session":"s1"})");
  const std::string mac = proof_mac("s1");
  const std::string before = ctx.password;
  relay("s1", proof(mac));
  run(handle_ui_event(ctx, ui::ChangePasswordRequest{}));  // no peer: renewed at once
  EXPECT_NE(ctx.password, before);
  blocking.restart();
  blocking.run();
  // The event is read straight from the queue instead of being delivered, so its key can be
  // inspected. A non-null key means the proof was accepted.
  auto event = session_events.second.try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_NE(std::get<ProofResult>(*event).session_key, nullptr);
}

TEST_F(StateMachine, SessionEventsForUnknownSessionsQueueNothing) {
  server(R"({"t":"incoming","session":"s1"})");
  timeline.take();
  // The attempt is a real one, belonging to s1, so only the unknown session id can be the reason
  // these events are dropped.
  const AttemptId attempt = entry("s1")->attempt;
  handle_session_event(ctx,
                       ProofResult{std::make_shared<const rtc::SessionKey>(), "gone", attempt});
  handle_session_event(ctx, ConsentResult{true, "gone", attempt});
  run(handle_peer_event(ctx, rtc::PeerClosed{"gone", 1000}));
  EXPECT_TRUE(timeline.take().empty());
  EXPECT_EQ(entry("s1")->state, SessionState::ChallengeSent);

  // An "ended" while the proof is checked: the result that follows finds no entry.
  server(R"({"t":"registered","code":"1"})");
  relay("s1", proof(proof_mac("s1")));
  server(R"({"t":"ended","session":"s1","reason":"gone"})");
  timeline.take();
  finish_blocking_jobs();
  EXPECT_TRUE(timeline.take().empty());
}

TEST_F(StateMachine, RefusedConsentIsReportedAndForgotten) {
  consent_answer = false;
  prove_session("s1");
  timeline.take();
  finish_blocking_jobs();
  EXPECT_EQ(entry("s1"), nullptr);
  EXPECT_EQ(timeline.take(),
            (std::vector<std::string>{R"(send {"t":"consent","session":"s1","accepted":false})"}));
}

// "accepted" counts only in the Consented state. It is too early while the prompt is open and too
// late once the session is live, where it would otherwise start a second peer.
TEST_F(StateMachine, AcceptedOnlyForAConsentedSessionWithAKey) {
  prove_session("s1");
  server(R"({"t":"accepted","session":"s1","ice":[]})");  // still awaiting consent
  server(R"({"t":"accepted","session":"nobody","ice":[]})");
  EXPECT_TRUE(peers->starts.empty());
  finish_blocking_jobs();  // yes
  server(R"({"t":"accepted","session":"s1","ice":[]})");
  EXPECT_EQ(peers->starts.size(), 1u);
  server(R"({"t":"accepted","session":"s1","ice":[]})");  // already live
  EXPECT_EQ(peers->starts.size(), 1u);
}

TEST_F(StateMachine, FailedPeerSetupHangsUpAndForgetsWithoutEndingTheSession) {
  peers->fail_with = "no camera";
  consent_session("s1");
  // The password is renewed when a live session ends. This one never went live, so the password
  // must survive, and there is no "session finished" line either.
  const std::string password = ctx.password;
  timeline.take();
  server(R"({"t":"accepted","session":"s1","ice":[]})");
  EXPECT_EQ(timeline.take(), (std::vector<std::string>{
                                 "log WARN nvr_agent::signal: peer setup failed error=no camera",
                                 R"(send {"t":"hangup","session":"s1"})"}));
  EXPECT_EQ(entry("s1"), nullptr);
  EXPECT_EQ(ctx.password, password);
  EXPECT_FALSE(ui->snapshot().live);
  server(R"({"t":"accepted","session":"s1","ice":[]})");
  // The one start is the failed attempt. The second "accepted" finds no entry and so does not try
  // again.
  EXPECT_EQ(peers->starts.size(), 1u);
}

TEST_F(StateMachine, GoodAnswerAndCandidatesReachThePeer) {
  auto* start = make_live("s1");
  timeline.take();
  relay("s1", answer(*start->session_key));
  EXPECT_EQ(start->connection->answers, (std::vector<std::string>{ANSWER_SDP}));
  relay("s1", Json{{"k", "ice"}, {"c", {{"candidate", "candidate:1"}, {"sdpMLineIndex", 0}}}});
  // The array form carries the same fields by position: the candidate first, the line index third.
  // A null element becomes an empty optional, just as a field missing from the object form does. A
  // candidate that is not text is dropped without ending the session.
  relay("s1", Json{{"k", "ice"}, {"c", Json::array({"candidate:2", "0", 1, "uf", nullptr})}});
  relay("s1", Json{{"k", "ice"}, {"c", {{"candidate", 5}}}});  // not a candidate
  relay("s1", Json{{"k", "ice"}});
  EXPECT_EQ(
      start->connection->candidates,
      (std::vector<IceCandidateInit>{{"candidate:1", std::nullopt, 0, std::nullopt, std::nullopt},
                                     {"candidate:2", "0", 1, "uf", std::nullopt}}));
  EXPECT_TRUE(timeline.take().empty());
  EXPECT_EQ(entry("s1")->state, SessionState::Live);
}

TEST_F(StateMachine, AnswerAndCandidatesBeforeThePeerAreIgnored) {
  auto key = consent_session("s1");
  timeline.take();
  // The MAC is good, so only the missing peer can be the reason the answer is ignored.
  relay("s1", answer(*key));
  relay("s1", Json{{"k", "ice"}, {"c", {{"candidate", "candidate:1"}}}});
  EXPECT_TRUE(timeline.take().empty());
  EXPECT_EQ(entry("s1")->state, SessionState::Consented);
}

TEST_F(StateMachine, RejectedAnswersEndTheSessionInOrder) {
  const struct {
    const char* name;
    std::string error;
    bool fingerprint_ok;
    const char* sdp;
    std::optional<std::string> stack_error;
  } cases[] = {
      {"mac mismatch", "controller fingerprint mismatch", false, ANSWER_SDP, std::nullopt},
      {"no fingerprint", "answer has no fingerprint", true, "v=0\r\n", std::nullopt},
      {"stack refuses", "bad sdp", true, ANSWER_SDP, "bad sdp"},
  };
  // Each round can use "s1" again because the one before removed its entry. The password has been
  // renewed as well, so make_live() proves itself with a newly derived key.
  for (const auto& c : cases) {
    auto* start = make_live("s1");
    start->connection->answer_error = c.stack_error;
    auto connection = start->connection;
    const std::string password = ctx.password;
    timeline.take();
    // Works on a copy, since the key object is shared with the entry and the peer. Flipping one
    // bit is enough to change the whole MAC.
    rtc::SessionKey key = *start->session_key;
    if (!c.fingerprint_ok) key.bytes[0] ^= 1;
    relay("s1", answer(key, c.sdp));
    // The order is part of the contract: the reason is logged, the server is told, the end of the
    // session is logged, and only then does the password change.
    EXPECT_EQ(
        timeline.take(),
        (std::vector<std::string>{
            "log WARN nvr_agent::signal: answer rejected error=" + c.error,
            R"(send {"t":"hangup","session":"s1"})",
            R"(log INFO nvr_agent::signal: session finished session="s1" reason="verify_failed")",
            "password"}))
        << c.name;
    EXPECT_EQ(connection->closes, 1) << c.name;
    EXPECT_EQ(entry("s1"), nullptr);
    EXPECT_NE(ctx.password, password);
    EXPECT_FALSE(ui->snapshot().live);
    EXPECT_EQ(ui->snapshot().status, STATUS_ENDED);
  }
}

// The answer's MAC held, but the peer that completed DTLS showed another certificate: the
// session ends exactly as for a rejected answer.
TEST_F(StateMachine, UnverifiedPeerEndsTheSessionAsARejectedAnswer) {
  auto* start = make_live("s1");
  relay("s1", answer(*start->session_key));
  auto connection = start->connection;
  // The id is copied because it is used once more at the end, after the entry and its peer are
  // gone.
  const rtc::PeerId peer = start->peer->id;
  const std::string password = ctx.password;
  timeline.take();
  // One from a connection that is not the entry's current one does nothing.
  run(handle_peer_event(ctx, rtc::PeerUnverified{"s1", peer + 1, "stale"}));
  EXPECT_TRUE(timeline.take().empty());
  run(handle_peer_event(ctx,
                        rtc::PeerUnverified{"s1", peer, "controller certificate does not match"}));
  EXPECT_EQ(
      timeline.take(),
      (std::vector<std::string>{
          "log WARN nvr_agent::signal: answer rejected error=controller certificate does "
          "not match",
          R"(send {"t":"hangup","session":"s1"})",
          R"(log INFO nvr_agent::signal: session finished session="s1" reason="verify_failed")",
          "password"}));
  EXPECT_EQ(connection->closes, 1);
  EXPECT_EQ(entry("s1"), nullptr);
  EXPECT_NE(ctx.password, password);
  EXPECT_FALSE(ui->snapshot().live);
  // One for a session that is gone already does nothing.
  run(handle_peer_event(ctx, rtc::PeerUnverified{"s1", peer, "again"}));
  EXPECT_TRUE(timeline.take().empty());
}

TEST_F(StateMachine, EndedWithoutAPeerKeepsPasswordAndWindow) {
  server(R"({"t":"ended","session":"nobody","reason":"x"})");
  EXPECT_TRUE(timeline.take().empty());
  consent_session("s1");
  // An arbitrary status that the end of the session must leave alone. The window and the password
  // change only when a session that had a peer ends.
  ui->set_status("before");
  const std::string password = ctx.password;
  timeline.take();
  server(R"({"t":"ended","session":"s1","reason":"counsellor left"})");
  EXPECT_EQ(
      timeline.take(),
      (std::vector<std::string>{
          R"(log INFO nvr_agent::signal: session finished session="s1" reason="counsellor left")"}));
  EXPECT_EQ(ctx.password, password);
  EXPECT_EQ(ui->snapshot().status, "before");
  EXPECT_EQ(entry("s1"), nullptr);
}

TEST_F(StateMachine, TwoLiveSessionsEndOneAfterTheOther) {
  auto first = make_live("first-session")->connection;
  auto second = make_live("second")->connection;
  const std::string password = ctx.password;
  timeline.take();

  // The peer's end: hangup first, then the end of the session.
  first->report(rtc::ConnectionState::Failed);
  // report() was called outside run(), so its event has to be delivered here by hand.
  deliver_peer_events();
  EXPECT_EQ(
      timeline.take(),
      (std::vector<std::string>{
          R"(send {"t":"hangup","session":"first-session"})",
          R"(log INFO nvr_agent::signal: session finished session="first-se" reason="hangup")",
          "password"}));
  // Closing makes the connection report once more. That late event must neither close it again nor
  // produce a second hangup.
  EXPECT_EQ(first->closes, 1);
  EXPECT_NE(ctx.password, password);
  EXPECT_EQ(ui->snapshot().password, ctx.password);
  // The window stays live because the second session still is; it shows the ended status only when
  // the last live session goes.
  EXPECT_TRUE(ui->snapshot().live);
  EXPECT_EQ(ui->snapshot().status, STATUS_LIVE);

  server(R"({"t":"ended","session":"second","reason":"done"})");
  EXPECT_EQ(second->closes, 1);
  EXPECT_FALSE(ui->snapshot().live);
  EXPECT_EQ(ui->snapshot().status, STATUS_ENDED);
  EXPECT_TRUE(ctx.sessions.empty());
}

TEST_F(StateMachine, ServerErrorIsOnlyLogged) {
  server(R"({"t":"error","code":"E42"})");
  server(R"({"t":"pong"})");
  server(R"({"t":"session_created","session":"s1"})");
  EXPECT_EQ(timeline.take(),
            (std::vector<std::string>{"log WARN nvr_agent::signal: server error code=E42"}));
  EXPECT_TRUE(ctx.sessions.empty());
}

TEST_F(StateMachine, WindowRequests) {
  // No peer: the chat line is dropped, a password change is served.
  run(handle_ui_event(ctx, ui::ChatRequest{"hello"}));
  EXPECT_TRUE(ui->snapshot().chat_lines.empty());
  std::string password = ctx.password;
  consent_session("waiting");
  // A session that has consent but no peer does not block the change. Once a peer is live the
  // request is ignored, as the next check shows, and the password stays the same.
  run(handle_ui_event(ctx, ui::ChangePasswordRequest{}));
  EXPECT_NE(ctx.password, password);

  auto* start = make_live("s1");
  password = ctx.password;
  run(handle_ui_event(ctx, ui::ChangePasswordRequest{}));
  EXPECT_EQ(ctx.password, password);

  start->chat->fail_sends = true;  // the line is shown whatever the send gives
  run(handle_ui_event(ctx, ui::ChatRequest{"안녕하세요"}));
  // The text travels to the peer wrapped as {"s": ...}, while the window shows it with a speaker's
  // prefix, one for the user's own lines and one for the counsellor's.
  EXPECT_EQ(start->chat->sent, (std::vector<std::string>{R"({"s":"안녕하세요"})"}));
  run(handle_peer_event(ctx, rtc::ChatReceived{"네"}));
  EXPECT_EQ(ui->snapshot().chat_lines, (std::deque<std::string>{"나: 안녕하세요", "상담원: 네"}));
}

TEST_F(StateMachine, ReplacingIncomingIsNotEndedByTheOldPeersClose) {
  auto* start = make_live("s1");
  auto old_connection = start->connection;
  const rtc::PeerId old_peer = start->peer->id;
  const std::string password = ctx.password;
  timeline.take();
  // The close reports Closed afterwards, as the stack does; the loop then handles its PeerClosed.
  server(R"({"t":"incoming","session":"s1"})");
  EXPECT_EQ(old_connection->closes, 1);
  auto effects = timeline.take();
  ASSERT_EQ(effects.size(), 1u) << "only the new challenge, no hangup, no log";
  EXPECT_TRUE(effects[0].starts_with(R"(send {"t":"relay","session":"s1")")) << effects[0];
  ASSERT_NE(entry("s1"), nullptr);
  EXPECT_EQ(entry("s1")->state, SessionState::ChallengeSent);
  EXPECT_EQ(ctx.password, password);
  EXPECT_FALSE(ui->snapshot().live);
  // Replacement returns the window to waiting, not to ended, because the same session id is
  // starting over.
  EXPECT_EQ(ui->snapshot().status, STATUS_WAITING);

  // The new attempt goes live with a peer of its own; a stale close of the old one changes
  // nothing, the new one's own close ends it.
  auto* again = make_live("s1");
  ASSERT_NE(again->peer->id, old_peer);
  timeline.take();
  // Same session id but the old peer's id. The handler has to compare peer ids; matching on the
  // session alone would end the new, live attempt.
  run(handle_peer_event(ctx, rtc::PeerClosed{"s1", old_peer}));
  EXPECT_TRUE(timeline.take().empty());
  EXPECT_EQ(entry("s1")->state, SessionState::Live);
  // Disconnected ends a session the same way as Failed does in the test with two live sessions.
  again->connection->report(rtc::ConnectionState::Disconnected);
  deliver_peer_events();
  EXPECT_EQ(timeline.take(),
            (std::vector<std::string>{
                R"(send {"t":"hangup","session":"s1"})",
                R"(log INFO nvr_agent::signal: session finished session="s1" reason="hangup")",
                "password"}));
  EXPECT_EQ(entry("s1"), nullptr);
}

TEST_F(StateMachine, ReplacingOneOfTwoLiveSessionsKeepsTheWindowLive) {
  make_live("s1");
  make_live("s2");
  server(R"({"t":"incoming","session":"s1"})");
  // While s2 is live the window must stay live, whatever the frame does to s1.
  EXPECT_TRUE(ui->snapshot().live);
  EXPECT_EQ(ui->snapshot().status, STATUS_LIVE);
  EXPECT_EQ(entry("s2")->state, SessionState::Live);
}

TEST_F(StateMachine, PromptsAreWithdrawnWhenTheirSessionGoes) {
  const struct {
    const char* name;
    std::function<void(StateMachine&)> end;
  } cases[] = {
      {"ended", [](StateMachine& t) { t.server(R"({"t":"ended","session":"s1","reason":"x"})"); }},
      {"replaced", [](StateMachine& t) { t.server(R"({"t":"incoming","session":"s1"})"); }},
      {"signalling session torn down", [](StateMachine& t) { t.ctx.sessions.clear(); }},
  };
  for (const auto& c : cases) {
    prove_session("s1");
    ASSERT_EQ(open_prompts(), 1u) << c.name;
    // Keeps the prompt itself, because an empty count from open_prompts() would also result from a
    // prompt that had been answered; withdrawn tells the two apart.
    const auto prompt = prompts.back();
    c.end(*this);
    EXPECT_EQ(open_prompts(), 0u) << c.name;
    EXPECT_TRUE(prompt->withdrawn) << c.name;
    ctx.sessions.clear();
  }
  // An answer that was already on its way when the prompt went is dropped: nothing reaches the
  // server, and the attempt that replaced it stays where it is.
  prove_session("s1");
  // The replacement has the same session id, so the attempt number is all that tells a late answer
  // from a current one.
  const AttemptId old_attempt = entry("s1")->attempt;
  server(R"({"t":"incoming","session":"s1"})");
  timeline.take();
  handle_session_event(ctx, ConsentResult{true, "s1", old_attempt});
  EXPECT_TRUE(timeline.take().empty());
  EXPECT_EQ(entry("s1")->state, SessionState::ChallengeSent);
}

TEST_F(StateMachine, FiveEndedPromptsLeaveNothingOpenAndTheSixthProofIsAnswered) {
  // Uses real threads here. If an unanswered prompt held a pool thread, ended prompts could use up
  // the pool, and a later proof would stay in ProofPending until the deadline.
  asio::thread_pool pool(rt::MIN_BLOCKING_THREADS);
  ctx.services.blocking = pool.get_executor();
  server(R"({"t":"registered","code":"123456789"})");
  auto await_proof = [&](const std::string& session) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The entry is looked up on each pass because handling an event may erase it. Only this thread
    // touches ctx; the pool threads just queue their results. The deadline turns a check that
    // never reports into a failed test instead of a hang.
    while (entry(session) && entry(session)->state == SessionState::ProofPending &&
           std::chrono::steady_clock::now() < deadline) {
      if (auto event = session_events.second.try_recv()) {
        handle_session_event(ctx, std::move(*event));
      } else {
        std::this_thread::yield();
      }
    }
    return entry(session) && entry(session)->state == SessionState::AwaitingConsent;
  };
  for (int round = 0; round < 6; ++round) {
    const std::string session = "round-" + std::to_string(round);
    server(R"({"t":"incoming","session":")" + session + "\"}");
    relay(session, proof(proof_mac(session)));
    ASSERT_TRUE(await_proof(session)) << round;
    EXPECT_EQ(open_prompts(), 1u);
    if (round == 5) break;  // the sixth proof was answered
    server(R"({"t":"ended","session":")" + session + R"(","reason":"left"})");
    EXPECT_EQ(open_prompts(), 0u);
  }
  pool.join();
}

TEST_F(StateMachine, OnePeerPerEntryWhateverTheOrderOfLateMessages) {
  for (bool consent_first : {true, false}) {
    SCOPED_TRACE(consent_first ? "late consent, then accepted" : "accepted, then late consent");
    auto* start = make_live("s1");
    const AttemptId attempt = entry("s1")->attempt;
    timeline.take();
    // The attempt number is the current one, so it does not filter this message out; only the Live
    // state can.
    auto late_consent = [&] { handle_session_event(ctx, ConsentResult{true, "s1", attempt}); };
    auto second_accepted = [&] { server(R"({"t":"accepted","session":"s1","ice":[]})"); };
    if (consent_first) {
      late_consent();
      second_accepted();
    } else {
      second_accepted();
      late_consent();
    }
    EXPECT_EQ(entry("s1")->state, SessionState::Live);
    EXPECT_EQ(entry("s1")->peer, start->peer);
    EXPECT_EQ(peers->starts.size(), 1u);
    // Rules out a peer that was closed and replaced, which the state alone would not reveal.
    EXPECT_EQ(start->connection->closes, 0);
    EXPECT_TRUE(timeline.take().empty());
    server(R"({"t":"ended","session":"s1","reason":"done"})");
    // Empties the record so that the count of one start holds for the second round too.
    peers->starts.clear();
  }
}

// Each "incoming" replaces the entry whose proof was just sent. The first proofs fill the slots,
// and of the rest only the one belonging to the current entry still matters. In numbers, 40 proofs
// give two jobs that derive nothing, then one job that derives once.
TEST_F(StateMachine, ABurstOfProofsRunsAtMostTwoDerivations) {
  server(R"({"t":"registered","code":"123456789"})");
  for (int pair = 0; pair < 40; ++pair) {
    server(R"({"t":"incoming","session":"s1"})");
    relay("s1", proof(proof_mac("s1")));
  }
  // This counts jobs handed to the pool whose results have not been handled yet, not derivations
  // actually running. Nothing has run at this point.
  EXPECT_EQ(ctx.derivations_in_flight, MAX_DERIVATIONS);
  timeline.take();
  blocking.restart();
  EXPECT_EQ(blocking.run(), MAX_DERIVATIONS) << "handed to the blocking pool";
  EXPECT_EQ(derivations.load(), 0) << "their entries were replaced before they started";
  // Handling the two results frees their slots, and that is what hands the waiting proof to the
  // pool.
  deliver_session_events();
  EXPECT_TRUE(timeline.take().empty()) << "nothing answered for a replaced attempt";
  // The latest proof now starts, and only that one.
  blocking.restart();
  EXPECT_EQ(blocking.run(), 1u);
  EXPECT_EQ(derivations.load(), 1);
  deliver_session_events();
  EXPECT_EQ(timeline.take(),
            (std::vector<std::string>{R"(send {"t":"auth_result","session":"s1","ok":true})"}));
  EXPECT_EQ(entry("s1")->state, SessionState::AwaitingConsent);
  EXPECT_EQ(ctx.derivations_in_flight, 0u);
}

TEST_F(StateMachine, ABurstOnARealPoolNeverRunsMoreThanTwoDerivationsAtOnce) {
  asio::thread_pool pool(rt::MIN_BLOCKING_THREADS);
  ctx.services.blocking = pool.get_executor();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  ctx.services.derive = [&](std::string_view password, std::string_view access_code) {
    const int now = running.fetch_add(1) + 1;
    // Raises most to now without losing a higher value from another thread. A failed exchange
    // reloads seen, and the loop ends once the stored value is at least now.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    auto key = derive_session_key(password, access_code);
    running.fetch_sub(1);
    return key;
  };
  server(R"({"t":"registered","code":"123456789"})");
  for (int pair = 0; pair < 40; ++pair) {
    server(R"({"t":"incoming","session":"s1"})");
    relay("s1", proof(proof_mac("s1")));
    // Results are handled between the pairs, so slots are freed and refilled while new proofs keep
    // arriving, which is when the limit could be overrun.
    while (auto event = session_events.second.try_recv())
      handle_session_event(ctx, std::move(*event));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (entry("s1")->state == SessionState::ProofPending &&
         std::chrono::steady_clock::now() < deadline) {
    if (auto event = session_events.second.try_recv()) {
      handle_session_event(ctx, std::move(*event));
    } else {
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(entry("s1")->state, SessionState::AwaitingConsent);
  EXPECT_LE(most.load(), static_cast<int>(MAX_DERIVATIONS));
  // The derive service refers to running and most, which are declared after pool and so are
  // destroyed before it. All jobs must be finished before this scope ends.
  pool.join();
}

}  // namespace
