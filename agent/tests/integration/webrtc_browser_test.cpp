// The agent's peer session on webrtcbin against headless Chromium as the controller, on
// loopback: the offer, the video decoded in the browser, the screens message, chat both ways,
// the close; and the same through a TURN relay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <regex>

#include "json/strict_json.hpp"
#include "log/log.hpp"
#include "rtc/input_reader.hpp"
#include "rtc/peer_handler.hpp"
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
  std::vector<std::string> flooded;
  Json last_stats;
  // What the answer becomes on its way to the agent.
  std::function<std::string(std::string)> rewrite_answer;
  // Given, the controller's input is read by the real input reader into this sink.
  std::shared_ptr<nvr::test::FakeInputSink> input_sink;
  // Given, the capture thread instead of the synthetic pattern.
  CaptureLauncher capture_launcher;
  // The task on the "input" channel; by default none reads it.
  InputTaskFactory input_task;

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
    if (input_task) d.input_task = input_task;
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
    } else if (type == "flooded") {
      flooded.push_back(m["label"]);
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

// What the process holds, counted from /proc.
struct ProcessUse {
  std::size_t fds = 0;
  std::size_t threads = 0;
  std::size_t rss = 0;  // bytes
};

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
    ++n;
  return n;
}

ProcessUse process_use() {
  ProcessUse use;
  use.fds = entries("/proc/self/fd");
  use.threads = entries("/proc/self/task");
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  use.rss = resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return use;
}

// The process's threads by name, "webrtcbin3:pc" counted as "webrtcbin:pc": which machinery a
// count that grew belongs to.
std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names[std::regex_replace(name, std::regex("[0-9]+"), "")]++;
  }
  return names;
}

std::string describe(const std::map<std::string, int>& names) {
  std::string out;
  for (const auto& [name, count] : names)
    out += name + " x" + std::to_string(count) + "; ";
  return out;
}

// Waits until the descriptor and thread counts have held still for a second.
ProcessUse settled_use(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ProcessUse last = process_use();
  auto still_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
    const ProcessUse now = process_use();
    if (now.fds != last.fds || now.threads != last.threads)
      still_since = std::chrono::steady_clock::now();
    last = now;
    if (std::chrono::steady_clock::now() - still_since >= seconds(1)) break;
  }
  return last;
}

// A support agent serves many sessions over days: whatever way a session ends, its pipeline's
// elements, threads, sockets and buffers go with it.
TEST(WebrtcBrowser, EndedSessionsLeaveNothingBehind) {
  if (auto why = BrowserPeer::unavailable(TESTS_DIR)) GTEST_SKIP() << *why;
  constexpr int SESSIONS = 20;
  auto one_session = [](int round) {
    BrowserSession session;
    if (round % 4 == 3) {
      // A set-up that fails after the offer: the peer is let go without a close.
      auto built = run_until_done(
          session.io,
          session.stack->build_peer(
              {}, std::make_shared<PeerHandler>("dropped", PeerId{1}, session.outgoing.first,
                                                session.events.first,
                                                std::make_shared<std::atomic<bool>>(false))));
      ASSERT_TRUE(built.ok());
      auto peer = *built;
      ASSERT_TRUE(run_until_done(session.io, peer->add_video_track(VideoTrackConfig{
                                                 .ssrc = 1234, .keyframe_request = nullptr}))
                      .ok());
      ASSERT_TRUE(run_until_done(session.io, peer->create_data_channel("input")).ok());
      auto offer = run_until_done(session.io, peer->create_offer());
      ASSERT_TRUE(offer.ok());
      ASSERT_TRUE(run_until_done(session.io, peer->set_local_offer(*offer)).ok());
      return;
    }
    session.connect(Json::object(), {});
    if (::testing::Test::HasFatalFailure()) return;
    if (round % 4 == 1) {
      // The controller hangs up.
      session.browser->send({{"type", "close"}});
      EXPECT_FALSE(session.wait_for_peer_closed(seconds(20)).empty());
    } else if (round % 4 == 2) {
      // The controller vanishes.
      session.browser->send({{"type", "quit"}});
      EXPECT_FALSE(session.wait_for_peer_closed(seconds(20)).empty());
    }
    // The agent ends the session (after the controller's end too, as end_session does).
    run_until_done(session.io, close_peer(*session.peer));
  };

  one_session(0);
  if (HasFatalFailure()) return;
  const ProcessUse first = settled_use(seconds(15));
  for (int round = 1; round < SESSIONS; ++round) {
    SCOPED_TRACE(round);
    one_session(round);
    if (HasFatalFailure()) return;
  }
  // Every session's teardown finishes within a few seconds of its end.
  constexpr std::size_t FD_ALLOWANCE = 6;
  constexpr std::size_t THREAD_ALLOWANCE = 3;
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed memory in quarantine: the resident size says nothing there.
  constexpr std::size_t RSS_ALLOWANCE = std::numeric_limits<std::size_t>::max() / 2;
#else
  constexpr std::size_t RSS_ALLOWANCE = 48u << 20;
#endif
  ProcessUse last = process_use();
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    last = process_use();
    if (last.fds <= first.fds + FD_ALLOWANCE && last.threads <= first.threads + THREAD_ALLOWANCE &&
        last.rss <= first.rss + RSS_ALLOWANCE)
      break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_LE(last.fds, first.fds + FD_ALLOWANCE);
  EXPECT_LE(last.threads, first.threads + THREAD_ALLOWANCE) << describe(thread_names());
  EXPECT_LE(last.rss, first.rss + RSS_ALLOWANCE)
      << "after the first: " << (first.rss >> 20) << " MiB, now " << (last.rss >> 20) << " MiB";
}

