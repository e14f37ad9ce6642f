// A private Xorg server on the dummy video driver, for tests that need several monitors (Xvfb
// has one). Its outputs DUMMY0 to DUMMY15 take modes and positions from xrandr, so a test can lay
// out monitors, move them and switch them off.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nvr::test {

class DummyXorg {
 public:
  struct Monitor {
    std::string output;  // "DUMMY0" ... "DUMMY15"
    std::string mode;    // one of the driver's standard modes, e.g. "800x600"
    int x = 0;
    int y = 0;
  };

  // Starts Xorg on a free display with a framebuffer of up to the given size; check ok().
  explicit DummyXorg(int virtual_width = 4096, int virtual_height = 2304);
  ~DummyXorg();
  DummyXorg(const DummyXorg&) = delete;
  DummyXorg& operator=(const DummyXorg&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // Why the server could not start, for a skip message.
  const std::string& failure() const { return failure_; }

  // Runs xrandr on this display with `args`; true when it exits with 0.
  bool xrandr(const std::vector<std::string>& args) const;

  // Makes exactly these monitors active (the first one primary); every other output is switched
  // off. True when xrandr accepted it.
  bool set_monitors(const std::vector<Monitor>& monitors) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::string display_;
  std::string failure_;
};

}  // namespace nvr::test
