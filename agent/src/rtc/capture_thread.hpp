// The capture thread of one live session: captures one display at a time, announces the display
// count and the captured index, follows the controller's display requests, publishes the captured
// display's rectangle for input mapping and hands encoded H.264 access units to the video sender.
//
// It runs on its own detached std::thread, outside the asynchronous run time, and may block
// (acquire time-out, sleeps, encoding). It never waits on another task: announcements go onto an
// unbounded queue and frames are only try-sent. It ends when `stopped` is set, when `frames` is
// closed, when no display can be opened at its start, or when no encoder can be made; ending drops
// the context, which closes both queues.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "encode/frame_encoder.hpp"
#include "platform/display_capture.hpp"
#include "rtc/session_records.hpp"
#include "runtime/queue.hpp"

namespace nvr::rtc {

inline constexpr std::chrono::milliseconds ACQUIRE_TIMEOUT{33};
inline constexpr std::chrono::milliseconds CAPTURE_RETRY_DELAY{500};
inline constexpr std::chrono::seconds OUTPUT_RESCAN_INTERVAL{3};
inline constexpr std::chrono::seconds STILL_FRAME_INTERVAL{1};
// The peer's key-frame requests are honoured at most this often: a receiver that keeps losing
// packets asks again and again, and every IDR frame is many times the size of a delta frame.
inline constexpr std::chrono::milliseconds KEYFRAME_REQUEST_INTERVAL{500};

// What the thread receives and owns. It holds the only sending ends of both queues.
struct CaptureContext {
  rt::Sender<EncodedFrame> frames;  // bounded, FRAME_QUEUE_DEPTH
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<SharedDisplayRect> capture_rect;
  std::shared_ptr<RequestedDisplay> requested_display;
  rt::Sender<ScreensUpdate> screen_updates;
  std::shared_ptr<KeyframeRequest> keyframe_request = std::make_shared<KeyframeRequest>(false);
};

// Monotonic time and sleeping, so the loop can run on a test's clock.
class CaptureClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~CaptureClock() = default;
  virtual time_point now() = 0;
  // Sleeps `duration`; zero or less still yields the processor.
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The parts of the world the loop works with.
struct CaptureDeps {
  std::unique_ptr<platform::DisplayLayer> display;
  encode::EncoderFactory make_encoder;
  std::shared_ptr<CaptureClock> clock;
};

// The steady clock and real sleeps.
std::shared_ptr<CaptureClock> steady_capture_clock();

// The real ones: the X11 display layer on DISPLAY with display order, the OpenH264 encoder and the
// steady clock.
CaptureDeps default_capture_deps();

// The thread body with the real parts.
void run_capture_thread(CaptureContext context);
// The thread body over the given parts.
void run_capture_thread(CaptureContext context, CaptureDeps deps);

}  // namespace nvr::rtc