bool is_release(const platform::InputRecord& record) {
  if (const auto* key = std::get_if<platform::KeyboardRecord>(&record))
    return (key->dwFlags & platform::KEYEVENTF_KEYUP) != 0;
  const auto& mouse = std::get<platform::MouseRecord>(record);
  return (mouse.dwFlags & (platform::MOUSEEVENTF_LEFTUP | platform::MOUSEEVENTF_RIGHTUP |
                           platform::MOUSEEVENTF_MIDDLEUP | platform::MOUSEEVENTF_XUP)) != 0 &&
         (mouse.dwFlags & platform::MOUSEEVENTF_MOVE) == 0;
}

std::size_t record_count(const std::vector<nvr::test::FakeInputSink::Batch>& batches) {
  std::size_t n = 0;
  for (const auto& b : batches)
    n += b.size();
  return n;
}

// The real input reader; `ended` is set when it returns. (A free function: a coroutine lambda's
// captures would not outlive the factory that made it.)
asio::awaitable<void> read_input_then_flag(std::shared_ptr<DataChannel> input,
                                           std::shared_ptr<SharedDisplayRect> rect,
                                           std::shared_ptr<RequestedDisplay> requested,
                                           std::shared_ptr<platform::InputSink> sink,
                                           std::shared_ptr<std::atomic<bool>> ended) {
  co_await run_input_reader(std::move(input), std::move(rect), std::move(requested),
                            std::move(sink));
  ended->store(true);
}

