#include "rtc/peer_handler.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "log/log.hpp"

namespace {

using namespace nvr;
using namespace nvr::rtc;

class LineSink : public log::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

constexpr PeerId PEER_ID = 0x5eed;

struct PeerHandlerFixture : ::testing::Test {
  std::pair<signal::OutgoingSender, rt::Receiver<signal::ToServer>> outgoing =
      rt::unbounded_queue<signal::ToServer>();
  std::pair<rt::Sender<PeerEvent>, rt::Receiver<PeerEvent>> events =
      rt::unbounded_queue<PeerEvent>();
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();

  PeerHandlerFixture() { log::install(sink); }
  ~PeerHandlerFixture() override { log::install(nullptr); }

  PeerHandler handler(std::string session) {
    return PeerHandler(std::move(session), PEER_ID, outgoing.first, events.first, connected);
  }

  std::vector<std::string> closed_sessions() {
    std::vector<std::string> out;
    while (auto event = events.second.try_recv()) {
      const auto& closed = std::get<PeerClosed>(*event);
      EXPECT_EQ(closed.peer, PEER_ID) << "the connection that closed";
      out.push_back(closed.session);
    }
    return out;
  }
};

TEST_F(PeerHandlerFixture, CandidatesBecomeIceRelaysWithNullsAndUrlOnlyWhenKnown) {
  auto h = handler("session-1");
  h.on_ice_candidate(
      {"candidate:1 1 UDP 2015363327 10.0.0.2 40000 typ host", "0", 0, "uf", std::nullopt});
  h.on_ice_candidate({"candidate:2 1 UDP 1 10.0.0.9 3478 typ relay", std::nullopt, std::nullopt,
                      std::nullopt, "turn:127.0.0.1:3478"});
  std::vector<std::string> payloads;
  while (auto message = outgoing.second.try_recv()) {
    auto& relay = std::get<signal::to_server::Relay>(*message);
    EXPECT_EQ(relay.session, "session-1");
    payloads.push_back(relay.payload.dump());
  }
  EXPECT_EQ(payloads,
            (std::vector<std::string>{
                R"({"c":{"candidate":"candidate:1 1 UDP 2015363327 10.0.0.2 40000 typ host",)"
                R"("sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"uf"},"k":"ice"})",
                R"({"c":{"candidate":"candidate:2 1 UDP 1 10.0.0.9 3478 typ relay",)"
                R"("sdpMLineIndex":null,"sdpMid":null,"url":"turn:127.0.0.1:3478",)"
                R"("usernameFragment":null},"k":"ice"})"}));
}

TEST_F(PeerHandlerFixture, ClosedOutgoingQueueDropsCandidates) {
  outgoing.second = {};
  auto h = handler("s");
  h.on_ice_candidate({"candidate:1 1 UDP 1 10.0.0.2 1 typ host", "0", 0, "uf", std::nullopt});
}

TEST_F(PeerHandlerFixture, OnePeerClosedAcrossEveryClosingState) {
  auto h = handler("abcdefghijk");
  for (auto state :
       {ConnectionState::Connecting, ConnectionState::Connected, ConnectionState::Disconnected,
        ConnectionState::Failed, ConnectionState::Closed, ConnectionState::Connected})
    h.on_connection_state_change(state);
  EXPECT_TRUE(connected->load());
  EXPECT_EQ(closed_sessions(), (std::vector<std::string>{"abcdefghijk"}));
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u) << "connected twice: two lines";
  EXPECT_NE(lines[0].find("nvr_agent::rtc: peer connected session=\"abcdefgh\"\n"),
            std::string::npos)
      << lines[0];
}

TEST_F(PeerHandlerFixture, FailureWithoutConnectingReportsOnceAndLogsNothing) {
  auto h = handler("short");
  h.on_connection_state_change(ConnectionState::New);
  h.on_connection_state_change(ConnectionState::Failed);
  h.on_connection_state_change(ConnectionState::Closed);
  EXPECT_FALSE(connected->load());
  EXPECT_EQ(closed_sessions(), (std::vector<std::string>{"short"}));
  EXPECT_TRUE(sink->lines().empty());
}

TEST_F(PeerHandlerFixture, ClosingStatesFromManyThreadsStillReportOnce) {
  auto h = handler("s");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&h] { h.on_connection_state_change(ConnectionState::Disconnected); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(closed_sessions().size(), 1u);
}

TEST(LogSessionId, ShowsAtMostEightBytes) {
  EXPECT_EQ(log_session_id("abcdefghijk"), "abcdefgh");
  EXPECT_EQ(log_session_id("abcde"), "abcde");
}

}  // namespace
