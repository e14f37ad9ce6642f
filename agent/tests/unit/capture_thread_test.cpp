// The capture loop over fakes of the display layer, the encoder and the clock: start and end,
// recounts, display switches, the still-frame rule, key frames after a full queue, access loss,
// and the log events of its failures.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "encode/screen_encoder.hpp"
#include "log/log.hpp"
#include "rtc/capture_thread.hpp"
#include "support/log_lines.hpp"

namespace nvr::rtc {
namespace {

using namespace std::chrono_literals;
using platform::AcquireOutcome;
using platform::DisplayOutput;

constexpr std::chrono::nanoseconds FRAME_INTERVAL{33'333'335};

class FakeClock final : public CaptureClock {
 public:
  time_point now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    if (d.count() > 0) now_ += d;
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  std::chrono::nanoseconds since_start() const { return now_ - time_point{}; }

  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  time_point now_{};
};

struct World;

class FakeCapturer final : public platform::DisplayCapturer {
 public:
  FakeCapturer(World& world, std::size_t index, DisplayRect rect, int layout);
  Result<AcquireOutcome> acquire_frame(std::chrono::milliseconds timeout) override;

  void store_image(std::size_t w, std::size_t h) {
    frame_buffer().assign(w * h * 4, 0);
    image_stored(w, h);
  }

 private:
  World& world_;
  int layout_;  // the world's layout when opened
};

// The fake desktop and what the loop did to it.
struct World {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<DisplayOutput> outputs{{0, 0, 1920, 1080, "a"}};
  bool enumerate_fails = false;
  std::set<std::size_t> open_fails;  // indexes whose open fails
  std::vector<std::size_t> opened;   // every index asked of open_capturer
  int acquires = 0;
  // Runs at every acquire, with its number (1 for the first), before the outcome is decided.
  std::function<void(int)> on_acquire;
  // Decides an acquire; the default copies one image on the first acquire, then sees no change.
  std::function<Result<AcquireOutcome>(FakeCapturer&)> outcome;
  std::optional<std::pair<std::size_t, std::size_t>> image_size;  // instead of the display's
  // Counts layout changes. As on X11, a capturer opened before a change has lost access for
  // good: each of its acquires reports it, whatever happens to the reopens.
  int layout = 0;
  void change_layout(std::vector<DisplayOutput> now) {
    outputs = std::move(now);
    ++layout;
  }
};

FakeCapturer::FakeCapturer(World& world, std::size_t index, DisplayRect rect, int layout)
    : DisplayCapturer(index, rect), world_(world), layout_(layout) {}

Result<AcquireOutcome> FakeCapturer::acquire_frame(std::chrono::milliseconds timeout) {
  ++world_.acquires;
  if (world_.on_acquire) world_.on_acquire(world_.acquires);
  if (layout_ != world_.layout) {
    world_.clock->advance(1ms);
    return AcquireOutcome::AccessLost;
  }
  if (world_.outcome) {
    auto result = world_.outcome(*this);
    world_.clock->advance(1ms);
    return result;
  }
  if (!has_frame()) {
    const auto [w, h] = world_.image_size.value_or(
        std::pair<std::size_t, std::size_t>(rect().width, rect().height));
    store_image(w, h);
    world_.clock->advance(1ms);
    return AcquireOutcome::NewImage;
  }
  world_.clock->advance(timeout);
  return AcquireOutcome::NoNewImage;
}

class FakeLayer final : public platform::DisplayLayer {
 public:
  explicit FakeLayer(World& world) : world_(world) {}
  Result<std::vector<DisplayOutput>> enumerate_outputs() override {
    if (world_.enumerate_fails) return Error("enumeration failed");
    return world_.outputs;
  }
  Result<std::unique_ptr<platform::DisplayCapturer>> open_capturer(std::size_t index) override {
    world_.opened.push_back(index);
    if (world_.open_fails.count(index)) return Error("cannot open " + std::to_string(index));
    if (world_.outputs.empty()) return Error("no display output");
    const std::size_t chosen = std::min(index, world_.outputs.size() - 1);
    const auto& o = world_.outputs[chosen];
    return std::unique_ptr<platform::DisplayCapturer>(new FakeCapturer(
        world_, chosen, DisplayRect{o.left, o.top, o.width, o.height}, world_.layout));
  }

