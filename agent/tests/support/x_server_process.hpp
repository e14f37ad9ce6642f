// Starting and stopping a private X server process for tests: the server picks a free display
// number and reports it through -displayfd.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace nvr::test {

struct XServerProcess {
  pid_t pid = -1;
  std::string display;  // for example ":42"
};

// Runs `argv` (the program first) with "-displayfd N" added and waits up to `timeout_ms` for its
// display number; nothing when it does not report one in time (the process is then killed).
std::optional<XServerProcess> start_x_server(std::vector<std::string> argv, int timeout_ms);

// Ends the server: SIGTERM, and SIGKILL when it has not gone within two seconds.
void stop_x_server(pid_t pid);

}  // namespace nvr::test
