// One signalling session against a real TLS WebSocket server on loopback, with a certificate
// authority made for the test and trusted beside the built-in list.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "signal/base64.hpp"
#include "signal/protocol.hpp"
#include "signal/session.hpp"
#include "support/fake_peer.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace nvr;
using namespace nvr::signal;
namespace asio = boost::asio;
using namespace std::chrono_literals;

DeviceKey test_key() {
  std::array<std::uint8_t, DeviceKey::SEED_LEN> seed{};
  seed.fill(42);
  return DeviceKey(seed);
}

// Runs one run_session on its own thread and keeps what it borrows alive.
class AgentSession {
 public:
  AgentSession(std::uint16_t port, SessionSettings settings, std::string host = "localhost")
      : settings_(std::move(settings)), ui_queue_(rt::unbounded_queue<ui::UiEvent>()) {
    setenv("NVR_SERVER", ("wss://" + host + ":" + std::to_string(port) + "/ws").c_str(), 1);
    ui = std::make_shared<ui::UiShared>(ui_queue_.first, "connecting");
    services_ = {std::make_shared<test::FakePeerStarter>(),
                 [](ui::ConsentAnswer answer) {
                   answer(false);
                   return std::unique_ptr<ui::ConsentPromptHandle>();
                 },
                 blocking_.get_executor()};
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          done_.set_value(
              co_await run_session(ui, key_, password, ui_queue_.second, services_, settings_));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AgentSession() {
    io_.stop();
    thread_.join();
    // A session stopped mid-loop leaves its select loop's waker, a timer of io_, on the UI queue;
    // it must go while io_ is still there.
    ui_queue_.second.set_on_ready(nullptr);
    blocking_.join();
    unsetenv("NVR_SERVER");
  }

  std::optional<Error> result(std::chrono::milliseconds timeout = 10s) {
    if (future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

  const DeviceKey& key() const { return key_; }

  std::shared_ptr<ui::UiShared> ui;
  std::string password = "Pw3rdXyz";

 private:
  SessionSettings settings_;
  DeviceKey key_ = test_key();
  std::pair<rt::Sender<ui::UiEvent>, rt::Receiver<ui::UiEvent>> ui_queue_;
  SessionServices services_;
  asio::thread_pool blocking_{1};
  std::promise<Error> done_;
  std::future<Error> future_ = done_.get_future();
  asio::io_context io_;
  std::thread thread_;
};

SessionSettings trusting(const test::TestCa& ca) {
  SessionSettings settings;
  settings.connect_timeout = 10s;
  settings.ping_interval = 1h;
  settings.extra_trust_pem = ca.certificate_pem();
  return settings;
}

std::string header_name(const std::string& header) {
  return header.substr(0, header.find(':'));
}

TEST(SignalSession, HelloFirstThenPingMalformedFramesChangeNothingAndCloseEndsIt) {
  test::TestCa ca("Test Root");
  test::TlsWebSocketServer server(ca.issue("localhost"));
  AgentSession agent(server.port(), trusting(ca));
  auto connection = server.accept();
  ASSERT_NE(connection, nullptr);

  std::set<std::string> names;
  for (const auto& header : connection->request_headers())
    names.insert(header_name(header));
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                          "Sec-WebSocket-Version"}));
  EXPECT_EQ(connection->request_headers().front(),
            "Host: localhost:" + std::to_string(server.port()));

  EXPECT_EQ(connection->next_frame(), R"({"t":"agent_hello","device_key":")" +
                                          base64_encode(agent.key().public_key()) +
                                          R"(","version":"0.1.0"})");
  EXPECT_EQ(connection->next_frame(), R"({"t":"ping"})");

  connection->send_text(R"({"t":"registered","code":"555666777"})");
  connection->send_text(R"({"t":"registered","code":1})");
  connection->send_text("not json");
  connection->send_text(R"({"t":"registered","code":"1"}x)");
  connection->send_binary(R"({"t":"registered","code":"999"})");
  connection->send_text(R"({"t":"challenge","nonce":"AAAA"})");
  auto auth = connection->next_frame();
  ASSERT_TRUE(auth.has_value());
  EXPECT_TRUE(auth->starts_with(R"({"t":"agent_auth","signature":")"));
  EXPECT_EQ(agent.ui->snapshot().access_number, "555 666 777");

  connection->close();
  auto result = agent.result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->chain(), (std::vector<std::string>{"server closed"}));
  EXPECT_TRUE(connection->wait_closed());
}