 private:
  World& world_;
};

struct Encode {
  std::size_t width, height;
  bool forced;  // force_intra_frame was called before it
  std::chrono::nanoseconds at;
};

// The fake encoders and what was asked of them.
struct EncoderLog {
  std::vector<std::pair<std::size_t, std::size_t>> made;
  std::vector<Encode> encodes;
  std::optional<Error> make_error;
  // Decides an encode's result; the default is a frame whose fifth byte tells an IDR (0x65).
  std::function<Result<std::vector<std::uint8_t>>(const Encode&)> result;
};

class FakeEncoder final : public encode::FrameEncoder {
 public:
  FakeEncoder(EncoderLog& log, std::shared_ptr<FakeClock> clock, std::size_t w, std::size_t h)
      : log_(log), clock_(std::move(clock)), w_(w), h_(h) {}
  std::size_t width() const override { return w_; }
  std::size_t height() const override { return h_; }
  Result<void> check_size() const override { return encode::check_encode_size(w_, h_); }
  void force_intra_frame() override { forced_ = true; }
  Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> bgra, std::size_t fw,
                                                 std::size_t fh) override {
    EXPECT_GE(fw, w_);
    EXPECT_GE(fh, h_);
    EXPECT_EQ(bgra.size(), fw * fh * 4);
    const Encode e{w_, h_, forced_, clock_->since_start()};
    forced_ = false;
    log_.encodes.push_back(e);
    if (auto fits = check_size(); !fits) return fits.error();
    if (log_.result) return log_.result(e);
    return std::vector<std::uint8_t>{0, 0, 0, 1, static_cast<std::uint8_t>(e.forced ? 0x65 : 0x41)};
  }

 private:
  EncoderLog& log_;
  std::shared_ptr<FakeClock> clock_;
  std::size_t w_, h_;
  bool forced_ = false;
};

using test::LogLines;

class CaptureLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { log::install(log_); }
  void TearDown() override { log::install(nullptr); }

  // Runs the loop on this thread until it ends by itself.
  void run() {
    CaptureContext context{std::move(frames_tx_),  stopped_,         capture_rect_, requested_,
                           std::move(updates_tx_), keyframe_request_};
    CaptureDeps deps{
        std::make_unique<FakeLayer>(world_),
        [this](std::size_t w, std::size_t h) -> Result<std::unique_ptr<encode::FrameEncoder>> {
          encoders_.made.emplace_back(w, h);
          if (encoders_.make_error) return *encoders_.make_error;
          return std::unique_ptr<encode::FrameEncoder>(
              new FakeEncoder(encoders_, world_.clock, w, h));
        },
        world_.clock};
    run_capture_thread(std::move(context), std::move(deps));
  }

  void stop_at_acquire(int n) {
    world_.on_acquire = [this, n](int i) {
      if (i >= n) stopped_->store(true);
    };
  }
  void stop_after(std::chrono::nanoseconds t) {
    auto previous = world_.on_acquire;
    world_.on_acquire = [this, t, previous](int i) {
      if (previous) previous(i);
      if (world_.clock->since_start() >= t) stopped_->store(true);
    };
  }

  std::vector<ScreensUpdate> updates() {
    std::vector<ScreensUpdate> out;
    while (auto u = updates_rx_.try_recv())
      out.push_back(*u);
    return out;
  }
  std::vector<EncodedFrame> frames() {
    std::vector<EncodedFrame> out;
    while (auto f = frames_rx_.try_recv())
      out.push_back(std::move(*f));
    return out;
  }
  static bool is_idr(const EncodedFrame& f) { return f.bytes.at(4) == 0x65; }

  World world_;
  EncoderLog encoders_;
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedDisplayRect> capture_rect_ =
      std::make_shared<SharedDisplayRect>(DisplayRect{});
  std::shared_ptr<RequestedDisplay> requested_ = std::make_shared<RequestedDisplay>(0);
  std::shared_ptr<KeyframeRequest> keyframe_request_ = std::make_shared<KeyframeRequest>(false);
  rt::Sender<EncodedFrame> frames_tx_;
  rt::Receiver<EncodedFrame> frames_rx_;
  rt::Sender<ScreensUpdate> updates_tx_;
  rt::Receiver<ScreensUpdate> updates_rx_;

 public:
  CaptureLoopTest() {
    std::tie(frames_tx_, frames_rx_) = rt::bounded_queue<EncodedFrame>(FRAME_QUEUE_DEPTH);
    std::tie(updates_tx_, updates_rx_) = rt::unbounded_queue<ScreensUpdate>();
  }
};

