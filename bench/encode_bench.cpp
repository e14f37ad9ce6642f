// The per-frame cost of the capture thread on a desktop-like image: the capture step
// (acquire_frame on a private Xvfb of the frame's size), the agent's encode_frame (crop, I420
// conversion, OpenH264, concatenation) and, on the same frames, OpenH264's own EncodeFrame alone,
// with the ratio of the two.
//
// Every case makes a fresh encoder and reports its first frame apart (it includes the lazy
// initialisation and is an IDR frame); the figures of the frames after it are percentiles over a
// fixed number of frames, fewer than the intra period so that no periodic IDR frame falls among
// them. Scenes: a still screen (the once-a-second re-encoding of an unchanged image), typing (one
// new character and a blinking caret per frame) and a window dragged across the screen.
//
// Without Xvfb the capture figures are left out (with a message) and the frames are encoded
// straight from memory.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encode/i420.hpp"
#include "encode/screen_encoder.hpp"
#include "platform/display_capture.hpp"
#include "support/x_display.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int FRAMES = 100;
static_assert(FRAMES + 1 < static_cast<int>(nvr::encode::INTRA_PERIOD));
// Far longer than the server needs to report damage that has already been drawn.
constexpr std::chrono::milliseconds ACQUIRE_TIMEOUT{2000};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

struct Rect {
  std::size_t x, y, w, h;
};

// A BGRA desktop of any size: a flat background, a task bar, two windows with title bars and lines
// of "text", laid out in proportion to the size.
class Desktop {
 public:
  Desktop(std::size_t width, std::size_t height)
      : width_(width), height_(height), image_(width * height * 4) {
    fill({0, 0, width, height}, 0x2F5D8A);
    fill({0, height - 40, width, 40}, 0x202020);
    for (const Rect& r :
         {Rect{width / 16, height / 12, width * 15 / 32, height * 16 / 27},
          Rect{width * 35 / 96, height * 5 / 18, width * 25 / 48, height * 5 / 9}}) {
      window(r);
    }
    background_ = image_;
  }

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  const std::vector<std::uint8_t>& image() const { return image_; }
  std::vector<std::uint8_t>& image() { return image_; }

  void fill(Rect r, std::uint32_t rgb) {
    for (std::size_t y = r.y; y < r.y + r.h && y < height_; ++y) {
      for (std::size_t x = r.x; x < r.x + r.w && x < width_; ++x) {
        std::uint8_t* p = &image_[(y * width_ + x) * 4];
        p[0] = rgb & 0xFF;
        p[1] = (rgb >> 8) & 0xFF;
        p[2] = (rgb >> 16) & 0xFF;
        p[3] = 0xFF;
      }
    }
  }

  void window(Rect r) {
    fill(r, 0xFAFAFA);
    fill({r.x, r.y, r.w, 32}, 0xD8D8D8);
    for (std::size_t line = r.y + 50; line + 12 < r.y + r.h; line += 22) {
      for (std::size_t word = r.x + 20; word + 60 < r.x + r.w; word += 70 + (line * 7 + word) % 30)
        fill({word, line, 40 + (word * 13 + line) % 20, 12}, 0x303030);
    }
  }

  // Puts the pixels of the desktop as it was first drawn back into `r`.
  void restore(Rect r) {
    for (std::size_t y = r.y; y < r.y + r.h && y < height_; ++y) {
      const std::size_t from = (y * width_ + r.x) * 4;
      const std::size_t bytes = (std::min(r.x + r.w, width_) - r.x) * 4;
      std::memcpy(&image_[from], &background_[from], bytes);
    }
  }

 private:
  std::size_t width_, height_;
  std::vector<std::uint8_t> image_;
  std::vector<std::uint8_t> background_;
};

enum class Scene { Still, Typing, MovingWindow };

// Changes the desktop for frame `n` (from 1) of `scene`; returns the rectangles it touched.
std::vector<Rect> change(Desktop& d, Scene scene, int n) {
  const auto frame = static_cast<std::size_t>(n);
  switch (scene) {
    case Scene::Still:
      return {};
    case Scene::Typing: {
      const std::size_t x = d.width() * 2 / 5 + (frame % 60) * 9, y = d.height() / 3;
      d.fill({x, y + 2, 8, 12}, 0x303030);  // a new character
      const bool caret_on = (frame / 15) % 2 == 0;
      d.fill({x + 10, y, 2, 16}, caret_on ? 0x000000 : 0xFAFAFA);
      return {{x, y, 12, 16}};
    }
    case Scene::MovingWindow: {
      const std::size_t w = d.width() / 4, h = d.height() / 4;
      const auto at = [&](std::size_t k) {
        return Rect{(k * 12) % (d.width() - w), (k * 6) % (d.height() - h - 40), w, h};
      };
      const Rect old = at(frame - 1), now = at(frame);
      d.restore(old);
      d.window(now);
      return {old, now};
    }
  }
  return {};
}

