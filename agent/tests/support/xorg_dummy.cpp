#include "support/xorg_dummy.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "support/x_server_process.hpp"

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

  const std::string log_file = (dir_ / "xorg.log").string();
  auto server = start_x_server(
      {"Xorg", "-config", (dir_ / "xorg.conf").string(), "-configdir", (dir_ / "conf.d").string(),
       "-logfile", log_file, "-noreset", "-nolisten", "tcp"},
      START_TIMEOUT_MS);
  if (!server) {
    failure_ =
        "Xorg with the dummy driver did not start (xserver-xorg-video-dummy installed? "
        "allowed to run Xorg?); see its log " +
        log_file;
    return;
  }
  pid_ = server->pid;
  display_ = server->display;
}

DummyXorg::~DummyXorg() {
  stop_x_server(pid_);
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
