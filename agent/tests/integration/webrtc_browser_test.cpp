// The agent's peer session on webrtcbin against headless Chromium as the controller, on
// loopback: the offer, the video decoded in the browser, the screens message, chat both ways,
// the close; and the same through a TURN relay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <regex>

#include "json/strict_json.hpp"
#include "log/log.hpp"
#include "rtc/input_reader.hpp"
#include "rtc/peer_session.hpp"
#include "rtc/sdp_fingerprint.hpp"
#include "signal/session_mac.hpp"
#include "support/fake_input_sink.hpp"
#include "support/webrtc_browser.hpp"
#include "support/webrtc_fakes.hpp"
#include "support/webrtc_test_capture.hpp"

extern char** environ;

namespace {

using namespace nvr;
using namespace nvr::rtc;
using nvr::test::BrowserPeer;
using nvr::test::run_until_done;
using Json = nlohmann::json;
namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int WIDTH = 320;
constexpr int HEIGHT = 240;

const std::filesystem::path TESTS_DIR = std::filesystem::path(NVR_TEST_DATA_DIR).parent_path();

// coturn on 127.0.0.1 with one long-term user.
class TurnServer {
 public:
  static constexpr int PORT = 34780;
  TurnServer() {
    const std::string port = std::to_string(PORT);
    const char* argv[] = {"/usr/bin/turnserver",
                          "--listening-ip=127.0.0.1",
                          "--relay-ip=127.0.0.1",
                          "--listening-port",
                          port.c_str(),
                          "--lt-cred-mech",
                          "--realm=nvr.test",
                          "--user=nvruser:nvr secret",
                          "--allow-loopback-peers",
                          "--no-tls",
                          "--no-dtls",
                          "--no-cli",
                          "--no-tcp-relay",
                          "--min-port=49200",
                          "--max-port=49300",
                          "--log-file=stdout",
                          "--simple-log",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TurnServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The stack's warnings and errors on the test's output, for the failure's story.
class WarningsToStderr : public log::Sink {
 public:
  void write(std::string_view line) override {
    if (line.find(" WARN ") != std::string_view::npos ||
        line.find(" ERROR ") != std::string_view::npos)
      std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data());
  }
};

struct BrowserSession {
  BrowserSession() { log::install(std::make_shared<WarningsToStderr>()); }
  asio::io_context io;
  asio::thread_pool workers{4};
  std::shared_ptr<WebRtcStack> stack = make_gst_webrtc_stack(workers.get_executor());
  std::pair<signal::OutgoingSender, rt::Receiver<signal::ToServer>> outgoing =
      rt::unbounded_queue<signal::ToServer>();
  std::pair<rt::Sender<PeerEvent>, rt::Receiver<PeerEvent>> events =
      rt::unbounded_queue<PeerEvent>();
  SessionKeyPtr key = std::make_shared<SessionKey>(SessionKey{{7, 7, 7}});
  std::shared_ptr<nvr::test::TestCaptureState> capture =
      std::make_shared<nvr::test::TestCaptureState>();
  std::unique_ptr<BrowserPeer> browser;
  PeerSessionPtr peer;
  std::string offer_sdp;
  std::string offer_mac;
  std::vector<std::string> input_messages;
  std::vector<std::string> chat_messages;
  std::vector<std::string> local_candidates;
  std::vector<std::string> browser_states;
  std::vector<std::string> open_channels;
  Json last_stats;
  // What the answer becomes on its way to the agent.
  std::function<std::string(std::string)> rewrite_answer;
  // Given, the controller's input is read by the real input reader into this sink.
  std::shared_ptr<nvr::test::FakeInputSink> input_sink;
  // Given, the capture thread instead of the synthetic pattern.
  CaptureLauncher capture_launcher;

  ~BrowserSession() {
    if (peer) run_until_done(io, close_peer(*peer));
    browser.reset();
    workers.join();
  }

  PeerSessionDeps deps() {
    PeerSessionDeps d;
    d.capture = capture_launcher ? capture_launcher
                                 : nvr::test::test_capture_launcher(capture, WIDTH, HEIGHT);
    // The input events themselves are the input reader's business; here the channel only
    // carries the screens message out.
    d.input_task = [](std::shared_ptr<DataChannel>, std::shared_ptr<SharedDisplayRect>,
                      std::shared_ptr<RequestedDisplay>) -> asio::awaitable<void> { co_return; };
    if (input_sink)
      d.input_task = [sink = input_sink](std::shared_ptr<DataChannel> input,
                                         std::shared_ptr<SharedDisplayRect> rect,
                                         std::shared_ptr<RequestedDisplay> requested) {
        return run_input_reader(std::move(input), std::move(rect), std::move(requested), sink);
      };
    d.primary_display = [] { return DisplayRect{0, 0, WIDTH, HEIGHT}; };
    return d;
  }

  // Moves relays to the browser and the browser's messages to the peer until `done` holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto message = outgoing.second.try_recv()) {
        auto& relay = std::get<signal::to_server::Relay>(*message);
        if (relay.payload["k"] == "offer") {
          offer_sdp = relay.payload["sdp"];
          offer_mac = relay.payload["mac"];
          browser->send({{"type", "offer"}, {"sdp", offer_sdp}});
        } else if (relay.payload["k"] == "ice") {
          local_candidates.push_back(relay.payload["c"]["candidate"]);
          browser->send({{"type", "ice"}, {"c", relay.payload["c"]}});
        }
      }
      if (auto m = browser->next(milliseconds(10))) handle(*m);
      if (done()) return true;
    }
    return false;
  }

