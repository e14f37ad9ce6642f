// A capture thread for tests of the video path: encodes a moving synthetic pattern with OpenH264
// at about 30 frames a second, announces two displays with the second captured, and records that
// it has ended.
#pragma once

#include <atomic>
#include <memory>

#include "rtc/media_tasks.hpp"

namespace nvr::test {

struct TestCaptureState {
  // Whether IDR frames go out only when the peer asked for one (the encoder's own are dropped).
  bool key_frames_on_request_only = false;
  std::atomic<int> keyframe_requests{0};
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::atomic<int> frames_sent{0};
};

// A launcher whose frames are `width` x `height`; `paced` false sends as fast as the queue takes.
rtc::CaptureLauncher test_capture_launcher(std::shared_ptr<TestCaptureState> state, int width,
                                           int height, bool paced = true);

}  // namespace nvr::test