TEST_F(CaptureLoopTest, StoppedAtStartAnnouncesOnceAndEndsWithoutCapturing) {
  world_.outputs.push_back({1920, 0, 1280, 1024, "b"});
  requested_->store(1);  // a request from before the start is discarded
  stopped_->store(true);
  run();
  EXPECT_EQ(updates(), (std::vector<ScreensUpdate>{{2, 0}}));
  EXPECT_EQ(world_.opened, std::vector<std::size_t>{0});
  EXPECT_EQ(world_.acquires, 0);
  EXPECT_EQ(requested_->load(), 0u);
  EXPECT_TRUE(updates_rx_.closed()) << "ending drops the only sending end";
  EXPECT_TRUE(frames_rx_.closed());
}

TEST_F(CaptureLoopTest, NoDisplayAtStartLogsAndEndsWithoutAnnouncing) {
  world_.open_fails = {0};
  run();
  EXPECT_TRUE(updates().empty());
  EXPECT_TRUE(updates_rx_.closed());
  EXPECT_EQ(log_->count("capture unavailable error=cannot open 0"), 1);
}

TEST_F(CaptureLoopTest, FirstFrameIsAnIdrAndTheRectangleIsPublished) {
  world_.outputs = {{0, 0, 1366, 768, "a"}};
  stop_at_acquire(3);
  run();
  ASSERT_EQ(encoders_.encodes.size(), 1u);
  EXPECT_TRUE(encoders_.encodes[0].forced);
  EXPECT_EQ(encoders_.made, (std::vector<std::pair<std::size_t, std::size_t>>{{1366, 768}}));
  EXPECT_EQ(capture_rect_->load(), (DisplayRect{0, 0, 1366, 768}));
  const auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is_idr(sent[0]));
}

TEST_F(CaptureLoopTest, StaticScreenIsSentAgainOncePerSecondWithoutIdr) {
  stop_after(5s);
  // Drain as the video sender would, so the queue never fills.
  std::vector<EncodedFrame> sent;
  auto stop = world_.on_acquire;
  world_.on_acquire = [&](int i) {
    stop(i);
    for (auto& f : frames())
      sent.push_back(std::move(f));
  };
  run();
  for (auto& f : frames())
    sent.push_back(std::move(f));
  ASSERT_GE(sent.size(), 5u);
  ASSERT_LE(sent.size(), 6u);
  EXPECT_TRUE(is_idr(sent[0]));
  for (std::size_t i = 1; i < sent.size(); ++i)
    EXPECT_FALSE(is_idr(sent[i])) << i;
  for (std::size_t i = 1; i < encoders_.encodes.size(); ++i) {
    const auto gap = encoders_.encodes[i].at - encoders_.encodes[i - 1].at;
    EXPECT_GE(gap, 1s);
    EXPECT_LT(gap, 1s + 100ms);
  }
  EXPECT_EQ(encoders_.made.size(), 1u);
}

// The peer lost a picture: on a static screen the frame that follows the request, within one
// frame interval, is an IDR. Requests that follow within KEYFRAME_REQUEST_INTERVAL are met
// together once that interval has passed, not dropped.
TEST_F(CaptureLoopTest, KeyFrameRequestIsMetByTheNextFrameAtMostTwiceASecond) {
  stop_after(4s);
  std::vector<std::chrono::nanoseconds> asked;
  auto stop = world_.on_acquire;
  world_.on_acquire = [&](int i) {
    stop(i);
    frames();  // drained as the video sender would
    const auto t = world_.clock->since_start();
    if (asked.size() < 3 && t >= 1500ms + asked.size() * 100ms) {
      keyframe_request_->store(true);
      asked.push_back(t);
    }
  };
  run();
  std::vector<std::chrono::nanoseconds> forced;
  for (const auto& e : encoders_.encodes)
    if (e.forced) forced.push_back(e.at);
  ASSERT_EQ(asked.size(), 3u);
  ASSERT_EQ(forced.size(), 3u) << "the first frame, the first request, the two later ones";
  EXPECT_LT(forced[0], FRAME_INTERVAL);  // the first frame
  EXPECT_GE(forced[1], asked[0]);
  EXPECT_LE(forced[1] - asked[0], FRAME_INTERVAL);
  EXPECT_GE(forced[2] - forced[1], KEYFRAME_REQUEST_INTERVAL);
  EXPECT_LE(forced[2] - forced[1], KEYFRAME_REQUEST_INTERVAL + FRAME_INTERVAL);
  EXPECT_FALSE(keyframe_request_->load());
}

