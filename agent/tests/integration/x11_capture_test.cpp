// The X11 display layer on a private Xorg with three dummy monitors, one of them at the origin
// but listed second by the server: outputs in display order, images that match what was drawn,
// no image while nothing changes in the monitor, a layout change reported as lost access for
// good, and capture through plain image requests where the server shares no memory with us.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encode/screen_encoder.hpp"
#include "log/log.hpp"
#include "platform/display_capture.hpp"
#include "rtc/capture_thread.hpp"
#include "rtc/display_order.hpp"
#include "support/log_lines.hpp"
#include "support/x_display.hpp"
#include "support/xorg_dummy.hpp"

// Last: Xlib defines macros (None, Bool) that collide with names in the headers above.
#include <X11/Xlib.h>

namespace nvr::platform {
namespace {

using namespace std::chrono_literals;
using test::DummyXorg;

// Found order DUMMY0, DUMMY1, DUMMY2; display order DUMMY1 (origin), DUMMY0, DUMMY2.
const std::vector<DummyXorg::Monitor> LAYOUT = {
    {"DUMMY0", "1024x768", 800, 0}, {"DUMMY1", "800x600", 0, 0}, {"DUMMY2", "640x480", 800, 768}};

constexpr unsigned long BLUE = 0x0000FF, RED = 0xFF0000, GREEN = 0x00FF00, WHITE = 0xFFFFFF;

// Draws on the root window over a connection of the test's own.
class Painter {
 public:
  explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void fill(unsigned long pixel, int x, int y, int w, int h) {
    GC gc = DefaultGC(d_, DefaultScreen(d_));
    XSetForeground(d_, gc, pixel);
    XFillRectangle(d_, DefaultRootWindow(d_), gc, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    XSync(d_, False);
  }
  // Maps a window of the test's own at (x, y) and fills it, as an application draws.
  void window(unsigned long pixel, int x, int y, int w, int h) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = pixel;
    const Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(d_, win);
    GC gc = DefaultGC(d_, DefaultScreen(d_));
    XSetForeground(d_, gc, pixel);
    XFillRectangle(d_, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(d_, False);
  }

 private:
  Display* d_;
};

// The pixel at (x, y) of the capturer's frame as 0xRRGGBB.
unsigned long pixel_at(const DisplayCapturer& c, std::size_t x, std::size_t y) {
  const std::uint8_t* p = c.frame().data() + (y * c.frame_width() + x) * 4;
  return static_cast<unsigned long>(p[2]) << 16 | static_cast<unsigned long>(p[1]) << 8 | p[0];
}

// Acquires until the outcome is `wanted` or a few seconds have passed.
AcquireOutcome acquire_until(DisplayCapturer& c, AcquireOutcome wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  AcquireOutcome last = AcquireOutcome::NoNewImage;
  while (std::chrono::steady_clock::now() < deadline) {
    auto outcome = c.acquire_frame(33ms);
    EXPECT_TRUE(outcome) << outcome.error().describe();
    if (!outcome) return last;
    last = *outcome;
    if (last == wanted) break;
  }
  return last;
}

class X11CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new DummyXorg(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (!server_->ok()) GTEST_SKIP() << server_->failure();
    ASSERT_TRUE(server_->set_monitors(LAYOUT));
    layer_ = make_x11_display_layer(server_->display(), rtc::sort_display_order);
  }

  std::unique_ptr<DisplayCapturer> open(std::size_t index) {
    auto capturer = layer_->open_capturer(index);
    EXPECT_TRUE(capturer) << capturer.error().describe();
    return capturer ? std::move(capturer).value() : nullptr;
  }

