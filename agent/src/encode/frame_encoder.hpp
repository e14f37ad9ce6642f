// What the capture thread needs from a video encoder: one instance per even frame size, an IDR
// request, and the encoding of one BGRA desktop image into one access unit. ScreenEncoder is the
// real one; tests give the capture loop fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace nvr::encode {

class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;

  // The even size this instance encodes.
  virtual std::size_t width() const = 0;
  virtual std::size_t height() const = 0;

  // Whether the codec can encode this instance's size at all. A size it refuses is refused for
  // every frame, so the caller asks before converting any image and offers none of that size.
  virtual Result<void> check_size() const = 0;

  // Asks for the next encoded frame to be an IDR frame. Best effort: a refusal is ignored.
  virtual void force_intra_frame() = 0;

  // Encodes the top-left width() x height() pixels of `bgra` (frame_width * 4 bytes per row, rows
  // packed; frame_width >= width(), frame_height >= height()). The bytes are the H.264 Annex B
  // stream of one access unit, or empty when the encoder produced nothing (a skipped frame).
  virtual Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> bgra,
                                                         std::size_t frame_width,
                                                         std::size_t frame_height) = 0;
};

// Makes an encoder for an even width and height; an error means no encoder can be made.
using EncoderFactory =
    std::function<Result<std::unique_ptr<FrameEncoder>>(std::size_t width, std::size_t height)>;

}  // namespace nvr::encode
