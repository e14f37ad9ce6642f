// The supervisor against a loopback signalling server whose controller the test plays: register,
// show the access number, answer the challenge with the password proof, consent, go live, and
// reconnect with the same password after the server drops the connection.
#include "signal/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "signal/password_proof.hpp"
#include "signal/session.hpp"
#include "signal/session_control.hpp"
#include "signal/session_mac.hpp"
#include "support/fake_peer.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace nvr;
using namespace nvr::signal;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls `ready` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() : ui_queue(rt::unbounded_queue<ui::UiEvent>()) {
    ui = std::make_shared<ui::UiShared>(ui_queue.first, "connecting");
  }
  ~Supervisor() override {
    io.stop();
    if (thread.joinable()) thread.join();
    blocking.join();
    unsetenv("NVR_SERVER");
  }

  void start(std::uint16_t port, std::function<Result<DeviceKey>()> load_key,
             std::string trust_pem) {
    setenv("NVR_SERVER", ("wss://localhost:" + std::to_string(port) + "/ws").c_str(), 1);
    SupervisorSettings settings;
    settings.backoff_initial = 10ms;
    settings.backoff_max = 40ms;
    settings.session.extra_trust_pem = std::move(trust_pem);
    settings.session.write_timeout = write_timeout;
    SupervisorServices services{std::move(load_key), peers,
                                [](ui::ConsentAnswer answer) {
                                  answer(true);
                                  return std::unique_ptr<ui::ConsentPromptHandle>();
                                },
                                blocking.get_executor()};
    asio::co_spawn(io,
                   run_supervisor(std::move(services), settings, ui, std::move(ui_queue.second)),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
    thread = std::thread([this] { io.run(); });
  }

  static Result<DeviceKey> fixed_key() {
    std::array<std::uint8_t, DeviceKey::SEED_LEN> seed{};
    seed.fill(9);
    return DeviceKey(seed);
  }

  std::pair<rt::Sender<ui::UiEvent>, rt::Receiver<ui::UiEvent>> ui_queue;
  std::shared_ptr<ui::UiShared> ui;
  std::shared_ptr<test::FakePeerStarter> peers = std::make_shared<test::FakePeerStarter>();
  asio::thread_pool blocking{2};
  std::chrono::steady_clock::duration write_timeout = WRITE_TIMEOUT;
  asio::io_context io;
  std::thread thread;
};

Json frame_json(const std::optional<std::string>& frame) {
  return frame ? Json::parse(*frame) : Json();
}

TEST_F(Supervisor, RegistersProvesConsentsGoesLiveAndReconnectsWithTheSamePassword) {
  test::TestCa ca("Test Root");
  test::TlsWebSocketServer server(ca.issue("localhost"));
  start(server.port(), fixed_key, ca.certificate_pem());

  auto first = server.accept();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(frame_json(first->next_frame())["t"], "agent_hello");
  EXPECT_EQ(frame_json(first->next_frame())["t"], "ping");

  first->send_text(R"({"t":"registered","code":"123456789"})");
  ASSERT_TRUE(eventually([&] { return ui->snapshot().access_number == "123 456 789"; }));
  EXPECT_EQ(ui->snapshot().status, STATUS_WAITING);
  const std::string password = ui->snapshot().password;
  ASSERT_EQ(password.size(), 8u);

  // The controller: ask for a session, then prove the password over the agent's nonce.
  first->send_text(R"({"t":"incoming","session":"ctrl-session-1"})");
  auto challenge = frame_json(first->next_frame());
  ASSERT_EQ(challenge["t"], "relay");
  ASSERT_EQ(challenge["payload"]["k"], "challenge");
  const std::string nonce = challenge["payload"]["nonce"];
  const auto key = derive_session_key(password, "123456789");
  Json proof = {{"k", "proof"}, {"mac", session_mac_hex(key, PROOF_LABEL, nonce).value()}};
  Json relay = {{"t", "relay"}, {"session", "ctrl-session-1"}, {"payload", proof}};
  first->send_text(relay.dump());
  EXPECT_EQ(first->next_frame(), R"({"t":"auth_result","session":"ctrl-session-1","ok":true})");
  EXPECT_EQ(first->next_frame(), R"({"t":"consent","session":"ctrl-session-1","accepted":true})");

  first->send_text(R"({"t":"accepted","session":"ctrl-session-1","ice":[]})");
  ASSERT_TRUE(eventually([&] { return ui->snapshot().live; }));

  // The server goes away: the live flag drops, and the next connection keeps the password.
  first->close();
  auto second = server.accept();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(frame_json(second->next_frame())["t"], "agent_hello");
  EXPECT_FALSE(ui->snapshot().live);
  EXPECT_EQ(ui->snapshot().status, STATUS_RECONNECTING);
  EXPECT_EQ(ui->snapshot().password, password);
  EXPECT_EQ(ui->snapshot().access_number, "123 456 789");
  // The live peer was closed by the teardown (no hangup can reach the server any more).
  ASSERT_EQ(peers->starts.size(), 1u);
  EXPECT_EQ(peers->starts[0].connection->closes, 1);

  // A window request sent between sessions waits for the next one; this one renews the password.
  second->close();
  ui_queue.first.push(ui::ChangePasswordRequest{});
  auto third = server.accept();
  ASSERT_NE(third, nullptr);
  ASSERT_TRUE(eventually([&] { return ui->snapshot().password != password; }));
}

TEST_F(Supervisor, DeviceKeyFailureShowsItsStatusAndNeverConnects) {
  test::TestCa ca("Test Root");
  test::TlsWebSocketServer server(ca.issue("localhost"));
  start(
      server.port(), [] { return Result<DeviceKey>(Error("CryptUnprotectData")); },
      ca.certificate_pem());
  ASSERT_TRUE(eventually([&] { return ui->snapshot().status == STATUS_KEY_UNAVAILABLE; }));
  EXPECT_EQ(server.accept(300ms), nullptr);
  EXPECT_TRUE(ui->snapshot().password.empty());
  // The window's requests go nowhere.
  EXPECT_FALSE(ui_queue.first.push(ui::ChangePasswordRequest{}));
}

TEST_F(Supervisor, ReadErrorsEndTheConnectionAndItReconnects) {
  test::TestCa ca("Test Root");
  test::TlsWebSocketServer server(ca.issue("localhost"));
  start(server.port(), fixed_key, ca.certificate_pem());
  const std::string bad_frames[] = {
      "{\"t\":\"registered\",\"code\":\"\xff\"}",
      R"({"t":"pong","x":")" + std::string(MAX_SERVER_MESSAGE, 'a') + R"("})",
  };
  for (const auto& bad : bad_frames) {
    auto connection = server.accept();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(frame_json(connection->next_frame())["t"], "agent_hello");
    connection->send_text(bad);
    EXPECT_TRUE(connection->wait_closed(60s)) << bad.size();
  }
  auto again = server.accept(60s);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(frame_json(again->next_frame())["t"], "agent_hello");
}

TEST_F(Supervisor, AServerThatStopsReadingIsLeftAndItReconnects) {
  test::TestCa ca("Test Root");
  test::TlsWebSocketServer server(ca.issue("localhost"), test::ServerReading::Never);
  write_timeout = 1s;
  start(server.port(), fixed_key, ca.certificate_pem());
  auto first = server.accept();
  ASSERT_NE(first, nullptr);
  first->send_text_repeated(R"({"t":"challenge","nonce":"AAAA"})", 2'000'000);
  EXPECT_NE(server.accept(120s), nullptr);
}

}  // namespace
