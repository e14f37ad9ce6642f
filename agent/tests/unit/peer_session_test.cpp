#include "rtc/peer_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "signal/session_mac.hpp"
#include "support/webrtc_fakes.hpp"

namespace {

using namespace nvr;
using namespace nvr::rtc;
using nvr::test::FakeStack;
using nvr::test::run_until_done;
namespace asio = boost::asio;

constexpr const char* FINGERPRINT =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
    "67:89";

std::string sdp_with(const std::string& fingerprint_line) {
  return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + fingerprint_line +
         "\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n";
}

struct PeerSessionFixture : ::testing::Test {
  asio::io_context io;
  asio::thread_pool tasks{2};
  FakeStack stack;
  std::pair<signal::OutgoingSender, rt::Receiver<signal::ToServer>> outgoing =
      rt::unbounded_queue<signal::ToServer>();
  std::pair<rt::Sender<PeerEvent>, rt::Receiver<PeerEvent>> events =
      rt::unbounded_queue<PeerEvent>();
  SessionKeyPtr key = std::make_shared<SessionKey>(SessionKey{{1, 2, 3, 4, 5}});
  std::atomic<int> input_tasks{0};
  std::shared_ptr<SharedDisplayRect> input_rect;
  PeerSessionDeps deps;

  PeerSessionFixture() {
    stack.peer->read_back = sdp_with(std::string("a=fingerprint:sha-256 ") + FINGERPRINT);
    deps.capture = [](auto, auto, auto, auto, auto, auto) {};
    deps.input_task = [this](std::shared_ptr<DataChannel>, std::shared_ptr<SharedDisplayRect> rect,
                             std::shared_ptr<RequestedDisplay>) -> asio::awaitable<void> {
      input_rect = rect;
      ++input_tasks;
      co_return;
    };
    deps.primary_display = [] { return DisplayRect{0, 0, 1920, 1080}; };
  }
  ~PeerSessionFixture() override { tasks.join(); }

  // Ends the session's tasks the way a close does (stopped, then the channels end) and waits
  // for them.
  void finish(const Result<PeerSessionPtr>& session) {
    if (session.ok()) (*session)->stopped->store(true);
    for (auto& channel : stack.peer->channels)
      channel->end_events();
    tasks.join();
  }

  Result<PeerSessionPtr> start(std::vector<signal::IceServer> servers = {}) {
    return run_until_done(
        io, start_peer_session(stack, tasks.get_executor(), deps, "sess-1", std::move(servers), key,
                               outgoing.first, events.first));
  }

  std::vector<signal::to_server::Relay> relays() {
    std::vector<signal::to_server::Relay> out;
    while (auto m = outgoing.second.try_recv())
      out.push_back(std::get<signal::to_server::Relay>(*m));
    return out;
  }
};

TEST_F(PeerSessionFixture, BuildsInOrderAndRelaysTheReadBackOfferWithItsMac) {
  signal::IceServer turn{{"turn:127.0.0.1:3478"}, std::nullopt, std::nullopt};
  auto session = start({turn});
  ASSERT_TRUE(session.ok()) << session.error().describe();
  EXPECT_EQ(stack.peer->calls,
            (std::vector<std::string>{"add_video_track", "create_data_channel input",
                                      "create_data_channel chat", "create_offer",
                                      "set_local_offer offer sdp", "local_description"}));
  ASSERT_TRUE(stack.config);
  EXPECT_EQ(stack.config->ice_servers, std::vector<signal::IceServer>{turn});

  const auto sent = relays();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].session, "sess-1");
  const std::string mac =
      signal::session_mac_hex(*key, signal::AGENT_FINGERPRINT_LABEL, FINGERPRINT).value();
  EXPECT_EQ(mac.size(), 64u);
  signal::Json expected = {{"k", "offer"}, {"mac", mac}, {"sdp", *stack.peer->read_back}};
  EXPECT_EQ(sent[0].payload, expected);
  EXPECT_TRUE(sent[0].payload.dump().starts_with(R"({"k":"offer","mac":")"));

  // The session's chat channel is the stack's "chat" channel, once the peer is connected.
  stack.handler->on_connection_state_change(ConnectionState::Connected);
  EXPECT_TRUE(run_until_done(io, (*session)->chat_channel->send_text("x")).ok());
  EXPECT_EQ(stack.peer->channels.at(1)->sent(), std::vector<std::string>{"x"});
  EXPECT_FALSE((*session)->stopped->load());
  EXPECT_EQ((*session)->session_key, key);
  finish(session);
  EXPECT_EQ(input_tasks, 1);
  ASSERT_TRUE(input_rect);
  EXPECT_EQ(input_rect->load(), (DisplayRect{0, 0, 1920, 1080}));
}