  static DummyXorg* server_;
  std::unique_ptr<DisplayLayer> layer_;
};

DummyXorg* X11CaptureTest::server_ = nullptr;

TEST_F(X11CaptureTest, ListsActiveMonitorsInDisplayOrderWithTheirRectangles) {
  auto outputs = layer_->enumerate_outputs();
  ASSERT_TRUE(outputs) << outputs.error().describe();
  ASSERT_EQ(outputs->size(), 3u);
  const std::vector<std::pair<std::string, rtc::DisplayRect>> expected = {
      {"DUMMY1", {0, 0, 800, 600}},
      {"DUMMY0", {800, 0, 1024, 768}},
      {"DUMMY2", {800, 768, 640, 480}}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const DisplayOutput& o = (*outputs)[i];
    EXPECT_EQ(o.name, expected[i].first) << i;
    EXPECT_EQ((rtc::DisplayRect{o.left, o.top, o.width, o.height}), expected[i].second) << i;
  }

  // A monitor switched off is no longer counted.
  ASSERT_TRUE(server_->set_monitors({LAYOUT[0], LAYOUT[1]}));
  outputs = layer_->enumerate_outputs();
  ASSERT_TRUE(outputs);
  EXPECT_EQ(outputs->size(), 2u);
}

TEST_F(X11CaptureTest, OpensByDisplayOrderAndClampsARequestBeyondTheLast) {
  auto second = open(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->display_index(), 1u);
  EXPECT_EQ(second->rect(), (rtc::DisplayRect{800, 0, 1024, 768}));
  EXPECT_FALSE(second->has_frame());

  auto clamped = open(7);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->display_index(), 2u);
  EXPECT_EQ(clamped->rect(), (rtc::DisplayRect{800, 768, 640, 480}));
}

TEST_F(X11CaptureTest, ImageMatchesWhatWasDrawnAndChangesOnlyWithTheMonitor) {
  Painter painter(server_->display());
  ASSERT_TRUE(painter.ok());
  painter.fill(BLUE, 0, 0, 4096, 2304);
  painter.fill(RED, 800 + 100, 50, 200, 100);  // inside DUMMY0, which is display 1

  auto capturer = open(1);
  ASSERT_TRUE(capturer);
  auto first = capturer->acquire_frame(33ms);
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(*first, AcquireOutcome::NewImage) << "the first acquire copies an image";
  ASSERT_TRUE(capturer->has_frame());
  ASSERT_EQ(capturer->frame_width(), 1024u);
  ASSERT_EQ(capturer->frame_height(), 768u);
  ASSERT_EQ(capturer->frame().size(), 1024u * 768 * 4);
  EXPECT_EQ(pixel_at(*capturer, 10, 10), BLUE);
  EXPECT_EQ(pixel_at(*capturer, 100, 50), RED);
  EXPECT_EQ(pixel_at(*capturer, 299, 149), RED);
  EXPECT_EQ(pixel_at(*capturer, 300, 150), BLUE);
  EXPECT_EQ(pixel_at(*capturer, 1023, 767), BLUE);

  // Nothing changes: no new image, several times over.
  for (int i = 0; i < 3; ++i) {
    auto outcome = capturer->acquire_frame(33ms);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, AcquireOutcome::NoNewImage) << i;
  }
  // A change on another monitor is not a change of this one.
  painter.fill(GREEN, 10, 10, 100, 100);
  for (int i = 0; i < 3; ++i) {
    auto outcome = capturer->acquire_frame(33ms);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, AcquireOutcome::NoNewImage) << i;
  }

  painter.fill(WHITE, 800 + 500, 700, 20, 20);
  EXPECT_EQ(acquire_until(*capturer, AcquireOutcome::NewImage), AcquireOutcome::NewImage);
  EXPECT_EQ(pixel_at(*capturer, 505, 705), WHITE);
  EXPECT_EQ(pixel_at(*capturer, 100, 50), RED);

  // Applications draw into windows, not onto the root: that is a change too.
  painter.window(GREEN, 800 + 600, 100, 50, 40);
  EXPECT_EQ(acquire_until(*capturer, AcquireOutcome::NewImage), AcquireOutcome::NewImage);
  EXPECT_EQ(pixel_at(*capturer, 620, 120), GREEN);
}

TEST_F(X11CaptureTest, LayoutChangeIsReportedAsLostAccessAndReopeningSeesTheNewLayout) {
  auto capturer = open(2);
  ASSERT_TRUE(capturer);
  ASSERT_TRUE(capturer->acquire_frame(33ms));

  std::vector<DummyXorg::Monitor> moved = LAYOUT;
  moved[2].x = 1824;  // DUMMY2 to the right of DUMMY0
  moved[2].y = 0;
  ASSERT_TRUE(server_->set_monitors(moved));
  EXPECT_EQ(acquire_until(*capturer, AcquireOutcome::AccessLost), AcquireOutcome::AccessLost);
  // Stale for good, also once the layout has settled and nothing else changes.
  for (int i = 0; i < 3; ++i) {
    auto again = capturer->acquire_frame(33ms);
    ASSERT_TRUE(again) << again.error().describe();
    EXPECT_EQ(*again, AcquireOutcome::AccessLost) << i;
  }

  auto reopened = open(capturer->display_index());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->rect(), (rtc::DisplayRect{1824, 0, 640, 480}));
  auto outcome = reopened->acquire_frame(33ms);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, AcquireOutcome::NewImage);
}

TEST_F(X11CaptureTest, ScreenShrunkBeforeTheFirstCopyIsLostAccessNotACrash) {
  auto capturer = open(2);  // DUMMY2 at 800, 768
  ASSERT_TRUE(capturer);
  ASSERT_TRUE(server_->set_monitors({LAYOUT[1]}));  // the screen is now 800 x 600
  auto outcome = capturer->acquire_frame(33ms);
  ASSERT_TRUE(outcome) << outcome.error().describe();
  EXPECT_EQ(*outcome, AcquireOutcome::AccessLost);

  auto reopened = open(capturer->display_index());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->display_index(), 0u);
  EXPECT_EQ(reopened->rect(), (rtc::DisplayRect{0, 0, 800, 600}));
}

