// Headless Chromium as the controller of a peer session test: a Node child process running
// tests/browser/controller_peer.mjs, spoken to in JSON lines over its stdin and stdout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace nvr::test {

class BrowserPeer {
 public:
  // Starts the browser; `config` is {"iceServers": [...], "iceTransportPolicy": ...};
  // `tests_dir` is the source folder agent/tests.
  BrowserPeer(const nlohmann::json& config, const std::filesystem::path& tests_dir);
  ~BrowserPeer();
  BrowserPeer(const BrowserPeer&) = delete;
  BrowserPeer& operator=(const BrowserPeer&) = delete;

  // Why the browser cannot run here, or nothing.
  static std::optional<std::string> unavailable(const std::filesystem::path& tests_dir);

  void send(const nlohmann::json& message);
  // The next message from the browser, waiting at most `limit`.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit);

 private:
  void read_lines();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<nlohmann::json> messages_;
  bool ended_ = false;
};

}  // namespace nvr::test