TEST(SignalSession, PingsKeepToTheirSchedule) {
  test::TestCa ca("Test Root");
  test::TlsWebSocketServer server(ca.issue("localhost"));
  auto settings = trusting(ca);
  settings.ping_interval = 20ms;
  AgentSession agent(server.port(), settings);
  auto connection = server.accept();
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->next_frame()->starts_with(R"({"t":"agent_hello")"));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(connection->next_frame(), R"({"t":"ping"})");
}

TEST(SignalSession, ServerThatNeverAnswersGivesConnectTimeout) {
  test::SilentServer silent;
  SessionSettings settings;
  settings.connect_timeout = 300ms;
  AgentSession agent(silent.port(), settings, "127.0.0.1");
  auto result = agent.result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->chain(), (std::vector<std::string>{"connect timeout"}));
}

TEST(SignalSession, CertificatesThatDoNotCheckOutGiveConnect) {
  test::TestCa trusted("Trusted Root");
  test::TestCa stranger("Stranger Root");
  const struct {
    const char* name;
    test::PemPair identity;
  } cases[] = {
      {"another host", trusted.issue("other.example")},
      {"an untrusted authority", stranger.issue("localhost")},
  };
  for (const auto& c : cases) {
    test::TlsWebSocketServer server(c.identity);
    AgentSession agent(server.port(), trusting(trusted));
    auto result = agent.result();
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(result->message(), "connect") << c.name;
    ASSERT_EQ(result->chain().size(), 2u) << c.name;
    EXPECT_NE(result->chain()[1].find("certificate verify failed"), std::string::npos) << c.name;
  }
}

TEST(SignalSession, RefusedAndMalformedAddressesGiveConnect) {
  // Nothing listens on the port of a server that is gone.
  std::uint16_t port = 0;
  {
    test::SilentServer gone;
    port = gone.port();
  }
  AgentSession refused(port, SessionSettings{}, "127.0.0.1");
  auto result = refused.result();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->message(), "connect");

  setenv("NVR_SERVER", "wss://", 1);
  asio::io_context io;
  std::optional<Result<std::shared_ptr<Connection>>> connected;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        connected.emplace(co_await connect_websocket(io.get_executor(), server_url(), 1s, ""));
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(connected.has_value());
  ASSERT_FALSE(connected->ok());
  EXPECT_EQ(connected->error().message(), "connect");
  unsetenv("NVR_SERVER");
}

TEST(SignalSession, EveryMessageGoesOutAsOneFrameWhateverItsSize) {
  test::TestCa ca("Test Root");
  test::TlsWebSocketServer server(ca.issue("localhost"), test::ServerReading::RawFrames);
  AgentSession agent(server.port(), trusting(ca));
  auto connection = server.accept();
  ASSERT_NE(connection, nullptr);
  auto hello = connection->next_frame();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(static_cast<unsigned char>((*hello)[0]), 0x81u);  // FIN and text
  // The challenge relay for a session named with 8000 bytes is as large as a real offer relay.
  const std::string session(8000, 's');
  connection->send_text(R"({"t":"incoming","session":")" + session + R"("})");
  for (;;) {
    auto frame = connection->next_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(static_cast<unsigned char>((*frame)[0]), 0x81u);
    if (frame->find(R"("t":"relay")") == std::string::npos) continue;
    EXPECT_GT(frame->size(), session.size());
    EXPECT_NE(frame->find(session + "\""), std::string::npos);
    EXPECT_EQ(frame->back(), '}');
    break;
  }
}

TEST(SignalSession, ReadErrorsEndTheSessionAsServerClosed) {
  const std::string not_utf8 = "{\"t\":\"registered\",\"code\":\"\xff\"}";
  const std::string too_long =
      R"({"t":"pong","x":")" + std::string(MAX_SERVER_MESSAGE, 'a') + R"("})";
  for (const auto& bad : {not_utf8, too_long}) {
    test::TestCa ca("Test Root");
    test::TlsWebSocketServer server(ca.issue("localhost"));
    AgentSession agent(server.port(), trusting(ca));
    auto connection = server.accept();
    ASSERT_NE(connection, nullptr);
    connection->send_text(bad);
    auto result = agent.result(60s);
    ASSERT_TRUE(result.has_value()) << bad.size();
    EXPECT_EQ(result->chain(), (std::vector<std::string>{"server closed"})) << bad.size();
  }
}

TEST(SignalSession, AMessageOfTheFullSizeLimitIsRead) {
  test::TestCa ca("Test Root");
  test::TlsWebSocketServer server(ca.issue("localhost"));
  AgentSession agent(server.port(), trusting(ca));
  auto connection = server.accept();
  ASSERT_NE(connection, nullptr);
  std::string frame = R"({"t":"registered","code":"555666777","x":")";
  frame += std::string(MAX_SERVER_MESSAGE - frame.size() - 2, 'a') + "\"}";
  ASSERT_EQ(frame.size(), MAX_SERVER_MESSAGE);
  connection->send_text(frame);
  connection->send_text(R"({"t":"challenge","nonce":"AAAA"})");
  for (;;) {
    auto sent = connection->next_frame(30s);
    ASSERT_TRUE(sent.has_value());
    if (sent->starts_with(R"({"t":"agent_auth")")) break;
  }
  EXPECT_EQ(agent.ui->snapshot().access_number, "555 666 777");
  EXPECT_FALSE(agent.result(0s).has_value());
}

