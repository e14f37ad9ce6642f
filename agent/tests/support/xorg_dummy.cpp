#include "support/xorg_dummy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace nvr::test {

namespace {

constexpr int OUTPUT_COUNT = 16;
constexpr int START_TIMEOUT_MS = 30000;

std::string xorg_conf(int width, int height) {
  // Video memory in KiB, enough for the whole virtual framebuffer at 32 bits per pixel.
  const long video_ram = static_cast<long>(width) * height * 4 / 1024 + 4096;
  return "Section \"ServerFlags\"\n"
         "  Option \"AutoAddDevices\" \"false\"\n"
         "  Option \"AutoEnableDevices\" \"false\"\n"
         "  Option \"DontVTSwitch\" \"true\"\n"
         "EndSection\n"
         "Section \"Device\"\n"
         "  Identifier \"dummy\"\n"
         "  Driver \"dummy\"\n"
         "  VideoRam " +
         std::to_string(video_ram) +
         "\n"
         "EndSection\n"
         "Section \"Monitor\"\n"
         "  Identifier \"monitor\"\n"
         "  HorizSync 5.0 - 1000.0\n"
         "  VertRefresh 5.0 - 200.0\n"
         "EndSection\n"
         "Section \"Screen\"\n"
         "  Identifier \"screen\"\n"
         "  Device \"dummy\"\n"
         "  Monitor \"monitor\"\n"
         "  DefaultDepth 24\n"
         "  SubSection \"Display\"\n"
         "    Depth 24\n"
         "    Virtual " +
         std::to_string(width) + " " + std::to_string(height) +
         "\n"
         "  EndSubSection\n"
         "EndSection\n";
}

}  // namespace

DummyXorg::DummyXorg(int virtual_width, int virtual_height) {
  std::string pattern = (std::filesystem::temp_directory_path() / "nvr-xorg-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    failure_ = "cannot make a temporary folder";
    return;
  }
  dir_ = pattern;
  std::filesystem::create_directory(dir_ / "conf.d");
  std::ofstream(dir_ / "xorg.conf") << xorg_conf(virtual_width, virtual_height);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  const std::string config = (dir_ / "xorg.conf").string();
  const std::string config_dir = (dir_ / "conf.d").string();
  const std::string log_file = (dir_ / "xorg.log").string();
  const std::string displayfd = std::to_string(fds[1]);
  pid_ = fork();
  if (pid_ == 0) {
    fcntl(fds[1], F_SETFD, 0);  // keep the write end across exec
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execlp("Xorg", "Xorg", "-config", config.c_str(), "-configdir", config_dir.c_str(), "-logfile",
           log_file.c_str(), "-displayfd", displayfd.c_str(), "-noreset", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    failure_ = "fork failed";
    return;
  }
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  while (poll(&pfd, 1, START_TIMEOUT_MS) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    failure_ =
        "Xorg with the dummy driver did not start (xserver-xorg-video-dummy installed? "
        "allowed to run Xorg?); see its log " +
        log_file;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
  }
  display_ = ":" + number;
}

DummyXorg::~DummyXorg() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool DummyXorg::xrandr(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"xrandr", "-display", display_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv)
    raw.push_back(a.data());
  raw.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp("xrandr", raw.data());
    _exit(127);
  }
  if (child < 0) return false;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool DummyXorg::set_monitors(const std::vector<Monitor>& monitors) const {
  std::vector<std::string> args;
  std::set<std::string> used;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    // Adding a mode an output already has fails harmlessly.
    xrandr({"--addmode", m.output, m.mode});
    used.insert(m.output);
    args.insert(args.end(), {"--output", m.output, "--mode", m.mode, "--pos",
                             std::to_string(m.x) + "x" + std::to_string(m.y)});
    if (i == 0) args.push_back("--primary");
  }
  for (int i = 0; i < OUTPUT_COUNT; ++i) {
    const std::string name = "DUMMY" + std::to_string(i);
    if (!used.count(name)) args.insert(args.end(), {"--output", name, "--off"});
  }
  return xrandr(args);
}

}  // namespace nvr::test
