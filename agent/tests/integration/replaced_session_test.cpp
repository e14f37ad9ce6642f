// The counsellor-session state machine on the real WebRTC stack, with headless Chromium as the
// controller: a live session replaced by a new "incoming" for the same id. Its webrtcbin peer
// reports Closed some time after the close; that report must not end the new attempt.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "log/log.hpp"
#include "rtc/peer_session.hpp"
#include "rtc/sdp_fingerprint.hpp"
#include "signal/password_proof.hpp"
#include "signal/session_control.hpp"
#include "signal/session_mac.hpp"
#include "support/webrtc_browser.hpp"
#include "support/webrtc_fakes.hpp"
#include "support/webrtc_test_capture.hpp"

namespace {

using namespace nvr;
using namespace nvr::signal;
using nvr::test::BrowserPeer;
using nvr::test::run_until_done;
namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::filesystem::path TESTS_DIR = std::filesystem::path(NVR_TEST_DATA_DIR).parent_path();
constexpr const char* SESSION = "replaced-session";
constexpr const char* ACCESS_CODE = "123456789";

DeviceKey test_device_key() {
  std::array<std::uint8_t, DeviceKey::SEED_LEN> seed{};
  seed.fill(3);
  return DeviceKey(seed);
}

// Yes at once, as a user who is quick to answer.
class AnsweredPrompt : public ui::ConsentPromptHandle {};

struct RealStackSession {
  asio::io_context io;
  asio::thread_pool workers{4};
  asio::thread_pool blocking{2};
  std::shared_ptr<nvr::test::TestCaptureState> capture =
      std::make_shared<nvr::test::TestCaptureState>();
  std::pair<OutgoingSender, rt::Receiver<ToServer>> outgoing = rt::unbounded_queue<ToServer>();
  std::pair<rt::Sender<SessionEvent>, rt::Receiver<SessionEvent>> session_events =
      rt::unbounded_queue<SessionEvent>();
  std::pair<rt::Sender<rtc::PeerEvent>, rt::Receiver<rtc::PeerEvent>> peer_events =
      rt::unbounded_queue<rtc::PeerEvent>();
  std::pair<rt::Sender<ui::UiEvent>, rt::Receiver<ui::UiEvent>> ui_queue =
      rt::unbounded_queue<ui::UiEvent>();
  std::shared_ptr<ui::UiShared> ui = std::make_shared<ui::UiShared>(ui_queue.first, "connecting");
  SignalContext ctx{"Pw3rdXyz",
                    std::nullopt,
                    ui,
                    make_session_table(),
                    outgoing.first,
                    session_events.first,
                    peer_events.first,
                    test_device_key(),
                    {rtc::make_peer_starter(rtc::make_gst_webrtc_stack(workers.get_executor()),
                                            workers.get_executor(), deps()),
                     [](ui::ConsentAnswer answer) -> std::unique_ptr<ui::ConsentPromptHandle> {
                       answer(true);
                       return std::make_unique<AnsweredPrompt>();
                     },
                     blocking.get_executor()}};
  std::unique_ptr<BrowserPeer> browser;
  std::vector<ToServer> sent;  // everything queued for the server, in order
  std::vector<std::string> browser_states;
  std::vector<rtc::PeerEvent> unhandled_peer_events;

  ~RealStackSession() {
    run_until_done(io, [this]() -> asio::awaitable<void> {
      for (auto& [id, entry] : ctx.sessions)
        if (entry.peer) co_await rtc::close_peer(*entry.peer);
    }());
    ctx.sessions.clear();
    browser.reset();
    workers.join();
    blocking.join();
  }

  rtc::PeerSessionDeps deps() {
    rtc::PeerSessionDeps d;
    d.capture = nvr::test::test_capture_launcher(capture, 320, 240);
    d.input_task = [](std::shared_ptr<rtc::DataChannel>, std::shared_ptr<rtc::SharedDisplayRect>,
                      std::shared_ptr<rtc::RequestedDisplay>) -> asio::awaitable<void> {
      co_return;
    };
    d.primary_display = [] { return rtc::DisplayRect{0, 0, 320, 240}; };
    return d;
  }

  void server(ToClient message) {
    run_until_done(io, handle_server_message(ctx, std::move(message)));
  }