// A private Xvfb showing the desktop, and the agent's capturer of it.
class CapturedScreen {
 public:
  static std::unique_ptr<CapturedScreen> start(const Desktop& desktop, std::string& why_not) {
    auto screen = std::unique_ptr<CapturedScreen>(new CapturedScreen(desktop));
    if (!screen->server_.ok()) {
      why_not = screen->server_.failure();
      return nullptr;
    }
    screen->display_ = XOpenDisplay(screen->server_.display().c_str());
    if (!screen->display_) {
      why_not = "cannot connect to Xvfb";
      return nullptr;
    }
    Display* d = screen->display_;
    const int s = DefaultScreen(d);
    screen->image_ = XCreateImage(
        d, DefaultVisual(d, s), 24, ZPixmap, 0, nullptr, static_cast<unsigned>(desktop.width()),
        static_cast<unsigned>(desktop.height()), 32, static_cast<int>(desktop.width() * 4));
    if (!screen->image_) {
      why_not = "XCreateImage failed";
      return nullptr;
    }
    screen->draw(desktop, {{0, 0, desktop.width(), desktop.height()}});
    auto layer = nvr::platform::make_x11_display_layer(screen->server_.display(), {});
    auto capturer = layer->open_capturer(0);
    if (!capturer) {
      why_not = capturer.error().message();
      return nullptr;
    }
    screen->capturer_ = std::move(capturer).value();
    if (auto first = screen->capturer_->acquire_frame(ACQUIRE_TIMEOUT); !first) {
      why_not = first.error().message();
      return nullptr;
    }
    return screen;
  }

  ~CapturedScreen() {
    capturer_.reset();
    if (image_) {
      image_->data = nullptr;  // the desktop's own buffer
      XDestroyImage(image_);
    }
    if (display_) XCloseDisplay(display_);
  }

  // Draws `rects` of the desktop on the screen and waits until the server has done it.
  void draw(const Desktop& desktop, const std::vector<Rect>& rects) {
    image_->data = reinterpret_cast<char*>(const_cast<std::uint8_t*>(desktop.image().data()));
    for (const Rect& r : rects) {
      XPutImage(display_, DefaultRootWindow(display_), DefaultGC(display_, DefaultScreen(display_)),
                image_, static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.x),
                static_cast<int>(r.y), static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
    }
    XSync(display_, False);
  }

  nvr::platform::DisplayCapturer& capturer() { return *capturer_; }

 private:
  explicit CapturedScreen(const Desktop& desktop)
      : server_(static_cast<int>(desktop.width()), static_cast<int>(desktop.height())) {}

  nvr::test::PrivateXServer server_;
  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  std::unique_ptr<nvr::platform::DisplayCapturer> capturer_;
};

// OpenH264 driven directly with the agent's settings: only EncodeFrame is timed.
class LibraryEncoder {
 public:
  LibraryEncoder(std::size_t width, std::size_t height)
      : width_(width), height_(height), picture_(nvr::encode::i420_size(width, height)) {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) {
      encoder_ = nullptr;
      return;
    }
    ready_ = nvr::encode::detail::initialise_library_encoder(*encoder_, width, height).ok();
    std::memset(&info_, 0, sizeof(info_));
  }
  ~LibraryEncoder() {
    if (!encoder_) return;
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
  bool ready() const { return ready_; }

  // Milliseconds of EncodeFrame on `bgra` (width * 4 bytes per row), or nothing on failure.
  std::optional<double> encode(std::span<const std::uint8_t> bgra) {
    nvr::encode::bgra_to_i420(bgra, width_, height_, picture_);
    SSourcePicture source;
    std::memset(&source, 0, sizeof(source));
    source.iColorFormat = videoFormatI420;
    source.iStride[0] = static_cast<int>(width_);
    source.iStride[1] = source.iStride[2] = static_cast<int>(width_ / 2);
    source.pData[0] = picture_.data();
    source.pData[1] = picture_.data() + width_ * height_;
    source.pData[2] = source.pData[1] + width_ * height_ / 4;
    source.iPicWidth = static_cast<int>(width_);
    source.iPicHeight = static_cast<int>(height_);
    const auto t0 = Clock::now();
    if (encoder_->EncodeFrame(&source, &info_) != 0) return std::nullopt;
    return ms_since(t0);
  }

 private:
  ISVCEncoder* encoder_ = nullptr;
  bool ready_ = false;
  std::size_t width_, height_;
  std::vector<std::uint8_t> picture_;
  SFrameBSInfo info_;
};