TEST_F(PeerSessionFixture, FailuresQueueNoOfferAndStartNoTask) {
  struct Case {
    std::optional<std::string> fail_at;
    std::optional<std::string> read_back;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"create_data_channel chat", sdp_with("a=fingerprint:sha-256 AA"), "stack failure"},
      {"create_offer", sdp_with("a=fingerprint:sha-256 AA"), "stack failure"},
      {"set_local_offer", sdp_with("a=fingerprint:sha-256 AA"), "stack failure"},
      {std::nullopt, std::nullopt, "no local description"},
      {std::nullopt, sdp_with("a=fingerprint:sha-1 AA:BB"), "local sdp has no fingerprint"},
  };
  for (const Case& c : cases) {
    stack.peer = std::make_shared<nvr::test::FakeStackPeer>();
    stack.peer->fail_at = c.fail_at;
    stack.peer->read_back = c.read_back;
    auto session = start();
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().message(), c.error);
    EXPECT_TRUE(relays().empty());
    EXPECT_FALSE(stack.peer->closed) << "no close is requested";
  }
  tasks.join();
  EXPECT_EQ(input_tasks, 0);
}

TEST_F(PeerSessionFixture, ClosedOutgoingQueueStillStartsTheSession) {
  outgoing.second = {};
  auto session = start();
  ASSERT_TRUE(session.ok());
  finish(session);
  EXPECT_EQ(input_tasks, 1);
}

TEST_F(PeerSessionFixture, EachSessionGetsItsOwnRandomSsrc) {
  auto one = start();
  ASSERT_TRUE(one.ok());
  const auto first = stack.peer->track_config->ssrc;
  (*one)->stopped->store(true);
  for (auto& channel : stack.peer->channels)
    channel->end_events();
  stack.peer = std::make_shared<nvr::test::FakeStackPeer>();
  stack.peer->read_back = sdp_with(std::string("a=fingerprint:sha-256 ") + FINGERPRINT);
  auto two = start();
  ASSERT_TRUE(two.ok());
  EXPECT_NE(stack.peer->track_config->ssrc, first);
  finish(two);
}

TEST_F(PeerSessionFixture, ClosePeerSetsStoppedFirstAndDropsAFailedClose) {
  auto session = start();
  ASSERT_TRUE(session.ok());
  stack.peer->close_result = Error("already closed");
  run_until_done(io, close_peer(**session));
  EXPECT_TRUE((*session)->stopped->load());
  EXPECT_TRUE(stack.peer->closed);
  finish(session);
}

TEST_F(PeerSessionFixture, SendChatWritesOneCompactMessage) {
  auto session = start();
  ASSERT_TRUE(session.ok());
  stack.handler->on_connection_state_change(ConnectionState::Connected);
  run_until_done(io, send_chat(**session, "hi"));
  EXPECT_EQ(stack.peer->channels.at(1)->sent(), std::vector<std::string>{R"({"s":"hi"})"});
  finish(session);
}

TEST(StackIceServers, StunAndTurnInTheFormWebrtcbinTakes) {
  const std::vector<signal::IceServer> servers = {
      {{"stun:stun.example.org:19302", "stun:second.example.org"}, std::nullopt, std::nullopt},
      {{"turn:127.0.0.1:3478?transport=udp", "turns:relay.example.org"}, "us er@x", "p:w/d"},
      {{"turn:10.0.0.1"}, std::nullopt, std::nullopt},
      {{"http://nope"}, std::nullopt, std::nullopt},
  };
  const StackIceServers out = stack_ice_servers(servers);
  EXPECT_EQ(out.stun_server, "stun://stun.example.org:19302");
  EXPECT_EQ(out.turn_servers,
            (std::vector<std::string>{"turn://us%20er%40x:p%3Aw%2Fd@127.0.0.1:3478?transport=udp",
                                      "turns://us%20er%40x:p%3Aw%2Fd@relay.example.org:5349",
                                      "turn://:@10.0.0.1:3478"}));
  EXPECT_EQ(stack_ice_servers({}).stun_server, std::nullopt);
}

