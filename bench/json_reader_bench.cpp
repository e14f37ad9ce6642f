// The strict reader of signalling frames on large frames: time per frame (Google Benchmark) and
// the peak memory of reading one frame, measured in a child process so that each figure starts
// from the same heap. Counters: frame_bytes, peak_bytes (high-water mark of resident memory above
// what the child had before it read) and peak_per_frame_byte.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "signal/protocol.hpp"

namespace {

constexpr std::size_t MiB = 1024 * 1024;

// A relay whose offer carries one long SDP text: the shape of a legitimate large message.
std::string relay_with_long_text(std::size_t size) {
  std::string frame = R"({"t":"relay","session":"s","payload":{"k":"offer","mac":"00","sdp":")";
  frame.append(size - frame.size() - 3, 'a');
  frame += "\"}}";
  return frame;
}

// A pong whose ignored member is a dense array of small arrays: many values per byte.
std::string pong_with_dense_ignored_member(std::size_t size) {
  std::string frame = R"({"t":"pong","x":[)";
  while (frame.size() + 5 < size)
    frame += "[0],";
  frame += "[0]]}";
  return frame;
}

// A relay whose payload is a dense array of numbers: the generic value holds each one.
std::string relay_with_dense_payload(std::size_t size) {
  std::string frame = R"({"t":"relay","session":"s","payload":[)";
  while (frame.size() + 4 < size)
    frame += "10,";
  frame += "10]}";
  return frame;
}

long resident_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size())) * 1024;
  }
  return -1;
}

// Reads `frame` once in a child and returns the child's peak resident memory above its start.
double peak_bytes_of_one_read(const std::string& frame) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const long before = resident_bytes("VmRSS:");
    const bool ok = nvr::signal::deserialize_to_client(frame).has_value();
    const long peak = resident_bytes("VmHWM:");
    const double grown = ok ? static_cast<double>(peak - before) : -1;
    (void)!write(pipe_fds[1], &grown, sizeof grown);
    _exit(0);
  }
  close(pipe_fds[1]);
  double grown = -1;
  (void)!read(pipe_fds[0], &grown, sizeof grown);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return grown;
}

template <std::string (*Make)(std::size_t)>
void BM_ReadFrame(benchmark::State& state) {
  const std::string frame = Make(static_cast<std::size_t>(state.range(0)) * MiB);
  // Touch the frame's pages so the child's start counts them.
  benchmark::DoNotOptimize(frame.data());
  for (auto _ : state) {
    auto message = nvr::signal::deserialize_to_client(frame);
    if (!message) state.SkipWithError("the frame was not read");
    benchmark::DoNotOptimize(message);
  }
  const double peak = peak_bytes_of_one_read(frame);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["peak_bytes"] = peak;
  state.counters["peak_per_frame_byte"] = peak / static_cast<double>(frame.size());
}

BENCHMARK_TEMPLATE(BM_ReadFrame, relay_with_long_text)
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ReadFrame, pong_with_dense_ignored_member)
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ReadFrame, relay_with_dense_payload)
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