TEST_F(CaptureLoopTest, ChangingImagesArePacedToThirtyFramesASecond) {
  world_.outcome = [](FakeCapturer& c) {
    c.store_image(640, 480);
    return AcquireOutcome::NewImage;
  };
  stop_after(2s);
  auto stop = world_.on_acquire;
  world_.on_acquire = [&](int i) {
    stop(i);
    frames();
  };
  run();
  // 2 s at one frame per FRAME_INTERVAL, give or take the iteration under way.
  EXPECT_GE(encoders_.encodes.size(), 59u);
  EXPECT_LE(encoders_.encodes.size(), 61u);
  for (std::size_t i = 1; i < encoders_.encodes.size(); ++i) {
    EXPECT_EQ(encoders_.encodes[i].at - encoders_.encodes[i - 1].at, FRAME_INTERVAL);
  }
}

TEST_F(CaptureLoopTest, CountFallingWhileTheSecondDisplayIsShownReturnsToTheFirst) {
  world_.outputs.push_back({1920, 0, 1280, 1024, "b"});
  world_.on_acquire = [&](int i) {
    if (i == 1) requested_->store(1);  // the controller asks for display 1
    if (i == 5) world_.outputs.pop_back();
    if (world_.clock->since_start() > 4s) stopped_->store(true);
    frames();
  };
  run();
  EXPECT_EQ(updates(), (std::vector<ScreensUpdate>{{2, 0}, {2, 1}, {1, 0}, {1, 0}}));
  EXPECT_EQ(world_.opened, (std::vector<std::size_t>{0, 1, 0}));
  EXPECT_EQ(requested_->load(), 0u);
  EXPECT_EQ(capture_rect_->load(), (DisplayRect{0, 0, 1920, 1080}));
  // Each display's first frame is an IDR.
  int forced = 0;
  for (const auto& e : encoders_.encodes)
    forced += e.forced;
  EXPECT_EQ(forced, 3);
}