// A controller that floods the input channel and is then hung up on: the flood costs bounded
// memory, and once close_peer has returned nothing more reaches the desktop but the release of
// what the counsellor held.
TEST(WebrtcBrowser, InputFloodStopsAtTheCloseAndLeavesNothingPressed) {
  if (auto why = BrowserPeer::unavailable(TESTS_DIR)) GTEST_SKIP() << *why;
  auto sink = std::make_shared<nvr::test::FakeInputSink>();
  auto reader_ended = std::make_shared<std::atomic<bool>>(false);
  BrowserSession session;
  session.input_task = [sink, reader_ended](std::shared_ptr<DataChannel> input,
                                            std::shared_ptr<SharedDisplayRect> rect,
                                            std::shared_ptr<RequestedDisplay> requested) {
    return read_input_then_flag(std::move(input), std::move(rect), std::move(requested), sink,
                                reader_ended);
  };
  session.connect(Json::object(), {});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(session.pump_until([&] { return !session.input_messages.empty(); }, seconds(10)));

  session.browser->send({{"type", "send"},
                         {"label", "input"},
                         {"text", R"({"m":"key","code":"ShiftLeft","d":true})"}});
  session.browser->send(
      {{"type", "send"}, {"label", "input"}, {"text", R"({"m":"btn","b":0,"d":true})"}});
  ASSERT_TRUE(session.pump_until([&] { return record_count(sink->batches()) >= 2; }, seconds(10)));

  // 50,000 moves of 4 KB each: 200 MB through a channel whose reader keeps up with only a part.
  std::string move = R"({"m":"move","x":100,"y":200,"pad":")";
  move += std::string(4000, 'p') + "\"}";
  const ProcessUse before = process_use();
  std::size_t peak = before.rss;
  session.browser->send({{"type", "flood"}, {"label", "input"}, {"text", move}, {"count", 50000}});
  ASSERT_TRUE(session.pump_until(
      [&] {
        peak = std::max(peak, process_use().rss);
        return !session.flooded.empty();
      },
      seconds(120)));
  // AddressSanitizer keeps freed memory in quarantine (256 MiB by default), so under it the
  // resident size tells nothing about what the agent holds on to.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak, before.rss + (64u << 20)) << "grew by " << ((peak - before.rss) >> 20) << " MiB";
#endif
  EXPECT_GT(record_count(sink->batches()), 2u) << "no move of the flood was injected";

  // Another flood, still under way when the agent hangs up.
  session.browser->send({{"type", "flood"}, {"label", "input"}, {"text", move}, {"count", 50000}});
  const std::size_t injected = record_count(sink->batches());
  ASSERT_TRUE(session.pump_until([&] { return record_count(sink->batches()) > injected + 100; },
                                 seconds(30)));
  run_until_done(session.io, close_peer(*session.peer));
  const auto up_to_close = sink->take_batches();
  ASSERT_TRUE(session.pump_until([&] { return reader_ended->load(); }, seconds(10)));
  const auto after_close = sink->take_batches();

  for (const auto& batch : after_close)
    for (const auto& record : batch)
      EXPECT_TRUE(is_release(record)) << "an event injected after close_peer returned";
  // Shift and the left button were each released exactly once, after everything else.
  std::size_t shift_up = 0, left_up = 0;
  for (const auto* batches : {&up_to_close, &after_close})
    for (const auto& batch : *batches)
      for (const auto& record : batch) {
        if (const auto* key = std::get_if<platform::KeyboardRecord>(&record))
          shift_up += (key->dwFlags & platform::KEYEVENTF_KEYUP) != 0;
        else if (std::get<platform::MouseRecord>(record).dwFlags & platform::MOUSEEVENTF_LEFTUP)
          ++left_up;
      }
  EXPECT_EQ(shift_up, 1u);
  EXPECT_EQ(left_up, 1u);
  session.peer.reset();
}

// A text message reaches the readers whole: a NUL byte inside it does not end it early.
TEST(WebrtcBrowser, ChatTextWithANulByteArrivesWhole) {
  if (auto why = BrowserPeer::unavailable(TESTS_DIR)) GTEST_SKIP() << *why;
  BrowserSession session;
  session.connect(Json::object(), {});
  if (HasFatalFailure()) return;
  // Cut at the NUL this would be {"s":"cut"}; whole it is over the readers' limit and skipped.
  std::string long_text = R"({"s":"cut"})";
  long_text += '\0';
  long_text += std::string(5000, ' ');
  session.browser->send({{"type", "chat"}, {"text", long_text}});
  session.browser->send({{"type", "chat"}, {"text", R"({"s":"whole"})"}});
  std::vector<std::string> received;
  ASSERT_TRUE(session.pump_until(
      [&] {
        for (auto& e : session.drain_events())
          if (auto* chat = std::get_if<ChatReceived>(&e)) received.push_back(chat->text);
        return !received.empty() && received.back() == "whole";
      },
      seconds(10)));
  EXPECT_EQ(received, std::vector<std::string>{"whole"});
}

}  // namespace
