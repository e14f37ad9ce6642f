#include "rtc/media_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/webrtc_fakes.hpp"

namespace {

using namespace nvr;
using namespace nvr::rtc;
using nvr::test::FakeDataChannel;
using nvr::test::FakeVideoTrack;
using nvr::test::run_until_done;
namespace asio = boost::asio;

std::shared_ptr<std::atomic<bool>> flag(bool value) {
  return std::make_shared<std::atomic<bool>>(value);
}

// ---- screens announcements ----

TEST(ScreensMessage, CompactWithMembersInByteOrder) {
  EXPECT_EQ(screens_message({2, 1}), R"({"cur":1,"m":"screens","n":2})");
  EXPECT_EQ(screens_message({1, 0}), R"({"cur":0,"m":"screens","n":1})");
}

TEST(AnnounceScreens, SendsEachUpdateInOrderAndEndsWhenTheQueueCloses) {
  asio::io_context io;
  auto channel = std::make_shared<FakeDataChannel>();
  auto [tx, rx] = rt::unbounded_queue<ScreensUpdate>();
  tx.push({2, 1});
  tx.push({3, 0});
  tx = {};
  run_until_done(io, announce_screens(std::move(rx), flag(false), channel));
  EXPECT_EQ(channel->sent(), (std::vector<std::string>{R"({"cur":1,"m":"screens","n":2})",
                                                       R"({"cur":0,"m":"screens","n":3})"}));
}

TEST(AnnounceScreens, RefusedMessageIsTriedFortyTimesThenTheNextIsAnnounced) {
  asio::io_context io;
  auto channel = std::make_shared<FakeDataChannel>();
  channel->refuse = [](int attempt) { return attempt <= SCREENS_SEND_ATTEMPTS; };
  auto [tx, rx] = rt::unbounded_queue<ScreensUpdate>();
  tx.push({2, 0});
  tx.push({2, 1});
  tx = {};
  const auto delay = std::chrono::milliseconds(1);
  const auto start = std::chrono::steady_clock::now();
  run_until_done(io, announce_screens(std::move(rx), flag(false), channel, delay));
  const auto sent = channel->sent();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(SCREENS_SEND_ATTEMPTS + 1));
  for (int i = 0; i < SCREENS_SEND_ATTEMPTS; ++i)
    EXPECT_EQ(sent[i], screens_message({2, 0}));
  EXPECT_EQ(sent.back(), screens_message({2, 1}));
  // Every failure, the fortieth too, is followed by the delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, SCREENS_SEND_ATTEMPTS * delay);
}

TEST(AnnounceScreens, StoppedWhileRetryingDropsTheMessageAndLaterOnes) {
  asio::io_context io;
  auto channel = std::make_shared<FakeDataChannel>();
  auto stopped = flag(false);
  channel->refuse = [stopped](int attempt) {
    if (attempt == 3) stopped->store(true);
    return true;
  };
  auto [tx, rx] = rt::unbounded_queue<ScreensUpdate>();
  tx.push({2, 0});
  tx.push({2, 1});
  tx = {};
  run_until_done(io,
                 announce_screens(std::move(rx), stopped, channel, std::chrono::milliseconds(1)));
  EXPECT_EQ(channel->sent().size(), 3u);
}

// ---- chat ----

std::string chat_of_size(std::size_t total) {
  const std::string head = R"({"s":")", tail = R"("})";
  return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST(ParseChatMessage, AcceptsAndRejectsByTheRules) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {R"({"s":"hi"})", "hi"},
      {R"({"s":""})", ""},
      {R"({"x":1,"s":"hi","y":[true]})", "hi"},
      {" {\"s\":\"hi\"} \t\r\n", "hi"},
      {R"({"s":"hi"}x)", std::nullopt},
      {R"({"s":"hi"}{})", std::nullopt},
      {R"({"s":1})", std::nullopt},
      {R"({"s":["hi"]})", std::nullopt},
      {R"({"s":null})", std::nullopt},
      {R"({"t":"hi"})", std::nullopt},
      {R"(["hi"])", std::nullopt},
      {R"("hi")", std::nullopt},
      {R"({"s":"a","s":"b"})", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
      {chat_of_size(MAX_DC_MESSAGE), std::string(MAX_DC_MESSAGE - 8, 'a').substr(0, 500)},
      {chat_of_size(MAX_DC_MESSAGE + 1), std::nullopt},
      {R"({"s":")" + repeat("가", 600) + R"("})", repeat("가", 500)},
      {R"({"s":")" + repeat("a", 499) + "😀x" + R"("})", repeat("a", 499) + "😀"},
      {std::string("{\"s\":\"hi\"}\0]]]", 14), std::nullopt},
      {std::string("{\"s\":\"hi\"}\0", 11), std::nullopt},
      {std::string("{\"s\":\"h\0i\"}", 11), std::nullopt},
      {R"({"s":"hi","x":[1e400,-1e999]})", "hi"},
      // An ignored member may nest as deep as the size limit lets it.
      {R"({"s":"hi","x":)" + std::string(300, '[') + std::string(300, ']') + "}", "hi"},
      {R"({"s":)" + std::string(300, '[') + std::string(300, ']') + "}", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_chat_message(c.bytes), c.text) << c.bytes.substr(0, 60);
  }
}

TEST(ChatMessage, WritesTheTextCompactly) {
  EXPECT_EQ(chat_message("hi"), R"({"s":"hi"})");
  EXPECT_EQ(chat_message("a\"b\n안녕"), "{\"s\":\"a\\\"b\\n안녕\"}");
}

