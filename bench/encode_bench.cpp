// Time per frame of the encode step on a 1920 x 1080 desktop-like image: crop into the encoder's
// buffer, convert to I420 and encode with OpenH264. One case changes a small area every frame (a
// blinking caret and a line of typing), the other re-encodes an unchanged screen (the still frame).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "encode/screen_encoder.hpp"

namespace {

constexpr std::size_t WIDTH = 1920, HEIGHT = 1080;

void fill(std::vector<std::uint8_t>& image, std::size_t x0, std::size_t y0, std::size_t w,
          std::size_t h, std::uint32_t bgra) {
  for (std::size_t y = y0; y < y0 + h && y < HEIGHT; ++y) {
    for (std::size_t x = x0; x < x0 + w && x < WIDTH; ++x) {
      std::uint8_t* p = &image[(y * WIDTH + x) * 4];
      p[0] = bgra & 0xFF;
      p[1] = (bgra >> 8) & 0xFF;
      p[2] = (bgra >> 16) & 0xFF;
      p[3] = 0xFF;
    }
  }
}

// A desktop: a flat background, a task bar, two windows with title bars and lines of "text".
std::vector<std::uint8_t> desktop() {
  std::vector<std::uint8_t> image(WIDTH * HEIGHT * 4);
  fill(image, 0, 0, WIDTH, HEIGHT, 0x2F5D8A);
  fill(image, 0, HEIGHT - 40, WIDTH, 40, 0x202020);
  for (const auto& [x, y, w, h] : {std::array<std::size_t, 4>{120, 90, 900, 640},
                                   std::array<std::size_t, 4>{700, 300, 1000, 600}}) {
    fill(image, x, y, w, h, 0xFAFAFA);
    fill(image, x, y, w, 32, 0xD8D8D8);
    for (std::size_t line = y + 50; line + 12 < y + h; line += 22) {
      for (std::size_t word = x + 20; word + 60 < x + w; word += 70 + (line * 7 + word) % 30) {
        fill(image, word, line, 40 + (word * 13 + line) % 20, 12, 0x303030);
      }
    }
  }
  return image;
}

void BM_EncodeDesktopWithTyping(benchmark::State& state) {
  auto image = desktop();
  auto encoder = nvr::encode::create_encoder(WIDTH, HEIGHT);
  if (!encoder) return state.SkipWithError(encoder.error().message().c_str());
  std::size_t frame = 0, bytes = 0;
  for (auto _ : state) {
    const bool caret_on = (frame / 15) % 2 == 0;
    fill(image, 760 + (frame % 60) * 9, 352, 8, 12, 0x303030);  // a new character
    fill(image, 760 + (frame % 60) * 9 + 10, 350, 2, 16, caret_on ? 0x000000 : 0xFAFAFA);
    auto au = (*encoder)->encode_frame(image, WIDTH, HEIGHT);
    if (!au) return state.SkipWithError(au.error().message().c_str());
    bytes += au->size();
    ++frame;
  }
  state.counters["bytes_per_frame"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EncodeDesktopWithTyping)->Unit(benchmark::kMillisecond);

void BM_EncodeUnchangedDesktop(benchmark::State& state) {
  const auto image = desktop();
  auto encoder = nvr::encode::create_encoder(WIDTH, HEIGHT);
  if (!encoder) return state.SkipWithError(encoder.error().message().c_str());
  for (auto _ : state) {
    auto au = (*encoder)->encode_frame(image, WIDTH, HEIGHT);
    if (!au) return state.SkipWithError(au.error().message().c_str());
    benchmark::DoNotOptimize(au->data());
  }
}
BENCHMARK(BM_EncodeUnchangedDesktop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