  void handle(const Json& m) {
    const std::string type = m.value("type", "");
    if (type == "answer") {
      std::string sdp = m["sdp"];
      if (rewrite_answer) sdp = rewrite_answer(std::move(sdp));
      auto set = run_until_done(io, peer->peer_connection->set_remote_answer(sdp));
      EXPECT_TRUE(set.ok()) << set.error().describe();
    } else if (type == "ice") {
      auto value = json::parse_strict(m["c"].dump());
      auto candidate = value ? signal::ice_candidate_from_json(*value) : std::nullopt;
      if (candidate) (void)run_until_done(io, peer->peer_connection->add_ice_candidate(*candidate));
    } else if (type == "input") {
      input_messages.push_back(m["text"]);
    } else if (type == "chat") {
      chat_messages.push_back(m["text"]);
    } else if (type == "stats") {
      last_stats = m;
    } else if (type == "state") {
      browser_states.push_back(m["state"]);
    } else if (type == "channel") {
      open_channels.push_back(m["label"]);
    } else if (type == "error") {
      ADD_FAILURE() << "browser: " << m.dump();
    }
  }

  bool decoded_video() {
    if (last_stats.is_object() && last_stats["framesDecoded"].get<int>() >= 10 &&
        last_stats["frameWidth"] == WIDTH && last_stats["frameHeight"] == HEIGHT)
      return true;
    static auto last_ask = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - last_ask > milliseconds(250)) {
      last_ask = std::chrono::steady_clock::now();
      browser->send({{"type", "stats"}});
    }
    return false;
  }

  std::vector<PeerEvent> drain_events() {
    std::vector<PeerEvent> out;
    while (auto e = events.second.try_recv())
      out.push_back(std::move(*e));
    return out;
  }

  // Up to the offer at the browser.
  void offer(const Json& browser_config, std::vector<signal::IceServer> agent_servers) {
    browser = std::make_unique<BrowserPeer>(browser_config, TESTS_DIR);
    ASSERT_TRUE(browser->next(seconds(30))) << "the browser did not start";

    auto started = run_until_done(
        io, start_peer_session(*stack, workers.get_executor(), deps(), "browser-session",
                               std::move(agent_servers), key, outgoing.first, events.first));
    ASSERT_TRUE(started.ok()) << started.error().describe();
    peer = *started;

    ASSERT_TRUE(pump_until([&] { return !offer_sdp.empty(); }, seconds(5)));
    check_offer();
  }

  // Up to decoded video in the browser.
  void connect(const Json& browser_config, std::vector<signal::IceServer> agent_servers) {
    offer(browser_config, std::move(agent_servers));
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(pump_until([&] { return decoded_video(); }, seconds(30)))
        << "stats: " << last_stats.dump() << " states: " << Json(browser_states).dump();
  }

  std::vector<std::string> wait_for_peer_closed(std::chrono::seconds limit) {
    std::vector<std::string> closed;
    pump_until(
        [&] {
          for (auto& e : drain_events())
            if (auto* c = std::get_if<PeerClosed>(&e)) closed.push_back(c->session);
          return !closed.empty();
        },
        limit);
    return closed;
  }

  void run(const Json& browser_config, std::vector<signal::IceServer> agent_servers) {
    connect(browser_config, std::move(agent_servers));
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(pump_until([&] { return !input_messages.empty(); }, seconds(10)));
    EXPECT_EQ(input_messages.front(), R"({"cur":1,"m":"screens","n":2})");

    // Chat both ways, text and binary from the browser.
    browser->send({{"type", "chat"}, {"text", R"({"s":"안녕하세요"})"}});
    browser->send({{"type", "chat-binary"}, {"text", R"({"s":"binary"})"}});
    std::vector<std::string> received;
    ASSERT_TRUE(pump_until(
        [&] {
          for (auto& e : drain_events())
            if (auto* chat = std::get_if<ChatReceived>(&e)) received.push_back(chat->text);
          return received.size() >= 2;
        },
        seconds(10)));
    EXPECT_EQ(received, (std::vector<std::string>{"안녕하세요", "binary"}));
    run_until_done(io, send_chat(*peer, "hi"));
    ASSERT_TRUE(pump_until([&] { return !chat_messages.empty(); }, seconds(10)));
    EXPECT_EQ(chat_messages.front(), R"({"s":"hi"})");

    run_until_done(io, close_peer(*peer));
    std::vector<std::string> closed;
    ASSERT_TRUE(pump_until(
        [&] {
          for (auto& e : drain_events())
            if (auto* c = std::get_if<PeerClosed>(&e)) closed.push_back(c->session);
          return capture->ended.load() && !closed.empty();
        },
        seconds(10)));
    EXPECT_EQ(closed, std::vector<std::string>{"browser-session"});
  }

  void check_offer() {
    const auto fingerprint = sdp_fingerprint(offer_sdp);
    ASSERT_TRUE(fingerprint);
    // What the controller checks: the MAC binds the offer's own fingerprint to the session key.
    EXPECT_EQ(offer_mac,
              signal::session_mac_hex(*key, signal::AGENT_FINGERPRINT_LABEL, *fingerprint).value());
    EXPECT_TRUE(
        signal::verify_session_mac(*key, signal::AGENT_FINGERPRINT_LABEL, *fingerprint, offer_mac));
    const std::regex h264(R"(a=rtpmap:(\d+) H264/90000)");
    std::vector<std::string> h264_types;
    for (std::sregex_iterator it(offer_sdp.begin(), offer_sdp.end(), h264), end; it != end; ++it)
      h264_types.push_back((*it)[1]);
    EXPECT_EQ(h264_types, std::vector<std::string>{"102"}) << offer_sdp;
    for (const char* line :
         {"a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
          "a=rtcp-fb:102 nack\r\n", "a=rtcp-fb:102 nack pli\r\n", "a=rtcp-fb:102 transport-cc\r\n",
          "urn:ietf:params:rtp-hdrext:sdes:mid", "transport-wide-cc-extensions-01", "a=sendonly",
          "msid:nvr "})
      EXPECT_NE(offer_sdp.find(line), std::string::npos) << line << "\n" << offer_sdp;
    EXPECT_EQ(offer_sdp.find(" IP6 "), std::string::npos);
  }
};