TEST(X11CaptureXvfb, TheSingleScreenIsTheOnlyDisplay) {
  test::PrivateXServer server(1280, 800);
  if (!server.ok()) GTEST_SKIP() << server.failure();
  auto layer = make_x11_display_layer(server.display(), rtc::sort_display_order);
  auto outputs = layer->enumerate_outputs();
  ASSERT_TRUE(outputs) << outputs.error().describe();
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ(((*outputs)[0].width), 1280);
  EXPECT_EQ(((*outputs)[0].height), 800);
  auto capturer = layer->open_capturer(0);
  ASSERT_TRUE(capturer) << capturer.error().describe();
  auto outcome = (*capturer)->acquire_frame(33ms);
  ASSERT_TRUE(outcome) << outcome.error().describe();
  EXPECT_EQ(*outcome, AcquireOutcome::NewImage);
  EXPECT_EQ((*capturer)->frame().size(), 1280u * 800 * 4);
}

TEST_F(X11CaptureTest, NoServerIsAnError) {
  auto layer = make_x11_display_layer(":999", rtc::sort_display_order);
  auto outputs = layer->enumerate_outputs();
  ASSERT_FALSE(outputs);
  EXPECT_EQ(outputs.error().message(), "cannot open X display :999");
  EXPECT_FALSE(layer->open_capturer(0));
}

// Polls `get` until it yields a value or a few seconds have passed.
template <class Get>
auto poll_for(Get get) -> decltype(get()) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto value = get()) return value;
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

// The capture thread over `layer` with the real encoder and clock, and the ends of its queues.
struct CaptureThreadRun {
  explicit CaptureThreadRun(std::unique_ptr<DisplayLayer> layer) {
    auto [frames_tx, frames_rx] = rt::bounded_queue<rtc::EncodedFrame>(rtc::FRAME_QUEUE_DEPTH);
    auto [updates_tx, updates_rx] = rt::unbounded_queue<rtc::ScreensUpdate>();
    frames = std::move(frames_rx);
    updates = std::move(updates_rx);
    rtc::CaptureContext context{std::move(frames_tx), stopped, rect, requested,
                                std::move(updates_tx)};
    rtc::CaptureDeps deps{std::move(layer), encode::screen_encoder_factory(),
                          rtc::steady_capture_clock()};
    thread = std::thread([context = std::move(context), deps = std::move(deps)]() mutable {
      rtc::run_capture_thread(std::move(context), std::move(deps));
    });
  }
  ~CaptureThreadRun() { stop(); }
  void stop() {
    stopped->store(true);
    if (thread.joinable()) thread.join();
  }
  // Takes every frame waiting, as the video sender would; false, so it can lead a condition.
  bool drain() {
    while (frames.try_recv()) {
    }
    return false;
  }

  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<rtc::SharedDisplayRect> rect =
      std::make_shared<rtc::SharedDisplayRect>(rtc::DisplayRect{});
  std::shared_ptr<rtc::RequestedDisplay> requested = std::make_shared<rtc::RequestedDisplay>(0);
  rt::Receiver<rtc::EncodedFrame> frames;
  rt::Receiver<rtc::ScreensUpdate> updates;
  std::thread thread;
};

TEST_F(X11CaptureTest, CaptureThreadStreamsTheDisplayAndFollowsARequest) {
  CaptureThreadRun run(make_x11_display_layer(server_->display(), rtc::sort_display_order));

  EXPECT_EQ(poll_for([&] { return run.updates.try_recv(); }), (rtc::ScreensUpdate{3, 0}));
  auto first = poll_for([&] { return run.frames.try_recv(); });
  ASSERT_TRUE(first);
  ASSERT_GT(first->bytes.size(), 4u);
  EXPECT_EQ(run.rect->load(), (rtc::DisplayRect{0, 0, 800, 600}));

  run.requested->store(1);
  EXPECT_EQ(poll_for([&] { return run.updates.try_recv(); }), (rtc::ScreensUpdate{3, 1}));
  EXPECT_TRUE(poll_for([&] { return run.rect->load() == rtc::DisplayRect{800, 0, 1024, 768}; }));

  run.stop();
  while (run.updates.try_recv()) {
  }
  EXPECT_TRUE(run.updates.closed());
}