void BM_CaptureAndEncode(benchmark::State& state, Scene scene, std::size_t width,
                         std::size_t height) {
  Desktop desktop(width, height);
  std::string why_not;
  auto screen = CapturedScreen::start(desktop, why_not);
  if (!screen) std::fprintf(stderr, "encode_bench: capture not measured: %s\n", why_not.c_str());

  auto agent = nvr::encode::create_encoder(width, height);
  if (!agent) return state.SkipWithError(agent.error().message().c_str());
  LibraryEncoder library(width, height);
  if (!library.ready()) return state.SkipWithError("OpenH264 did not initialise");

  const auto frame = [&]() -> std::span<const std::uint8_t> {
    return screen ? screen->capturer().frame() : std::span<const std::uint8_t>(desktop.image());
  };
  std::vector<double> capture_ms, agent_ms, library_ms, ratio, whole_ms, bytes;
  double first_ms = 0, first_bytes = 0;
  for (auto _ : state) {
    {
      const auto t0 = Clock::now();
      auto au = (*agent)->encode_frame(frame(), width, height);
      first_ms = ms_since(t0);
      if (!au) return state.SkipWithError(au.error().message().c_str());
      first_bytes = static_cast<double>(au->size());
      if (!library.encode(frame())) return state.SkipWithError("EncodeFrame failed");
    }
    for (int n = 1; n <= FRAMES; ++n) {
      const auto touched = change(desktop, scene, n);
      double capture = 0;
      if (screen) {
        screen->draw(desktop, touched);
        // A still screen costs the look for damage that finds none.
        const auto timeout = touched.empty() ? std::chrono::milliseconds(0) : ACQUIRE_TIMEOUT;
        const auto t0 = Clock::now();
        auto outcome = screen->capturer().acquire_frame(timeout);
        capture = ms_since(t0);
        if (!outcome) return state.SkipWithError(outcome.error().message().c_str());
        capture_ms.push_back(capture);
      }
      // Alternate which encoder goes first, so that neither always meets the other's caches.
      double ours = 0;
      std::optional<double> theirs;
      const auto run_agent = [&]() -> bool {
        const auto t0 = Clock::now();
        auto au = (*agent)->encode_frame(frame(), width, height);
        ours = ms_since(t0);
        if (!au) return false;
        bytes.push_back(static_cast<double>(au->size()));
        return true;
      };
      if (n % 2) {
        if (!run_agent()) return state.SkipWithError("encode_frame failed");
        theirs = library.encode(frame());
      } else {
        theirs = library.encode(frame());
        if (!run_agent()) return state.SkipWithError("encode_frame failed");
      }
      if (!theirs) return state.SkipWithError("EncodeFrame failed");
      agent_ms.push_back(ours);
      library_ms.push_back(*theirs);
      ratio.push_back(ours / *theirs);
      whole_ms.push_back(capture + ours);
    }
    state.SetIterationTime(percentile(agent_ms, 0.5) / 1e3);
  }
  state.counters["first_ms"] = first_ms;
  state.counters["first_bytes"] = first_bytes;
  state.counters["p50_ms"] = percentile(agent_ms, 0.5);
  state.counters["p95_ms"] = percentile(agent_ms, 0.95);
  state.counters["bytes_p50"] = percentile(bytes, 0.5);
  state.counters["bytes_p95"] = percentile(bytes, 0.95);
  state.counters["openh264_p50_ms"] = percentile(library_ms, 0.5);
  state.counters["openh264_p95_ms"] = percentile(library_ms, 0.95);
  state.counters["vs_openh264"] = percentile(ratio, 0.5);
  if (screen) {
    state.counters["capture_p50_ms"] = percentile(capture_ms, 0.5);
    state.counters["capture_p95_ms"] = percentile(capture_ms, 0.95);
    state.counters["capture_encode_p50_ms"] = percentile(whole_ms, 0.5);
    state.counters["capture_encode_p95_ms"] = percentile(whole_ms, 0.95);
  }
}

void register_all() {
  struct Size {
    const char* name;
    std::size_t width, height;
  };
  const Size sizes[] = {
      {"1280x720", 1280, 720}, {"1920x1080", 1920, 1080}, {"3840x2160", 3840, 2160}};
  const std::pair<const char*, Scene> scenes[] = {
      {"still", Scene::Still}, {"typing", Scene::Typing}, {"moving_window", Scene::MovingWindow}};
  for (const auto& size : sizes) {
    for (const auto& [name, scene] : scenes) {
      const std::string label = std::string("CaptureAndEncode/") + name + "/" + size.name;
      benchmark::RegisterBenchmark(label.c_str(), BM_CaptureAndEncode, scene, size.width,
                                   size.height)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