TEST(WebrtcBrowser, VideoScreensChatAndCloseAgainstChromium) {
  if (auto why = BrowserPeer::unavailable(TESTS_DIR)) GTEST_SKIP() << *why;
  BrowserSession session;
  session.run(Json::object(), {});
  EXPECT_FALSE(session.local_candidates.empty());
  for (const auto& c : session.local_candidates)
    EXPECT_EQ(c.find(" TCP "), std::string::npos) << c;
}

// webrtcbin itself would stay "connected" for the better part of a minute in both cases.
TEST(WebrtcBrowser, ControllerThatClosesOrVanishesEndsTheSession) {
  if (auto why = BrowserPeer::unavailable(TESTS_DIR)) GTEST_SKIP() << *why;
  for (const char* how : {"close", "vanish"}) {
    SCOPED_TRACE(how);
    BrowserSession session;
    session.connect(Json::object(), {});
    if (HasFatalFailure()) return;
    if (std::string(how) == "close") {
      // A live controller is never taken for a silent one.
      EXPECT_TRUE(session.wait_for_peer_closed(seconds(8)).empty());
    }
    const auto left = std::chrono::steady_clock::now();
    if (std::string(how) == "close") {
      session.browser->send({{"type", "close"}});
    } else {
      session.browser->send({{"type", "quit"}});
    }
    EXPECT_EQ(session.wait_for_peer_closed(seconds(20)),
              std::vector<std::string>{"browser-session"});
    EXPECT_LT(std::chrono::steady_clock::now() - left, seconds(15));
    run_until_done(session.io, close_peer(*session.peer));
    EXPECT_TRUE(session.wait_for_peer_closed(seconds(1)).empty()) << "one PeerClosed per session";
  }
}

