// Synthetic frames for the video path's tests, encoded by the agent's own screen encoder.
#include "support/webrtc_test_capture.hpp"

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "encode/screen_encoder.hpp"
#include "rtc/h264_access_unit.hpp"

namespace nvr::test {

namespace {

// A bright bar that moves over a grey gradient, with a tint that changes every frame, in BGRA.
void draw_pattern(std::vector<std::uint8_t>& bgra, int width, int height, int n) {
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      const bool bar = ((col + n * 8) % width) < width / 8;
      const auto grey = bar ? std::uint8_t{235} : static_cast<std::uint8_t>((row + col + n) & 0xFF);
      std::uint8_t* pixel = &bgra[(static_cast<std::size_t>(row) * width + col) * 4];
      pixel[0] = static_cast<std::uint8_t>(grey ^ (n % 32));
      pixel[1] = grey;
      pixel[2] = grey;
      pixel[3] = 255;
    }
}

}  // namespace

rtc::CaptureLauncher test_capture_launcher(std::shared_ptr<TestCaptureState> state, int width,
                                           int height, bool paced) {
  return [state, width, height, paced](
             rt::Sender<rtc::EncodedFrame> frames, std::shared_ptr<std::atomic<bool>> stopped,
             std::shared_ptr<rtc::SharedDisplayRect> capture_rect,
             std::shared_ptr<rtc::RequestedDisplay>, rt::Sender<rtc::ScreensUpdate> screens,
             std::shared_ptr<rtc::KeyframeRequest> keyframe_request) {
    state->started = true;
    auto encoder =
        encode::create_encoder(static_cast<std::size_t>(width), static_cast<std::size_t>(height));
    if (encoder.ok()) {
      std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
      capture_rect->store({0, 0, width, height});
      screens.push({2, 1});
      auto next = std::chrono::steady_clock::now();
      for (int n = 0; !stopped->load(); ++n) {
        draw_pattern(bgra, width, height, n);
        const bool requested = keyframe_request->exchange(false);
        if (requested) {
          ++state->keyframe_requests;
          (*encoder)->force_intra_frame();
        }
        auto bytes = (*encoder)->encode_frame(bgra, static_cast<std::size_t>(width),
                                              static_cast<std::size_t>(height));
        const bool unasked_key_frame = state->key_frames_on_request_only && !requested &&
                                       bytes.ok() && rtc::is_idr_access_unit(*bytes);
        if (bytes.ok() && !bytes->empty() && !unasked_key_frame) {
          const auto sent = frames.try_send(rtc::EncodedFrame{std::move(*bytes)});
          if (sent == rt::TrySend::Closed) break;
          if (sent == rt::TrySend::Accepted) ++state->frames_sent;
        }
        if (paced) {
          next += rtc::FRAME_INTERVAL;
          std::this_thread::sleep_until(next);
        }
      }
    }
    state->ended = true;
  };
}

}  // namespace nvr::test
