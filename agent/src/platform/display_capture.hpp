// The display layer: which displays belong to the desktop, and capturing the image of one of them.
//
// Only the capture thread uses a DisplayLayer and the capturers it opens; nothing here is shared
// with other threads and no lock is taken. Errors are values; nothing here logs: the capture
// thread decides what a failure means (retry after a pause, or give up).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtc/session_records.hpp"
#include "util/error.hpp"

namespace nvr::platform {

// One display found by enumerate_outputs: its rectangle in desktop coordinates and the name the
// display system gives it (for diagnostics only).
struct DisplayOutput {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::string name;
};

// How outputs are numbered: sorts a list in found order into the order the agent announces.
using OutputOrder = std::function<void(std::vector<DisplayOutput>&)>;

enum class AcquireOutcome {
  NewImage,    // frame() now holds a new image of the display
  NoNewImage,  // nothing changed within the time-out; frame() is as before
  AccessLost,  // the display layout changed: this capturer is stale and must be reopened; every
               // later acquire on it reports AccessLost again
};

// One open capture of one display. frame() holds the last image copied out: BGRA (bytes B, G, R,
// A per pixel), frame_width() * 4 bytes per row, rows top to bottom and packed; empty and
// has_frame() false until the first image is copied.
class DisplayCapturer {
 public:
  virtual ~DisplayCapturer() = default;
  DisplayCapturer(const DisplayCapturer&) = delete;
  DisplayCapturer& operator=(const DisplayCapturer&) = delete;

  // Waits up to `timeout` for the display's image to change and copies it when it did. The first
  // call after opening copies an image whatever happened. An error is temporary as far as this
  // layer knows: the caller may try again later. Lost access is not: once reported it is the
  // outcome of every later call, so a caller whose reopen failed meets it again and retries.
  virtual Result<AcquireOutcome> acquire_frame(std::chrono::milliseconds timeout) = 0;

  // The index in display order after clamping; fixed for the capturer's life.
  std::size_t display_index() const { return display_index_; }
  // The display's rectangle when it was opened; fixed for the capturer's life.
  rtc::DisplayRect rect() const { return rect_; }

  std::span<const std::uint8_t> frame() const { return frame_; }
  std::size_t frame_width() const { return frame_width_; }
  std::size_t frame_height() const { return frame_height_; }
  bool has_frame() const { return has_frame_; }

 protected:
  DisplayCapturer(std::size_t display_index, rtc::DisplayRect rect)
      : display_index_(display_index),
        rect_(rect),
        frame_width_(static_cast<std::size_t>(static_cast<std::int64_t>(rect.width))),
        frame_height_(static_cast<std::size_t>(static_cast<std::int64_t>(rect.height))) {}

  // Implementations copy each image here and then call image_stored.
  std::vector<std::uint8_t>& frame_buffer() { return frame_; }
  void image_stored(std::size_t width, std::size_t height) {
    frame_width_ = width;
    frame_height_ = height;
    has_frame_ = true;
  }

 private:
  std::size_t display_index_;
  rtc::DisplayRect rect_;
  std::vector<std::uint8_t> frame_;
  std::size_t frame_width_;
  std::size_t frame_height_;
  bool has_frame_ = false;
};

class DisplayLayer {
 public:
  virtual ~DisplayLayer() = default;

  // The displays of the desktop at this moment, in display order (possibly none), or an error.
  // Keeps no state between calls.
  virtual Result<std::vector<DisplayOutput>> enumerate_outputs() = 0;

  // Opens a capture of display min(index, count - 1) in display order; the capturer's
  // display_index() tells a clamped request from the one asked for. "no display output" when the
  // desktop has none.
  virtual Result<std::unique_ptr<DisplayCapturer>> open_capturer(std::size_t index) = 0;
};

// The X11 display layer: RandR monitors as outputs, XShm images (plain image requests where the
// server cannot share memory with the agent), XDamage for changes. Connects to
// `display_name`, or to the DISPLAY of the environment when it is empty; each capturer keeps its
// own connection. Outputs are numbered with `order`.
std::unique_ptr<DisplayLayer> make_x11_display_layer(std::string display_name, OutputOrder order);

}  // namespace nvr::platform