TEST(SignalSession, AServerThatStopsReadingEndsTheSession) {
  test::TestCa ca("Test Root");
  test::TlsWebSocketServer server(ca.issue("localhost"), test::ServerReading::Never);
  auto settings = trusting(ca);
  settings.write_timeout = 1s;
  AgentSession agent(server.port(), settings);
  auto connection = server.accept();
  ASSERT_NE(connection, nullptr);
  // Every challenge is answered, so the agent's answers pile up in front of a server that reads
  // nothing; a write then stays stuck past the limit.
  connection->send_text_repeated(R"({"t":"challenge","nonce":"AAAA"})", 2'000'000);
  auto result = agent.result(120s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->chain(), (std::vector<std::string>{"server closed"}));
  // The agent stopped taking challenges long before the server ran out of them.
  EXPECT_LT(connection->messages_sent(), 2'000'000u);
}

TEST(SignalSession, ANameLookupThatNeverAnswersEndsInConnectTimeout) {
  // The lookup blocks until the test is over, as a name server that never answers makes it.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  SessionSettings settings;
  settings.connect_timeout = 300ms;
  settings.lookup = [released](const std::string&, const std::string&) {
    released.wait();
    return HostAddresses{make_error_code(boost::system::errc::timed_out), {}};
  };
  AgentSession agent(443, settings, "unanswered.example");
  auto result = agent.result(30s);
  release->set_value();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->chain(), (std::vector<std::string>{"connect timeout"}));
}

TEST(SignalSession, TheDefaultLookupFindsLoopback) {
  test::TestCa ca("Test Root");
  test::TlsWebSocketServer server(ca.issue("localhost"));
  AgentSession agent(server.port(), trusting(ca), "localhost");
  EXPECT_NE(server.accept(), nullptr);
}

// The reader takes a frame off the connection only when the loop has taken the one before; the
// rest stays with the server, and afterwards every frame comes, in order.
TEST(SignalReader, HoldsAtMostOneFrameTheLoopHasNotTaken) {
  test::TestCa ca("Test Root");
  test::TlsWebSocketServer server(ca.issue("localhost"));
  const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/ws";
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto [frames_tx, frames_rx] = rt::bounded_queue<ServerFrame>(FRAMES_WAITING);
  const rt::Waker resume(strand);
  asio::co_spawn(
      strand,
      [&, tx = std::move(frames_tx)]() mutable -> asio::awaitable<void> {
        auto connected = co_await connect_websocket(strand, url, 10s, ca.certificate_pem());
        if (!connected) co_return;
        set_message_limits(**connected);
        co_await run_reader(
            *connected, std::move(tx), [] { return true; }, resume);
      },
      asio::detached);
  std::thread thread([&] { io.run(); });

  auto connection = server.accept();
  ASSERT_NE(connection, nullptr);
  constexpr std::size_t big = 200;
  const std::string filler = R"({"x":")" + std::string(512 * 1024, 'a') + R"("})";
  connection->send_text_repeated(filler, big);
  for (int i = 0; i < 3; ++i)
    connection->send_text("last " + std::to_string(i));

  // Wait until the server can get nothing more out: the connection is full.
  std::size_t sent = 0;
  for (auto quiet_since = std::chrono::steady_clock::now();;) {
    const std::size_t now_sent = connection->messages_sent();
    if (now_sent != sent) {
      sent = now_sent;
      quiet_since = std::chrono::steady_clock::now();
    }
    if (sent == big + 3 || std::chrono::steady_clock::now() - quiet_since > 1s) break;
    std::this_thread::yield();
  }
  EXPECT_LT(sent, big / 2) << "the reader went on reading while its frame was not taken";

  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (std::size_t taken = 0; taken < big + 3;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << taken << " frames came";
    auto frame = frames_rx.try_recv();
    if (!frame) {
      resume.notify();
      std::this_thread::yield();
      continue;
    }
    ASSERT_TRUE(frame->has_value());
    ++taken;
    resume.notify();
    if (taken > big)
      got.push_back(**frame);
    else
      EXPECT_EQ(**frame, filler);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"last 0", "last 1", "last 2"}));
  io.stop();
  thread.join();
}

}  // namespace
