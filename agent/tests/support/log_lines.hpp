// A log sink that keeps every line, for tests that count what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace nvr::test {

struct LogLines final : log::Sink {
  void write(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  // How many lines hold `text`.
  int count(std::string_view text) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& l : lines)
      n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

}  // namespace nvr::test