// Until the stack reports the connection up (which it does only for a peer with the vouched
// certificate) the peer may be anybody: nothing it sent is read and nothing is sent to it.
struct UnverifiedPeerFixture : PeerSessionFixture {
  void check(bool connects) {
    auto [read_tx, read_rx] = rt::unbounded_queue<DataChannelEvent>();
    auto read = std::make_shared<rt::Sender<DataChannelEvent>>(std::move(read_tx));
    deps.input_task = [read](std::shared_ptr<DataChannel> input, std::shared_ptr<SharedDisplayRect>,
                             std::shared_ptr<RequestedDisplay>) -> asio::awaitable<void> {
      read->push(co_await input->next_event());
    };
    auto session = start();
    ASSERT_TRUE(session.ok());
    stack.peer->channels.at(0)->feed(DataChannelMessage{R"({"m":"key"})", false});
    stack.peer->channels.at(1)->feed(DataChannelMessage{R"({"s":"from anybody"})", false});
    run_until_done(io, send_chat(**session, "not yet"));
    EXPECT_TRUE(stack.peer->channels.at(1)->sent().empty());

    if (connects) {
      stack.handler->on_connection_state_change(ConnectionState::Connected);
    } else {
      (*session)->stopped->store(true);
    }
    const std::optional<DataChannelEvent> first = run_until_done(io, read_rx.recv());
    ASSERT_TRUE(first);
    if (connects) {
      EXPECT_TRUE(std::holds_alternative<DataChannelMessage>(*first));
    } else {
      EXPECT_TRUE(std::holds_alternative<DataChannelEnd>(*first));
    }
    finish(session);
    if (!connects) {
      while (auto e = events.second.try_recv())
        EXPECT_FALSE(std::holds_alternative<ChatReceived>(*e)) << "chat read before connected";
    }
  }
};

TEST_F(UnverifiedPeerFixture, NothingIsReadOrSentWhenTheSessionEndsUnconnected) {
  check(false);
}

TEST_F(UnverifiedPeerFixture, WhatWaitedIsReadOnceConnected) {
  check(true);
}

// Once the session has stopped, what the controller sent and is still queued is not acted on:
// the reader sees the end at once.
TEST_F(PeerSessionFixture, QueuedInputIsDroppedOnceTheSessionStops) {
  auto [read_tx, read_rx] = rt::unbounded_queue<DataChannelEvent>();
  auto read = std::make_shared<rt::Sender<DataChannelEvent>>(std::move(read_tx));
  auto go = std::make_shared<std::atomic<bool>>(false);
  deps.input_task = [read, go](std::shared_ptr<DataChannel> input,
                               std::shared_ptr<SharedDisplayRect>,
                               std::shared_ptr<RequestedDisplay>) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!go->load()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    read->push(co_await input->next_event());
  };
  auto session = start();
  ASSERT_TRUE(session.ok());
  stack.handler->on_connection_state_change(ConnectionState::Connected);
  stack.peer->channels.at(0)->feed(DataChannelMessage{R"({"m":"key"})", false});
  (*session)->stopped->store(true);
  go->store(true);
  const std::optional<DataChannelEvent> first = run_until_done(io, read_rx.recv());
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<DataChannelEnd>(*first));
  finish(session);
}

}  // namespace

namespace {

bool failing_hmac(std::span<const std::uint8_t>, std::string_view, nvr::signal::MacTag&) {
  return false;
}

TEST_F(PeerSessionFixture, OfferWhoseMacCannotBeComputedIsNeverRelayed) {
  deps.hmac = failing_hmac;
  auto session = start();
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message(), "offer mac failed");
  EXPECT_TRUE(relays().empty());
  EXPECT_EQ(input_tasks.load(), 0);
}

}  // namespace
