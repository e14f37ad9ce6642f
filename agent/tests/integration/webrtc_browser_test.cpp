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
#include "rtc/peer_session.hpp"
#include "rtc/sdp_fingerprint.hpp"
#include "signal/session_mac.hpp"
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
  Json last_stats;

  ~BrowserSession() {
    if (peer) run_until_done(io, close_peer(*peer));
    browser.reset();
    workers.join();
  }

  PeerSessionDeps deps() {
    PeerSessionDeps d;
    d.capture = nvr::test::test_capture_launcher(capture, WIDTH, HEIGHT);
    // The input events themselves are the input reader's business; here the channel only
    // carries the screens message out.
    d.input_task = [](std::shared_ptr<DataChannel>, std::shared_ptr<SharedDisplayRect>,
                      std::shared_ptr<RequestedDisplay>) -> asio::awaitable<void> { co_return; };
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
      auto set = run_until_done(io, peer->peer_connection->set_remote_answer(m["sdp"]));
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

  // Up to decoded video in the browser.
  void connect(const Json& browser_config, std::vector<signal::IceServer> agent_servers) {
    browser = std::make_unique<BrowserPeer>(browser_config, TESTS_DIR);
    ASSERT_TRUE(browser->next(seconds(30))) << "the browser did not start";

    auto started = run_until_done(
        io, start_peer_session(*stack, workers.get_executor(), deps(), "browser-session",
                               std::move(agent_servers), key, outgoing.first, events.first));
    ASSERT_TRUE(started.ok()) << started.error().describe();
    peer = *started;

    ASSERT_TRUE(pump_until([&] { return !offer_sdp.empty(); }, seconds(5)));
    check_offer();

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
         {"a=fmtp:102 ", "level-asymmetry-allowed=1", "packetization-mode=1",
          "profile-level-id=42e01f", "a=rtcp-fb:102 nack\r\n", "a=rtcp-fb:102 nack pli\r\n",
          "a=rtcp-fb:102 transport-cc\r\n", "urn:ietf:params:rtp-hdrext:sdes:mid",
          "transport-wide-cc-extensions-01", "a=sendonly", "msid:nvr "})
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

}  // namespace