// The real display layer, with reopens that fail while `failing` is set; records when each open
// was asked for.
class FlakyReopenLayer final : public DisplayLayer {
 public:
  explicit FlakyReopenLayer(std::unique_ptr<DisplayLayer> real) : real_(std::move(real)) {}
  Result<std::vector<DisplayOutput>> enumerate_outputs() override {
    return real_->enumerate_outputs();
  }
  Result<std::unique_ptr<DisplayCapturer>> open_capturer(std::size_t index) override {
    std::lock_guard lock(mutex);
    attempts.push_back(std::chrono::steady_clock::now());
    if (failing) return Error("reopen refused");
    return real_->open_capturer(index);
  }

  std::mutex mutex;
  bool failing = false;
  std::vector<std::chrono::steady_clock::time_point> attempts;

 private:
  std::unique_ptr<DisplayLayer> real_;
};

TEST_F(X11CaptureTest, LayoutChangeWithAFailingReopenIsRetriedUntilItEndsOnTheNewRectangle) {
  auto log_sink = std::make_shared<test::LogLines>();
  log::install(log_sink);
  auto layer = std::make_unique<FlakyReopenLayer>(
      make_x11_display_layer(server_->display(), rtc::sort_display_order));
  FlakyReopenLayer& flaky = *layer;
  CaptureThreadRun run(std::move(layer));
  const auto drain = [&] { return run.drain(); };
  const auto& rect = run.rect;

  ASSERT_TRUE(poll_for([&] {
    return drain() || rect->load() == rtc::DisplayRect{0, 0, 800, 600};
  }));
  {
    std::lock_guard lock(flaky.mutex);
    flaky.failing = true;
  }
  // The display at the origin changes its mode.
  std::vector<DummyXorg::Monitor> changed = LAYOUT;
  changed[1].mode = "640x480";
  ASSERT_TRUE(server_->set_monitors(changed));
  // Four failed reopens, then the layer works again.
  EXPECT_TRUE(poll_for([&] {
    drain();
    std::lock_guard lock(flaky.mutex);
    return flaky.attempts.size() >= 5;
  }));
  std::vector<std::chrono::steady_clock::time_point> failed;
  {
    std::lock_guard lock(flaky.mutex);
    failed.assign(flaky.attempts.begin() + 1, flaky.attempts.end());
    flaky.failing = false;
  }
  EXPECT_TRUE(poll_for([&] {
    return drain() || rect->load() == rtc::DisplayRect{0, 0, 640, 480};
  }));
  run.stop();
  log::install(nullptr);

  for (std::size_t i = 1; i < failed.size(); ++i)
    EXPECT_GE(failed[i] - failed[i - 1], rtc::CAPTURE_RETRY_DELAY) << "retry " << i;
  EXPECT_EQ(log_sink->count("capture failed error=reopen refused"), 1);
}

// Capture where the server cannot read our shared memory: one without MIT-SHM, and one reached
// over TCP, which the server treats as another host and will not attach a segment for.
TEST(X11CaptureWithoutSharedMemory, PlainImageRequestsGiveTheSameImages) {
  struct Case {
    const char* what;
    std::vector<std::string> server_args;
    bool over_tcp;
  };
  const Case cases[] = {
      {"no MIT-SHM", {"-extension", "MIT-SHM"}, false},
      {"over TCP", {"-listen", "tcp"}, true},
  };
  for (const Case& c : cases) {
    test::PrivateXServer server(640, 480, 96, c.server_args);
    if (!server.ok()) GTEST_SKIP() << server.failure();
    const std::string display = c.over_tcp ? "127.0.0.1" + server.display() : server.display();
    Painter painter(display);
    ASSERT_TRUE(painter.ok()) << c.what;
    painter.fill(BLUE, 0, 0, 640, 480);
    painter.fill(RED, 100, 50, 20, 10);

    auto layer = make_x11_display_layer(display, rtc::sort_display_order);
    auto capturer = layer->open_capturer(0);
    ASSERT_TRUE(capturer) << c.what << ": " << capturer.error().describe();
    DisplayCapturer& cap = **capturer;
    auto first = cap.acquire_frame(33ms);
    ASSERT_TRUE(first) << c.what << ": " << first.error().describe();
    EXPECT_EQ(*first, AcquireOutcome::NewImage) << c.what;
    ASSERT_EQ(cap.frame().size(), 640u * 480 * 4) << c.what;
    EXPECT_EQ(pixel_at(cap, 0, 0), BLUE) << c.what;
    EXPECT_EQ(pixel_at(cap, 100, 50), RED) << c.what;
    EXPECT_EQ(pixel_at(cap, 119, 59), RED) << c.what;
    EXPECT_EQ(pixel_at(cap, 120, 60), BLUE) << c.what;

    painter.fill(WHITE, 300, 300, 5, 5);
    EXPECT_EQ(acquire_until(cap, AcquireOutcome::NewImage), AcquireOutcome::NewImage) << c.what;
    EXPECT_EQ(pixel_at(cap, 302, 302), WHITE) << c.what;
  }
}

}  // namespace
}  // namespace nvr::platform
