// The H.264 encoder of the captured screen, on OpenH264: fixed low-latency screen-content
// settings, a bit rate proportional to the pixel count, lazy initialisation on the first frame
// (retried on every frame until it works) and the even-size crop of each desktop image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "encode/frame_encoder.hpp"
#include "util/error.hpp"

class ISVCEncoder;

namespace nvr::encode {

inline constexpr std::uint32_t MIN_BITRATE = 1'500'000;
inline constexpr std::uint32_t MAX_BITRATE = 6'000'000;
inline constexpr unsigned INTRA_PERIOD = 120;
inline constexpr std::size_t MAX_ENCODE_LONG_SIDE = 3840;
inline constexpr std::size_t MAX_ENCODE_SHORT_SIDE = 2160;

inline constexpr const char* MAX_RESOLUTION_ERROR =
    "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";

// Whether the encoder takes an even size: MAX_RESOLUTION_ERROR when a side exceeds its limit.
Result<void> check_encode_size(std::size_t width, std::size_t height);

// 2 * width * height as a 32-bit value, bounded to [MIN_BITRATE, MAX_BITRATE].
std::uint32_t target_bitrate(std::size_t width, std::size_t height);

// Copies the top-left `width` x `height` pixels of a packed BGRA image `frame_width` pixels wide
// into `out` (width * 4 bytes per row).
void crop_bgra(std::span<const std::uint8_t> frame, std::size_t frame_width, std::size_t width,
               std::size_t height, std::span<std::uint8_t> out);

class ScreenEncoder final : public FrameEncoder {
 public:
  ~ScreenEncoder() override;
  ScreenEncoder(const ScreenEncoder&) = delete;
  ScreenEncoder& operator=(const ScreenEncoder&) = delete;

  std::size_t width() const override { return width_; }
  std::size_t height() const override { return height_; }
  bool initialised() const { return initialised_; }

  Result<void> check_size() const override { return check_encode_size(width_, height_); }
  void force_intra_frame() override;
  Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> bgra,
                                                 std::size_t frame_width,
                                                 std::size_t frame_height) override;

 private:
  friend Result<std::unique_ptr<ScreenEncoder>> create_encoder(std::size_t, std::size_t);
  struct Output;
  ScreenEncoder(ISVCEncoder* encoder, std::size_t width, std::size_t height);
  Result<void> initialise();

  ISVCEncoder* encoder_;
  std::size_t width_;
  std::size_t height_;
  bool initialised_ = false;
  std::vector<std::uint8_t> picture_;      // I420
  std::vector<std::uint8_t> crop_buffer_;  // BGRA, width_ * 4 bytes per row
  std::unique_ptr<Output> output_;
};

// Makes an encoder instance for an even width and height. Nothing is sent to the library until
// the first encode_frame.
Result<std::unique_ptr<ScreenEncoder>> create_encoder(std::size_t width, std::size_t height);

// create_encoder as an EncoderFactory, for the capture thread.
EncoderFactory screen_encoder_factory();

}  // namespace nvr::encode
