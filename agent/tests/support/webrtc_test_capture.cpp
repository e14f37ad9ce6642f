// OpenH264-encoded synthetic frames for the video path's tests.
#include "support/webrtc_test_capture.hpp"

#include <wels/codec_api.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace nvr::test {

namespace {

class PatternEncoder {
 public:
  PatternEncoder(int width, int height) : width_(width), height_(height) {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) {
      encoder_ = nullptr;
      return;
    }
    SEncParamBase param{};
    param.iUsageType = SCREEN_CONTENT_REAL_TIME;
    param.iPicWidth = width;
    param.iPicHeight = height;
    param.iTargetBitrate = 1'000'000;
    param.iRCMode = RC_BITRATE_MODE;
    param.fMaxFrameRate = 30.0f;
    if (encoder_->Initialize(&param) != 0) {
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
    }
    int format = videoFormatI420;
    if (encoder_) encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    planes_.resize(static_cast<std::size_t>(width * height * 3 / 2));
  }
  ~PatternEncoder() {
    if (encoder_) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
    }
  }
  explicit operator bool() const { return encoder_ != nullptr; }

  // One access unit of frame `n`: a bright bar that moves over a gradient.
  std::vector<std::uint8_t> encode(int n) {
    std::uint8_t* y = planes_.data();
    std::uint8_t* u = y + width_ * height_;
    std::uint8_t* v = u + width_ * height_ / 4;
    for (int row = 0; row < height_; ++row)
      for (int col = 0; col < width_; ++col) {
        const bool bar = ((col + n * 8) % width_) < width_ / 8;
        y[row * width_ + col] = bar ? 235 : static_cast<std::uint8_t>((row + col + n) & 0xFF);
      }
    std::memset(u, static_cast<int>(128 + (n % 32)),
                static_cast<std::size_t>(width_ * height_ / 4));
    std::memset(v, 128, static_cast<std::size_t>(width_ * height_ / 4));
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = width_;
    picture.iPicHeight = height_;
    picture.iStride[0] = width_;
    picture.iStride[1] = picture.iStride[2] = width_ / 2;
    picture.pData[0] = y;
    picture.pData[1] = u;
    picture.pData[2] = v;
    SFrameBSInfo info{};
    std::vector<std::uint8_t> out;
    if (encoder_->EncodeFrame(&picture, &info) != cmResultSuccess) return out;
    if (info.eFrameType == videoFrameTypeSkip) return out;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      const SLayerBSInfo& l = info.sLayerInfo[layer];
      int size = 0;
      for (int nal = 0; nal < l.iNalCount; ++nal)
        size += l.pNalLengthInByte[nal];
      out.insert(out.end(), l.pBsBuf, l.pBsBuf + size);
    }
    return out;
  }

 private:
  ISVCEncoder* encoder_ = nullptr;
  int width_;
  int height_;
  std::vector<std::uint8_t> planes_;
};

}  // namespace

rtc::CaptureLauncher test_capture_launcher(std::shared_ptr<TestCaptureState> state, int width,
                                           int height, bool paced) {
  return [state, width, height, paced](
             rt::Sender<rtc::EncodedFrame> frames, std::shared_ptr<std::atomic<bool>> stopped,
             std::shared_ptr<rtc::SharedDisplayRect> capture_rect,
             std::shared_ptr<rtc::RequestedDisplay>, rt::Sender<rtc::ScreensUpdate> screens) {
    state->started = true;
    PatternEncoder encoder(width, height);
    if (encoder) {
      capture_rect->store({0, 0, width, height});
      screens.push({2, 1});
      auto next = std::chrono::steady_clock::now();
      for (int n = 0; !stopped->load(); ++n) {
        auto bytes = encoder.encode(n);
        if (!bytes.empty()) {
          const auto sent = frames.try_send(rtc::EncodedFrame{std::move(bytes)});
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
