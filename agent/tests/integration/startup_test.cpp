// Starts the built agent as a separate process and looks at what it leaves in its data folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "signal/device_key.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto DEADLINE = 20s;

// The agent with a chosen LOCALAPPDATA and working folder; killed when the test ends.
class AgentProcess {
 public:
  AgentProcess(const std::string& local_app_data, const fs::path& cwd,
               const std::optional<std::string>& display, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** var = environ; *var; ++var) {
      const std::string entry(*var);
      if (entry.starts_with("LOCALAPPDATA=") || entry.starts_with("DISPLAY=") ||
          entry.starts_with("TZ="))
        continue;
      env.push_back(entry);
    }
    env.push_back("LOCALAPPDATA=" + local_app_data);
    if (display) env.push_back("DISPLAY=" + *display);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& entry : env)
      envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string binary = NVR_AGENT_BINARY;

    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      execve(binary.c_str(), argv, envp.data());
      _exit(127);
    }
  }
  ~AgentProcess() { stop(); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// Polls `done` until it holds or the deadline passes.
bool poll_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "2026-01-02T03" for the current UTC hour.
std::string utc_hour_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H", &utc);
  return buffer;
}

// Reports when some process closes `name` in `dir` after reading it (and not writing).
class ReadWatch {
 public:
  ReadWatch(const fs::path& dir, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_NOWRITE);
  }
  ~ReadWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool wait() {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    alignas(inotify_event) char buffer[4096];
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return false;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent does not need a display yet; give it a private one when Xvfb is there, so that
    // its window cannot land on the desktop of whoever runs the tests.
    if (x_.ok()) display_ = x_.display();
  }

  fs::path data_dir() const { return root_.path() / "NuvraRemote"; }
  std::unique_ptr<AgentProcess> start(const std::string& local_app_data,
                                      const std::vector<std::string>& extra_env = {}) {
    return std::make_unique<AgentProcess>(local_app_data, root_.path(), display_, extra_env);
  }

  nvr::test::TempDir root_;
  nvr::test::PrivateXServer x_;
  std::optional<std::string> display_;
};

}  // namespace

TEST_F(StartupTest, FirstStartStoresTheKeyAndTheNextStartKeepsIt) {
  auto agent = start(root_.path().string());
  ASSERT_TRUE(poll_until([&] {
    return fs::exists(data_dir() / "device.key") && fs::exists(data_dir() / "agent.log");
  })) << "the agent made no device.key and agent.log";
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "device.key"), 0600u);
  EXPECT_EQ(mode_of(data_dir() / "agent.log"), 0600u);
  EXPECT_FALSE(fs::exists(data_dir() / "device.tmp"));
  agent->stop();
  EXPECT_EQ(read_text(data_dir() / "agent.log"), "") << "a good start logs nothing";
  const std::string stored = read_text(data_dir() / "device.key");

  ReadWatch watch(data_dir(), "device.key");
  agent = start(root_.path().string());
  ASSERT_TRUE(watch.wait()) << "the second start did not read device.key";
  EXPECT_TRUE(agent->running());
  agent->stop();
  EXPECT_EQ(read_text(data_dir() / "device.key"), stored);
  EXPECT_FALSE(fs::exists(data_dir() / "device.tmp"));

  // The stored identity opens for this user on this machine.
  auto key = nvr::signal::load_device_key(data_dir());
  ASSERT_TRUE(key.ok()) << key.error().describe();
  EXPECT_EQ(read_text(data_dir() / "device.key"), stored);
}

TEST_F(StartupTest, KeyThatDoesNotOpenIsLoggedAndKept) {
  ASSERT_TRUE(nvr::platform::create_private_dirs(data_dir()).ok());
  const std::vector<std::uint8_t> garbage(61, 0x17);
  ASSERT_TRUE(nvr::platform::write_private_file(data_dir() / "device.key", garbage).ok());
  { std::ofstream(data_dir() / "agent.log", std::ios::binary) << "old line\n"; }

  const std::string hour_before = utc_hour_now();
  auto agent = start(root_.path().string(), {"TZ=Asia/Seoul"});
  ASSERT_TRUE(poll_until([&] {
    const std::string log = read_text(data_dir() / "agent.log");
    return log.size() > 9 && log.back() == '\n';
  })) << "no log line";
  const std::string hour_after = utc_hour_now();
  const std::string log = read_text(data_dir() / "agent.log");
  const std::string stamp_hour = log.substr(9, 13);
  EXPECT_TRUE(stamp_hour == hour_before || stamp_hour == hour_after)
      << "stamp " << stamp_hour << " is not UTC " << hour_after;
  EXPECT_TRUE(std::regex_match(
      log, std::regex("old line\n\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  WARN "
                      "nvr_agent::signal: device key unavailable error=CryptUnprotectData\n")))
      << log;
  EXPECT_TRUE(agent->running()) << "the agent stays open with its status";
  agent->stop();
  EXPECT_EQ(nvr::platform::read_file(data_dir() / "device.key").value(), garbage);
}

TEST_F(StartupTest, EmptyLocalAppDataMeansTheFolderInTheWorkingDirectory) {
  auto agent = start("");
  ASSERT_TRUE(poll_until([&] { return fs::exists(data_dir() / "device.key"); }));
  EXPECT_TRUE(fs::exists(data_dir() / "agent.log"));
}

TEST_F(StartupTest, WithoutALogFileTheAgentStillRuns) {
  fs::create_directories(data_dir() / "agent.log");  // cannot be opened as a file
  auto agent = start(root_.path().string());
  ASSERT_TRUE(poll_until([&] { return fs::exists(data_dir() / "device.key"); }));
  EXPECT_TRUE(agent->running());
  EXPECT_TRUE(fs::is_empty(data_dir() / "agent.log"));
}

TEST_F(StartupTest, GtkRecordsReachTheLogFromTheStart) {
  // GTK reports a module it cannot load through GLib's structured logging, long before any
  // session: the record must be in agent.log, in its line format.
  auto agent = start(root_.path().string(), {"GTK_MODULES=nvr-no-such-module"});
  const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO Gtk: Failed to load module "nvr-no-such-module"$)");
  ASSERT_TRUE(poll_until([&] {
    std::istringstream log(read_text(data_dir() / "agent.log"));
    for (std::string text; std::getline(log, text);)
      if (std::regex_match(text, line)) return true;
    return false;
  })) << read_text(data_dir() / "agent.log");
  EXPECT_TRUE(agent->running());
}

TEST_F(StartupTest, TwoFirstStartsAtOnceBothComeUpWithOneKeyFile) {
  constexpr int ROUNDS = 8;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path base = root_.path() / ("round" + std::to_string(round));
    const fs::path dir = base / "NuvraRemote";
    ASSERT_TRUE(nvr::platform::create_private_dirs(dir).ok());
    // Whichever start does not store the key reads the one the other stored.
    ReadWatch watch(dir, "device.key");
    auto first = start(base.string());
    auto second = start(base.string());
    ASSERT_TRUE(watch.wait()) << "no start read the stored key";
    ASSERT_TRUE(poll_until([&] {
      std::size_t files = 0;
      for (const auto& entry : fs::directory_iterator(dir))
        files += entry.is_regular_file() ? 1 : 0;
      return files == 2;  // device.key and agent.log, no temporary file
    }));
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(second->running());
    first->stop();
    second->stop();
    EXPECT_EQ(read_text(dir / "agent.log"), "") << "neither start failed";
    EXPECT_TRUE(nvr::signal::load_device_key(dir).ok());
  }
}