TEST(WebrtcBrowser, RelayOnlyBrowserThroughCoturn) {
  if (auto why = BrowserPeer::unavailable(TESTS_DIR)) GTEST_SKIP() << *why;
  if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "no coturn";
  TurnServer turn;
  ASSERT_TRUE(turn.running());
  const std::string url = "turn:127.0.0.1:" + std::to_string(TurnServer::PORT) + "?transport=udp";
  const Json browser_config = {
      {"iceServers", {{{"urls", {url}}, {"username", "nvruser"}, {"credential", "nvr secret"}}}},
      {"iceTransportPolicy", "relay"}};
  BrowserSession session;
  session.run(browser_config, {signal::IceServer{{url}, "nvruser", "nvr secret"}});
}

// The SDP with the first hexadecimal digit of every sha-256 fingerprint changed: what a
// signalling server in the middle puts into the answer so that its own DTLS certificate is the
// vouched one (the password holder's MAC would then cover the changed value).
std::string with_other_fingerprint(std::string sdp) {
  const std::string prefix = "a=fingerprint:sha-256 ";
  int changed = 0;
  for (auto at = sdp.find(prefix); at != std::string::npos; at = sdp.find(prefix, at + 1)) {
    char& digit = sdp[at + prefix.size()];
    digit = digit == 'A' ? 'B' : 'A';
    ++changed;
  }
  EXPECT_GT(changed, 0) << sdp;
  return sdp;
}

// A controller that shows another DTLS certificate than the one its answer vouches for: the
// stack says so instead of connected, and until the session ends nothing of it is used: no frame
// is sent, nothing it sends on "input" or "chat" is read, and the agent's chat does not reach it.
TEST(WebrtcBrowser, PeerWhoseCertificateIsNotTheVouchedOneGetsNothing) {
  if (auto why = BrowserPeer::unavailable(TESTS_DIR)) GTEST_SKIP() << *why;
  BrowserSession session;
  session.rewrite_answer = with_other_fingerprint;
  session.input_sink = std::make_shared<nvr::test::FakeInputSink>();
  session.offer(Json::object(), {});
  if (HasFatalFailure()) return;
  session.browser->send({{"type", "repeat"},
                         {"label", "input"},
                         {"text", R"({"m":"key","code":"ShiftLeft","d":true})"}});
  session.browser->send({{"type", "repeat"}, {"label", "chat"}, {"text", R"({"s":"forged"})"}});

  std::vector<PeerEvent> events;
  std::optional<std::string> unverified;
  ASSERT_TRUE(session.pump_until(
      [&] {
        for (auto& e : session.drain_events()) {
          if (auto* u = std::get_if<PeerUnverified>(&e)) unverified = u->error;
          events.push_back(std::move(e));
        }
        return unverified.has_value();
      },
      seconds(30)))
      << "browser states: " << Json(session.browser_states).dump();
  EXPECT_EQ(*unverified, "controller certificate does not match the answer's fingerprint");

  // The browser itself sees a working connection and open channels, and keeps sending on them.
  ASSERT_TRUE(session.pump_until(
      [&] {
        return std::count(session.open_channels.begin(), session.open_channels.end(), "input") &&
               std::count(session.open_channels.begin(), session.open_channels.end(), "chat");
      },
      seconds(20)));
  run_until_done(session.io, send_chat(*session.peer, "secret"));
  // A while of the browser sending (about 100 messages on each channel) before the session ends.
  const auto until = std::chrono::steady_clock::now() + seconds(2);
  session.pump_until([&] { return std::chrono::steady_clock::now() >= until; }, seconds(5));
  session.last_stats = Json();
  session.browser->send({{"type", "stats"}});
  ASSERT_TRUE(session.pump_until([&] { return session.last_stats.is_object(); }, seconds(10)));
  run_until_done(session.io, close_peer(*session.peer));
  for (auto& e : session.drain_events())
    events.push_back(std::move(e));

  EXPECT_EQ(session.last_stats["framesDecoded"], 0);
  EXPECT_FALSE(session.capture->started.load()) << "the capture thread ran for an impostor";
  EXPECT_TRUE(session.input_sink->batches().empty()) << "input injected for an impostor";
  EXPECT_TRUE(session.chat_messages.empty()) << "the agent's chat reached an impostor";
  for (const auto& e : events) {
    EXPECT_FALSE(std::holds_alternative<ChatReceived>(e)) << "an impostor's chat was read";
    EXPECT_FALSE(std::holds_alternative<PeerClosed>(e)) << "one end event per session";
  }
}

