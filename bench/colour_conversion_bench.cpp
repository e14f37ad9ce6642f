// Speed of bgra_to_i420 against libyuv's ARGBToI420 (a different rounding: a speed reference
// only) and against a plain copy of the same BGRA bytes.
//
// The contenders run interleaved: every round times each of them once, in an order that rotates
// from round to round, so neither the position in the round nor a drift of the machine's load
// favours one. Each round gives one ratio per pair; the figures are the medians of those ratios
// (below 1 is faster than the reference) and the median time of each contender.
//
// Hot: the same source image every round, as a benchmark loop naturally does. Cold: every call
// reads a source buffer that has not been touched for longer than the last-level cache holds, as
// in the encode loop, where the capture has just written the image and the encoder has since
// walked over its own buffers.
//
// The single implementations are measured the same way against libyuv; one that this processor
// cannot run is skipped with a message rather than measured under its name.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "encode/i420.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nvr::encode::i420_size;

constexpr int ROUNDS = 60;
// When the processor does not say: larger than the last-level cache of most machines.
constexpr std::size_t FALLBACK_CACHE_BYTES = 64u << 20;

std::size_t last_level_cache_bytes() {
  for (const int name : {_SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
    const long bytes = sysconf(name);
    if (bytes > 0) return static_cast<std::size_t>(bytes);
  }
  return FALLBACK_CACHE_BYTES;
}

std::vector<std::uint8_t> random_bgra(std::size_t width, std::size_t height, unsigned seed) {
  std::vector<std::uint8_t> image(width * height * 4);
  std::mt19937 rng(seed);
  for (auto& v : image)
    v = static_cast<std::uint8_t>(rng());
  return image;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One contender: converts (or copies) `source` into its own output buffer.
struct Contender {
  std::string name;
  std::function<void(const std::uint8_t* source)> run;
};

// Source images for the rounds. Hot: one image. Cold: enough images that the ones read since a
// buffer's last use add up to twice the last-level cache, taken in turn.
class Sources {
 public:
  Sources(std::size_t width, std::size_t height, bool cold) {
    const std::size_t bytes = width * height * 4;
    std::size_t count = 1;
    if (cold) count = std::max<std::size_t>(2, 2 * last_level_cache_bytes() / bytes + 2);
    for (std::size_t i = 0; i < count; ++i)
      images_.push_back(random_bgra(width, height, static_cast<unsigned>(i + 1)));
  }
  const std::uint8_t* next() {
    const std::uint8_t* image = images_[next_].data();
    next_ = (next_ + 1) % images_.size();
    return image;
  }

 private:
  std::vector<std::vector<std::uint8_t>> images_;
  std::size_t next_ = 0;
};

// Runs ROUNDS rounds of all contenders and reports the median of the per-round ratio of contender
// `timed` to each other one ("<timed>_vs_<other>") and every median time in microseconds. The
// benchmark's own time is the median time of `timed`.
void run_rounds(benchmark::State& state, std::vector<Contender>& contenders, Sources& sources,
                std::size_t timed) {
  const std::size_t n = contenders.size();
  std::vector<std::vector<double>> times(n);
  std::vector<std::vector<double>> ratios(n);
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      std::vector<double> seconds(n);
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t c = (k + static_cast<std::size_t>(round)) % n;
        const std::uint8_t* source = sources.next();
        const auto t0 = Clock::now();
        contenders[c].run(source);
        benchmark::ClobberMemory();
        seconds[c] = std::chrono::duration<double>(Clock::now() - t0).count();
      }
      for (std::size_t c = 0; c < n; ++c) {
        times[c].push_back(seconds[c]);
        ratios[c].push_back(seconds[timed] / seconds[c]);
      }
    }
    state.SetIterationTime(median(times[timed]));
  }
  for (std::size_t c = 0; c < n; ++c) {
    state.counters[contenders[c].name + "_us"] = median(times[c]) * 1e6;
    if (c != timed) {
      state.counters[contenders[timed].name + "_vs_" + contenders[c].name] = median(ratios[c]);
    }
  }
}

Contender libyuv_contender(std::size_t width, std::size_t height, std::vector<std::uint8_t>& out) {
  out.resize(i420_size(width, height));
  return {"libyuv", [&out, width, height](const std::uint8_t* source) {
            const int w = static_cast<int>(width), h = static_cast<int>(height);
            std::uint8_t* y = out.data();
            std::uint8_t* u = y + width * height;
            std::uint8_t* v = u + width * height / 4;
            libyuv::ARGBToI420(source, w * 4, y, w, u, w / 2, v, w / 2, w, h);
          }};
}

// bgra_to_i420 as the agent calls it, libyuv and a copy, interleaved.
void BM_OursLibyuvCopy(benchmark::State& state, std::size_t width, std::size_t height, bool cold) {
  Sources sources(width, height, cold);
  std::vector<std::uint8_t> theirs, ours(i420_size(width, height)), copy(width * height * 4);
  std::vector<Contender> contenders = {
      libyuv_contender(width, height, theirs),
      {"ours",
       [&](const std::uint8_t* source) {
         nvr::encode::bgra_to_i420({source, width * height * 4}, width, height, ours);
       }},
      {"copy", [&](const std::uint8_t* source) { std::memcpy(copy.data(), source, copy.size()); }}};
  run_rounds(state, contenders, sources, 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(width * height * 4));
}

using Converter = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::uint8_t*);

// One implementation against libyuv, interleaved.
void BM_Implementation(benchmark::State& state, Converter convert, bool runnable, std::size_t width,
                       std::size_t height, bool cold) {
  if (!runnable) return state.SkipWithError("this processor cannot run this implementation");
  Sources sources(width, height, cold);
  std::vector<std::uint8_t> theirs, ours(i420_size(width, height));
  std::vector<Contender> contenders = {
      libyuv_contender(width, height, theirs),
      {"impl", [&](const std::uint8_t* source) { convert(source, width, height, ours.data()); }}};
  run_rounds(state, contenders, sources, 1);
}

struct Size {
  const char* name;
  std::size_t width, height;
};
constexpr Size SIZES[] = {
    {"1280x720", 1280, 720},
    {"1920x1080", 1920, 1080},
    {"2560x1440", 2560, 1440},
    {"3840x2160", 3840, 2160},
};

void register_all() {
  for (const Size& size : SIZES) {
    for (const bool cold : {false, true}) {
      const std::string cache = cold ? "/cold" : "/hot";
      benchmark::RegisterBenchmark(("OursLibyuvCopy/" + std::string(size.name) + cache).c_str(),
                                   BM_OursLibyuvCopy, size.width, size.height, cold)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  struct Implementation {
    const char* name;
    Converter convert;
    bool runnable;
  };
  const Implementation implementations[] = {
      {"scalar", nvr::encode::detail::bgra_to_i420_scalar, true},
      {"sse2", nvr::encode::detail::bgra_to_i420_sse2, true},
      {"avx2", nvr::encode::detail::bgra_to_i420_avx2, nvr::encode::detail::avx2_supported()},
  };
  for (const auto& impl : implementations) {
    for (const bool cold : {false, true}) {
      const std::string name =
          std::string("Implementation/") + impl.name + "/1920x1080" + (cold ? "/cold" : "/hot");
      benchmark::RegisterBenchmark(name.c_str(), BM_Implementation, impl.convert, impl.runnable,
                                   std::size_t{1920}, std::size_t{1080}, cold)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