TEST_F(CaptureLoopTest, EnumerationErrorCountsAsOneDisplayUntilTheNextRecount) {
  world_.outputs.push_back({1920, 0, 1280, 1024, "b"});
  world_.on_acquire = [&](int i) {
    if (i == 1) requested_->store(1);
    if (i == 5) world_.enumerate_fails = true;
    if (world_.clock->since_start() > 3500ms) world_.enumerate_fails = false;
    if (world_.clock->since_start() > 7s) stopped_->store(true);
  };
  run();
  EXPECT_EQ(updates(), (std::vector<ScreensUpdate>{{2, 0}, {2, 1}, {1, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(log_->count("WARN"), 0) << "a failed count is not logged";
}

TEST_F(CaptureLoopTest, RequestBeyondTheLastDisplayKeepsTheCurrentOne) {
  world_.outputs = {{0, 0, 800, 600, "a"}, {800, 0, 800, 600, "b"}, {1600, 0, 800, 600, "c"}};
  world_.on_acquire = [&](int i) {
    if (i == 1) requested_->store(5);
    if (i == 3) stopped_->store(true);
  };
  run();
  EXPECT_EQ(world_.opened, (std::vector<std::size_t>{0, 5}));
  EXPECT_EQ(updates(), (std::vector<ScreensUpdate>{{3, 0}, {3, 0}}));
  EXPECT_EQ(requested_->load(), 0u);
  EXPECT_EQ(capture_rect_->load(), (DisplayRect{0, 0, 800, 600}));
}

TEST_F(CaptureLoopTest, FailedSwitchIsLoggedAndTheCurrentDisplayStays) {
  world_.outputs.push_back({1920, 0, 1280, 1024, "b"});
  world_.open_fails = {1};
  world_.on_acquire = [&](int i) {
    if (i == 1) requested_->store(1);
    if (i == 3) stopped_->store(true);
  };
  run();
  EXPECT_EQ(updates(), (std::vector<ScreensUpdate>{{2, 0}, {2, 0}}));
  EXPECT_EQ(requested_->load(), 0u);
  EXPECT_EQ(log_->count("screen switch failed error=cannot open 1"), 1);
}

TEST_F(CaptureLoopTest, FullQueueLosesTheFrameAndTheNextOneIsAnIdr) {
  world_.outcome = [](FakeCapturer& c) {
    c.store_image(640, 480);
    return AcquireOutcome::NewImage;
  };
  std::vector<EncodedFrame> sent;
  world_.on_acquire = [&](int i) {
    // Frames 1 to 4 fill the queue, frame 5 is refused; then the sender catches up. The
    // iteration that sees `stopped` set is finished, so 8 frames are encoded.
    if (i == 6) sent = frames();
    if (i == 8) stopped_->store(true);
  };
  run();
  for (auto& f : frames())
    sent.push_back(std::move(f));
  ASSERT_EQ(encoders_.encodes.size(), 8u);
  const std::vector<bool> forced_expected = {true, false, false, false, false, true, false, false};
  for (std::size_t i = 0; i < forced_expected.size(); ++i) {
    EXPECT_EQ(encoders_.encodes[i].forced, forced_expected[i]) << "encode " << i;
  }
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_TRUE(is_idr(sent[4])) << "the first frame after the loss";
  EXPECT_EQ(log_->count("WARN"), 0) << "a full queue is not logged";
}

TEST_F(CaptureLoopTest, ClosedQueueEndsTheThreadAtItsNextSend) {
  frames_rx_ = rt::Receiver<EncodedFrame>();  // the video sender has gone
  run();  // would never return if the closed queue were ignored: nothing sets `stopped`
  EXPECT_EQ(encoders_.encodes.size(), 1u);
  EXPECT_EQ(updates().size(), 1u);
  EXPECT_TRUE(updates_rx_.closed());
}

TEST_F(CaptureLoopTest, ClosedQueueOnAStaticScreenEndsAtTheStillFrame) {
  world_.on_acquire = [&](int i) {
    if (i == 2) frames_rx_ = rt::Receiver<EncodedFrame>();
  };
  run();
  EXPECT_EQ(encoders_.encodes.size(), 2u);
  EXPECT_LT(world_.clock->since_start(), 1100ms);
}

TEST_F(CaptureLoopTest, AccessLostIsRetriedEveryHalfSecondUntilTheReopenWorks) {
  world_.outputs.push_back({1920, 0, 1280, 1024, "b"});
  world_.on_acquire = [&](int i) {
    if (i == 1) requested_->store(1);
    if (i == 4) {
      // Display 1 moves, and opening it fails for a while.
      world_.change_layout({{0, 0, 1920, 1080, "a"}, {0, 1080, 1280, 1024, "b"}});
      world_.open_fails = {1};
    }
    if (i == 7) world_.open_fails.clear();
    if (i == 12) stopped_->store(true);
  };
  run();
  // Display 0 at the start, display 1 on request, then the reopens of display 1: three fail,
  // the fourth works.
  EXPECT_EQ(world_.opened, (std::vector<std::size_t>{0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(log_->count("capture failed error=cannot open 1"), 1) << "once per run of failures";
  int half_seconds = 0;
  for (const auto s : world_.clock->sleeps)
    half_seconds += s == CAPTURE_RETRY_DELAY;
  EXPECT_EQ(half_seconds, 3);
  EXPECT_EQ(requested_->load(), 1u);
  EXPECT_EQ(updates(), (std::vector<ScreensUpdate>{{2, 0}, {2, 1}}));
  EXPECT_EQ(capture_rect_->load(), (DisplayRect{0, 1080, 1280, 1024})) << "the new rectangle";
}

TEST_F(CaptureLoopTest, EveryRunOfCaptureFailuresIsLoggedOnce) {
  // Failing, working, failing again: two runs, two lines, however long each run lasts.
  world_.outcome = [&](FakeCapturer& c) -> Result<AcquireOutcome> {
    const int i = world_.acquires;
    if ((i >= 2 && i <= 20) || (i >= 23 && i <= 40)) return Error("XGetImage failed");
    if (!c.has_frame()) {
      c.store_image(c.rect().width, c.rect().height);
      return AcquireOutcome::NewImage;
    }
    return AcquireOutcome::NoNewImage;
  };
  stop_at_acquire(42);
  run();
  EXPECT_EQ(log_->count("capture failed error=XGetImage failed"), 2);
}

TEST_F(CaptureLoopTest, EncoderFollowsTheEvenSizeOfTheImage) {
  // 1365 x 767 is encoded as 1364 x 766; 1365 x 766 keeps that encoder; 1280 x 1024 makes a new
  // one whose first frame is an IDR.
  const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
      {1365, 767}, {1365, 766}, {1280, 1024}, {1280, 1024}};
  std::size_t next = 0;
  world_.outcome = [&](FakeCapturer& c) {
    if (next == sizes.size()) return AcquireOutcome::NoNewImage;
    c.store_image(sizes[next].first, sizes[next].second);
    ++next;
    return AcquireOutcome::NewImage;
  };
  stop_at_acquire(6);
  run();
  EXPECT_EQ(encoders_.made,
            (std::vector<std::pair<std::size_t, std::size_t>>{{1364, 766}, {1280, 1024}}));
  ASSERT_EQ(encoders_.encodes.size(), 4u);
  EXPECT_TRUE(encoders_.encodes[0].forced);
  EXPECT_FALSE(encoders_.encodes[1].forced);
  EXPECT_TRUE(encoders_.encodes[2].forced);
  EXPECT_EQ(encoders_.encodes[2].width, 1280u);
  EXPECT_FALSE(encoders_.encodes[3].forced);
}

TEST_F(CaptureLoopTest, EncoderThatCannotBeMadeEndsTheThread) {
  encoders_.make_error = Error("VTable missing function.");
  run();
  EXPECT_EQ(log_->count("encoder init failed error=VTable missing function."), 1);
  EXPECT_EQ(updates().size(), 1u);
  EXPECT_TRUE(updates_rx_.closed());
}

TEST_F(CaptureLoopTest, FailedEncodeIsRetriedWithTheIdrStillPending) {
  // Every attempt fails and asks for an IDR again, paced to the interval.
  encoders_.result = [](const Encode&) -> Result<std::vector<std::uint8_t>> {
    return Error("EncodeFrame failed with code 4");
  };
  stop_at_acquire(3);
  run();
  ASSERT_EQ(encoders_.encodes.size(), 3u);
  for (const auto& e : encoders_.encodes)
    EXPECT_TRUE(e.forced);
  EXPECT_EQ(encoders_.encodes[2].at - encoders_.encodes[1].at, FRAME_INTERVAL);
  EXPECT_EQ(log_->count("encode failed error=EncodeFrame failed with code 4"), 3);
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(encoders_.made.size(), 1u);
}

TEST_F(CaptureLoopTest, DisplayTooLargeForTheEncoderIsLoggedOnceAndNeverConverted) {
  world_.outputs = {{0, 0, 5120, 1440, "wide"}};
  world_.outcome = [&](FakeCapturer& c) -> Result<AcquireOutcome> {
    c.store_image(c.rect().width, c.rect().height);  // the screen keeps changing
    return AcquireOutcome::NewImage;
  };
  world_.on_acquire = [&](int i) {
    frames();
    if (i == 90) world_.change_layout({{0, 0, 2560, 1440, "wide"}});
    if (i == 95) stopped_->store(true);
  };
  run();
  EXPECT_EQ(log_->count("encode failed error=Encoder max resolution 3840x2160 horizontal or "
                        "2160x3840 vertical"),
            1);
  EXPECT_EQ(log_->count("WARN"), 1);
  EXPECT_EQ(encoders_.made,
            (std::vector<std::pair<std::size_t, std::size_t>>{{5120, 1440}, {2560, 1440}}));
  // Nothing of the refused size reached the encoder; the smaller display gets video at once,
  // starting with an IDR.
  ASSERT_FALSE(encoders_.encodes.empty());
  for (const auto& e : encoders_.encodes)
    EXPECT_EQ(e.width, 2560u);
  EXPECT_TRUE(encoders_.encodes[0].forced);
  // Refused frames were still paced: no busy loop while the screen is refused.
  EXPECT_GE(world_.clock->since_start(), 80 * FRAME_INTERVAL);
}

TEST_F(CaptureLoopTest, SkippedFrameSendsNothingAndKeepsTheIdrPending) {
  int calls = 0;
  encoders_.result = [&](const Encode& e) -> Result<std::vector<std::uint8_t>> {
    if (++calls == 1) return std::vector<std::uint8_t>{};
    return std::vector<std::uint8_t>{0, 0, 0, 1, static_cast<std::uint8_t>(e.forced ? 0x65 : 0x41)};
  };
  stop_at_acquire(4);
  run();
  ASSERT_GE(encoders_.encodes.size(), 2u);
  EXPECT_TRUE(encoders_.encodes[1].forced);
  const auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is_idr(sent[0]));
}

}  // namespace
}  // namespace nvr::rtc