TEST(RunChatReader, ForwardsTextAndBinaryMessagesSkipsBadOnesEndsAtClose) {
  asio::io_context io;
  auto channel = std::make_shared<FakeDataChannel>();
  auto [tx, rx] = rt::unbounded_queue<PeerEvent>();
  channel->feed(DataChannelMessage{R"({"s":"one"})", false});
  channel->feed(DataChannelMessage{"not json", false});
  channel->feed(DataChannelMessage{R"({"s":"two"})", true});
  channel->feed(DataChannelClose{});
  channel->feed(DataChannelMessage{R"({"s":"after close"})", false});
  run_until_done(io, run_chat_reader(channel, tx));
  std::vector<std::string> texts;
  while (auto event = rx.try_recv())
    texts.push_back(std::get<ChatReceived>(*event).text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
}

TEST(RunChatReader, EndsAtTheEndOfEventsAndSurvivesAClosedEventQueue) {
  asio::io_context io;
  auto channel = std::make_shared<FakeDataChannel>();
  auto [tx, rx] = rt::unbounded_queue<PeerEvent>();
  rx = {};
  channel->feed(DataChannelMessage{R"({"s":"dropped"})", false});
  channel->end_events();
  run_until_done(io, run_chat_reader(channel, tx));
}

// ---- video sender ----

struct VideoSenderFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<FakeVideoTrack> track = std::make_shared<FakeVideoTrack>();
  std::shared_ptr<std::atomic<bool>> connected = flag(false);
  std::shared_ptr<std::atomic<bool>> stopped = flag(false);
  rt::Receiver<ScreensUpdate> screens;
  std::atomic<int> launches{0};

  VideoSenderContext context() {
    auto [tx, rx] = rt::unbounded_queue<ScreensUpdate>();
    screens = std::move(rx);
    return {track,
            connected,
            stopped,
            track,
            std::make_shared<SharedDisplayRect>(DisplayRect{0, 0, 640, 480}),
            std::make_shared<RequestedDisplay>(0),
            std::move(tx)};
  }

  // A capture thread that sends `frames` frames (or until the queue closes) and records how its
  // last send went.
  CaptureLauncher launcher(int frames, std::shared_ptr<std::atomic<int>> last_send = nullptr) {
    return [this, frames, last_send](rt::Sender<EncodedFrame> out, auto, auto, auto,
                                     rt::Sender<ScreensUpdate>, auto) {
      ++launches;
      for (int i = 0; i < frames; ++i) {
        auto result = rt::TrySend::Full;
        while (result == rt::TrySend::Full) {
          result = out.try_send(EncodedFrame{{0, 0, 0, 1, static_cast<std::uint8_t>(i)}});
          if (result == rt::TrySend::Full) std::this_thread::yield();
        }
        if (last_send) last_send->store(static_cast<int>(result));
        if (result == rt::TrySend::Closed) return;
      }
    };
  }
};

TEST_F(VideoSenderFixture, StoppedBeforeConnectedEndsWithoutCaptureAndClosesScreenUpdates) {
  stopped->store(true);
  run_until_done(io, run_video_sender(context(), launcher(1)));
  EXPECT_EQ(launches, 0);
  EXPECT_TRUE(screens.closed());
}

TEST_F(VideoSenderFixture, ConnectedWinsOverStoppedAndFramesBecomeSamples) {
  connected->store(true);
  stopped->store(true);
  track->payload_types = std::vector<std::uint8_t>{96, 102};
  track->track_ssrcs = {77, 78};
  run_until_done(io, run_video_sender(context(), launcher(3)));
  EXPECT_EQ(launches, 1);
  const auto written = track->written();
  ASSERT_EQ(written.size(), 3u);
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i].ssrc, 77u);
    EXPECT_EQ(written[i].payload_type, 96);
    EXPECT_EQ(written[i].sample.duration, std::chrono::nanoseconds(33'333'335));
    EXPECT_EQ(written[i].sample.bytes.back(), i);
    if (i > 0) {
      EXPECT_GE(written[i].sample.timestamp, written[i - 1].sample.timestamp);
    }
  }
}

TEST_F(VideoSenderFixture, WaitsForConnectedByPolling) {
  std::thread connect([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    connected->store(true);
  });
  run_until_done(io, run_video_sender(context(), launcher(1)));
  connect.join();
  EXPECT_EQ(track->written().size(), 1u);
}

TEST_F(VideoSenderFixture, NothingNegotiatedEndsWithoutCapture) {
  connected->store(true);
  struct Case {
    Result<std::vector<std::uint8_t>> payload_types;
    std::vector<std::uint32_t> ssrcs;
  };
  std::vector<Case> cases;
  cases.push_back({Error("no remote description"), {1}});
  cases.push_back({std::vector<std::uint8_t>{}, {1}});
  cases.push_back({std::vector<std::uint8_t>{102}, {}});
  for (auto& c : cases) {
    track->payload_types = c.payload_types;
    track->track_ssrcs = c.ssrcs;
    run_until_done(io, run_video_sender(context(), launcher(1)));
    EXPECT_TRUE(screens.closed());
  }
  EXPECT_EQ(launches, 0);
}

TEST_F(VideoSenderFixture, FailedWriteEndsTheVideoAndClosesTheFrameQueue) {
  connected->store(true);
  track->writes_before_failure = 1;
  auto last_send = std::make_shared<std::atomic<int>>(-1);
  run_until_done(io, run_video_sender(context(), launcher(1000, last_send)));
  EXPECT_EQ(track->written().size(), 1u);
  // The capture thread sees the closed queue at its next send.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (last_send->load() != static_cast<int>(rt::TrySend::Closed) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(last_send->load(), static_cast<int>(rt::TrySend::Closed));
}

}  // namespace
