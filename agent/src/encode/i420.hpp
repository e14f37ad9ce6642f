// BGRA to I420 conversion with fixed integer BT.601 limited-range coefficients.
//
// Every implementation here produces exactly the bytes of the scalar reference: the vector paths
// are only faster ways to compute the same integer formulas, so the encoder's input never depends
// on the processor the agent runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nvr::encode {

// Size in bytes of an I420 image of an even width and height: the Y plane, then U, then V.
constexpr std::size_t i420_size(std::size_t width, std::size_t height) {
  return width * height * 3 / 2;
}

// Converts `bgra` (bytes B, G, R, A per pixel, width * 4 bytes per row, rows packed) into `i420`
// (i420_size(width, height) bytes). `width` and `height` must be even; A is ignored.
//   Y = ((66 R + 129 G + 25 B) >> 8) + 16 for every pixel;
//   per 2x2 block, with each channel averaged as (a + b + c + d + 2) >> 2:
//   U = ((112 B' - 74 G' - 38 R') >> 8) + 128, V = ((112 R' - 94 G' - 18 B') >> 8) + 128,
//   the shifts arithmetic (rounding towards minus infinity).
void bgra_to_i420(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height,
                  std::span<std::uint8_t> i420);

// The individual implementations, for tests and benchmarks. Same contract as bgra_to_i420.
namespace detail {
void bgra_to_i420_scalar(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                         std::uint8_t* i420);
void bgra_to_i420_sse2(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                       std::uint8_t* i420);
void bgra_to_i420_avx2(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                       std::uint8_t* i420);
// True when the processor runs AVX2 code; bgra_to_i420 then uses bgra_to_i420_avx2.
bool avx2_supported();
}  // namespace detail

}  // namespace nvr::encode
