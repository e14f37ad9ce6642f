// The Node child that drives headless Chromium for the peer session tests.
#include "support/webrtc_browser.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

// Starts a Node child with pipes on its stdin and stdout and exchanges one JSON message per line
// with it. send() writes from the calling thread, while a reader thread splits the output into
// messages and queues them under a mutex for next(). When the output ends, the reader sets a flag
// that wakes waiting callers. Destruction asks the child to quit, waits for it, and joins the
// reader before closing the pipe it reads.
extern char** environ;

namespace nvr::test {

namespace {

std::filesystem::path script(const std::filesystem::path& tests_dir) {
  return tests_dir / "browser" / "controller_peer.mjs";
}
// The repository's e2e/node_modules, two levels above agent/tests.
std::filesystem::path node_modules(const std::filesystem::path& tests_dir) {
  return tests_dir.parent_path().parent_path() / "e2e" / "node_modules";
}
constexpr const char* CHROMIUM = "/usr/bin/chromium";
constexpr const char* NODE = "/usr/bin/node";

}  // namespace

// Checks in order and names the first piece that is missing.
std::optional<std::string> BrowserPeer::unavailable(const std::filesystem::path& tests_dir) {
  if (access(CHROMIUM, X_OK) != 0) return "no chromium";
  if (access(NODE, X_OK) != 0) return "no node";
  if (!std::filesystem::exists(node_modules(tests_dir) / "playwright-core"))
    return "no playwright-core: run npm ci in e2e/";
  return std::nullopt;
}

BrowserPeer::BrowserPeer(const nlohmann::json& config, const std::filesystem::path& tests_dir) {
  // A browser that has already quit must not end the test through a write to its closed pipe.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must not keep the write end of its own stdin, or it would not see end of input when
  // the parent closes its side.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string script_path = script(tests_dir).string();
  const std::string config_text = config.dump();
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    env_strings.emplace_back(*e);
  env_strings.push_back("NVR_E2E_MODULES=" + node_modules(tests_dir).string());
  // Pointers are collected only once all strings are in place, because growing `env_strings` could
  // move their characters.
  std::vector<char*> env;
  for (auto& s : env_strings)
    env.push_back(s.data());
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(NODE), const_cast<char*>(script_path.c_str()),
                  const_cast<char*>(config_text.c_str()), nullptr};
  // A failed spawn carries on with pid_ at -1: once the child's ends are closed below, the reader
  // sees end of output at once and next() returns nothing.
  if (posix_spawn(&pid_, NODE, &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While the parent held this write end, the reader would not get end of output after the child
  // exits.
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  reader_ = std::thread([this] { read_lines(); });
}

BrowserPeer::~BrowserPeer() {
  if (to_child_ >= 0) {
    send({{"type", "quit"}});
    close(to_child_);
  }
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // Polls every 20 ms, and after ten seconds kills the child and reaps it, so a hung browser
    // cannot block the test run.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
}

// A pipe may take only part of the line, so the rest is written in a loop. With SIGPIPE ignored, a
// child that has gone shows up as a failed write, and the message is dropped.
void BrowserPeer::send(const nlohmann::json& message) {
  const std::string line = message.dump() + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(to_child_, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<nlohmann::json> BrowserPeer::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, limit, [this] { return !messages_.empty() || ended_; }))
    return std::nullopt;
  // Reached when the output has ended and everything queued before that was handed out.
  if (messages_.empty()) return std::nullopt;
  auto message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

void BrowserPeer::read_lines() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // A read may hold several lines or part of one; an unfinished line stays in `buffer` for the
    // next read.
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      // The false argument turns parse errors into a discarded value instead of an exception, so
      // output lines that are not JSON are skipped.
      auto message = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      if (message.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
      ready_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  ready_.notify_all();
}

}  // namespace nvr::test
