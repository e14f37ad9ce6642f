// One signalling session against a real TLS WebSocket server on loopback, with a certificate
// authority made for the test and trusted beside the built-in list.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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
    services_ = {std::make_shared<test::FakePeerStarter>(), [] { return false; },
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

}  // namespace
