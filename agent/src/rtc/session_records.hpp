// The small records that one support session's media tasks, input reader and capture thread
// share: the captured display's rectangle, the requested display index, the display list
// announcements and the encoded frames.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/queue.hpp"

namespace nvr::rtc {

inline constexpr std::size_t FRAME_QUEUE_DEPTH = 4;

// A display's rectangle in desktop coordinates, in pixels.
struct DisplayRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const DisplayRect&) const = default;
};

// The captured display's rectangle; the lock is held only to copy or store the four numbers.
class SharedDisplayRect {
 public:
  explicit SharedDisplayRect(DisplayRect rect) : rect_(rect) {}
  DisplayRect load() const {
    std::lock_guard lock(mutex_);
    return rect_;
  }
  void store(DisplayRect rect) {
    std::lock_guard lock(mutex_);
    rect_ = rect;
  }

 private:
  mutable std::mutex mutex_;
  DisplayRect rect_;
};

struct ScreensUpdate {
  std::size_t n = 1;    // number of displays, at least 1
  std::size_t cur = 0;  // index of the captured display in display order
  bool operator==(const ScreensUpdate&) const = default;
};

// The bytes of one encoded H.264 access unit (Annex B); never empty.
struct EncodedFrame {
  std::vector<std::uint8_t> bytes;
};

using RequestedDisplay = std::atomic<std::size_t>;

// Set by the stack when the peer asks for a key frame (a picture loss indication or a full
// intra request); taken by the capture thread, whose next frame is then an IDR frame.
using KeyframeRequest = std::atomic<bool>;

}  // namespace nvr::rtc
