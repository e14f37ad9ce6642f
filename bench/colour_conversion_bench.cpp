// Speed of bgra_to_i420 against libyuv's ARGBToI420 (a different rounding: a speed reference
// only) and against a plain copy of the same BGRA bytes, measured side by side in every iteration
// and reported as ratios (below 1 is faster than the reference). The single implementations are
// measured too.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "encode/i420.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nvr::encode::i420_size;

std::vector<std::uint8_t> random_bgra(std::size_t width, std::size_t height) {
  std::vector<std::uint8_t> image(width * height * 4);
  std::mt19937 rng(1);
  for (auto& v : image)
    v = static_cast<std::uint8_t>(rng());
  return image;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_BgraToI420VersusLibyuvAndCopy(benchmark::State& state) {
  const auto width = static_cast<std::size_t>(state.range(0));
  const auto height = static_cast<std::size_t>(state.range(1));
  const auto bgra = random_bgra(width, height);
  std::vector<std::uint8_t> ours(i420_size(width, height));
  std::vector<std::uint8_t> theirs(i420_size(width, height));
  std::vector<std::uint8_t> copy(bgra.size());
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  std::uint8_t* y = theirs.data();
  std::uint8_t* u = y + width * height;
  std::uint8_t* v = u + width * height / 4;

  double ours_s = 0, libyuv_s = 0, copy_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    nvr::encode::bgra_to_i420(bgra, width, height, ours);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    libyuv::ARGBToI420(bgra.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    std::memcpy(copy.data(), bgra.data(), bgra.size());
    benchmark::ClobberMemory();
    const auto t3 = Clock::now();
    ours_s += seconds(t1 - t0);
    libyuv_s += seconds(t2 - t1);
    copy_s += seconds(t3 - t2);
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["vs_libyuv"] = ours_s / libyuv_s;
  state.counters["vs_copy"] = ours_s / copy_s;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bgra.size()));
}
BENCHMARK(BM_BgraToI420VersusLibyuvAndCopy)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

template <void (*Convert)(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*)>
void BM_Implementation(benchmark::State& state) {
  const std::size_t width = 1920, height = 1080;
  const auto bgra = random_bgra(width, height);
  std::vector<std::uint8_t> out(i420_size(width, height));
  for (auto _ : state) {
    Convert(bgra.data(), width, height, out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bgra.size()));
}
BENCHMARK(BM_Implementation<nvr::encode::detail::bgra_to_i420_scalar>)
    ->Name("BM_Scalar_1920x1080")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Implementation<nvr::encode::detail::bgra_to_i420_sse2>)
    ->Name("BM_Sse2_1920x1080")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Implementation<nvr::encode::detail::bgra_to_i420_avx2>)
    ->Name("BM_Avx2_1920x1080")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