  // Serves the outgoing queue (relays go to the browser), the browser's messages and the
  // session's events until `done` holds. Peer events are kept for the test to hand over.
  bool pump_until(const std::function<bool()>& done, seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto message = outgoing.second.try_recv()) {
        if (auto* relay = std::get_if<to_server::Relay>(&*message)) {
          if (relay->payload["k"] == "offer")
            browser->send({{"type", "offer"}, {"sdp", relay->payload["sdp"]}});
          if (relay->payload["k"] == "ice")
            browser->send({{"type", "ice"}, {"c", relay->payload["c"]}});
        }
        sent.push_back(std::move(*message));
      }
      while (auto event = session_events.second.try_recv())
        handle_session_event(ctx, std::move(*event));
      while (auto event = peer_events.second.try_recv())
        unhandled_peer_events.push_back(std::move(*event));
      if (auto m = browser->next(milliseconds(10))) from_browser(*m);
      if (done()) return true;
    }
    return false;
  }

  void from_browser(const nlohmann::json& m) {
    const std::string type = m.value("type", "");
    auto it = ctx.sessions.find(SESSION);
    if (type == "answer" && it != ctx.sessions.end() && it->second.session_key) {
      const std::string sdp = m["sdp"];
      const auto fingerprint = rtc::sdp_fingerprint(sdp).value_or("");
      Json payload = {{"k", "answer"},
                      {"sdp", sdp},
                      {"mac", session_mac_hex(*it->second.session_key, CONTROLLER_FINGERPRINT_LABEL,
                                              fingerprint)
                                  .value()}};
      server(to_client::Relay{SESSION, std::move(payload)});
    } else if (type == "ice") {
      server(to_client::Relay{SESSION, Json{{"k", "ice"}, {"c", m["c"]}}});
    } else if (type == "state") {
      browser_states.push_back(m["state"]);
    }
  }

  std::optional<std::string> challenge_nonce() {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (auto* relay = std::get_if<to_server::Relay>(&*it);
          relay && relay->payload["k"] == "challenge")
        return relay->payload["nonce"].get<std::string>();
    return std::nullopt;
  }

  bool hung_up_since(std::size_t first) const {
    for (std::size_t i = first; i < sent.size(); ++i)
      if (std::holds_alternative<to_server::Hangup>(sent[i])) return true;
    return false;
  }
};

TEST(ReplacedSession, RealPeerClosedByAReplacingIncomingLeavesTheNewAttemptAlone) {
  if (auto why = BrowserPeer::unavailable(TESTS_DIR)) GTEST_SKIP() << *why;
  RealStackSession s;
  s.browser = std::make_unique<BrowserPeer>(nlohmann::json::object(), TESTS_DIR);
  ASSERT_TRUE(s.browser->next(seconds(30))) << "the browser did not start";

  s.server(to_client::Registered{ACCESS_CODE});
  s.server(to_client::Incoming{SESSION});
  ASSERT_TRUE(s.pump_until([&] { return s.challenge_nonce().has_value(); }, seconds(5)));
  const auto key = derive_session_key(s.ctx.password, ACCESS_CODE);
  s.server(to_client::Relay{
      SESSION, Json{{"k", "proof"},
                    {"mac", session_mac_hex(key, PROOF_LABEL, *s.challenge_nonce()).value()}}});
  ASSERT_TRUE(s.pump_until(
      [&] { return s.ctx.sessions.at(SESSION).state == SessionState::Consented; }, seconds(30)));
  s.server(to_client::Accepted{SESSION, {}});
  ASSERT_EQ(s.ctx.sessions.at(SESSION).state, SessionState::Live);
  ASSERT_TRUE(s.pump_until(
      [&] {
        return std::find(s.browser_states.begin(), s.browser_states.end(), "connected") !=
               s.browser_states.end();
      },
      seconds(30)));
  const rtc::PeerId old_peer = s.ctx.sessions.at(SESSION).peer->id;

  const std::size_t before = s.sent.size();
  s.server(to_client::Incoming{SESSION});
  // The real close reports Closed later, from the stack's own threads.
  ASSERT_TRUE(s.pump_until(
      [&] {
        for (const auto& event : s.unhandled_peer_events)
          if (auto* closed = std::get_if<rtc::PeerClosed>(&event);
              closed && closed->peer == old_peer)
            return true;
        return false;
      },
      seconds(20)))
      << "the closed peer never reported";
  for (auto& event : s.unhandled_peer_events)
    run_until_done(s.io, handle_peer_event(s.ctx, std::move(event)));
  s.pump_until([] { return false; }, seconds(1));  // whatever the handling queued

  ASSERT_TRUE(s.ctx.sessions.contains(SESSION)) << "the new attempt was ended";
  EXPECT_EQ(s.ctx.sessions.at(SESSION).state, SessionState::ChallengeSent);
  EXPECT_EQ(s.ctx.sessions.at(SESSION).peer, nullptr);
  EXPECT_FALSE(s.hung_up_since(before));
  EXPECT_FALSE(s.ui->snapshot().live);
  EXPECT_EQ(s.ui->snapshot().status, STATUS_WAITING);
}

}  // namespace