// The browser cannot decode without a key frame and asks for one. Only a frame made on such a
// request is an IDR frame (the encoder's own are held back), so decoded video shows that the
// browser's picture loss indication reached the capture side as a key-frame request.
TEST(WebrtcBrowser, BrowsersPictureLossIndicationBringsAnIdrFrame) {
  if (auto why = BrowserPeer::unavailable(TESTS_DIR)) GTEST_SKIP() << *why;
  BrowserSession session;
  session.capture->key_frames_on_request_only = true;
  session.connect(Json::object(), {});
  if (HasFatalFailure()) return;
  EXPECT_GE(session.capture->keyframe_requests.load(), 1);
  EXPECT_GE(session.last_stats["inbound-rtp"].value("pliCount", 0), 1) << session.last_stats;
}

// A session whose capture is unavailable from the start sends no video; the browser is still
// there, so the session stays up, and chat and input keep working.
TEST(WebrtcBrowser, SessionWithoutVideoStaysUpWithChatAndInput) {
  if (auto why = BrowserPeer::unavailable(TESTS_DIR)) GTEST_SKIP() << *why;
  BrowserSession session;
  session.capture_launcher = [](auto, auto, auto, auto, auto, auto) {};
  session.input_sink = std::make_shared<nvr::test::FakeInputSink>();
  session.offer(Json::object(), {});
  if (HasFatalFailure()) return;
  auto open = [&](const char* label) {
    return std::count(session.open_channels.begin(), session.open_channels.end(), label) > 0;
  };
  ASSERT_TRUE(session.pump_until([&] { return open("input") && open("chat"); }, seconds(30)));

  // Half a minute without a frame: webrtcbin's own timers and ours have run many times over.
  EXPECT_TRUE(session.wait_for_peer_closed(seconds(30)).empty());

  session.browser->send({{"type", "chat"}, {"text", R"({"s":"still there?"})"}});
  std::vector<std::string> received;
  ASSERT_TRUE(session.pump_until(
      [&] {
        for (auto& e : session.drain_events())
          if (auto* chat = std::get_if<ChatReceived>(&e)) received.push_back(chat->text);
        return !received.empty();
      },
      seconds(10)));
  EXPECT_EQ(received, std::vector<std::string>{"still there?"});
  run_until_done(session.io, send_chat(*session.peer, "yes"));
  ASSERT_TRUE(session.pump_until([&] { return !session.chat_messages.empty(); }, seconds(10)));
  EXPECT_EQ(session.chat_messages.front(), R"({"s":"yes"})");

  session.browser->send(
      {{"type", "repeat"}, {"label", "input"}, {"text", R"({"m":"key","code":"KeyA","d":true})"}});
  EXPECT_TRUE(
      session.pump_until([&] { return !session.input_sink->batches().empty(); }, seconds(10)));
  EXPECT_EQ(session.last_stats.is_object() ? session.last_stats["framesDecoded"].get<int>() : 0, 0);
}

}  // namespace
