#include "support/x_display.hpp"

#include <string>
#include <utility>

#include "support/x_server_process.hpp"

namespace nvr::test {

namespace {
constexpr int START_TIMEOUT_MS = 20000;
}  // namespace

PrivateXServer::PrivateXServer(int width, int height, int dpi,
                               const std::vector<std::string>& extra) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> argv = {"Xvfb",     "-screen",           "0",         screen,
                                   "-dpi",     std::to_string(dpi), "-nolisten", "tcp",
                                   "-noreset", "+extension",        "RANDR"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto server = start_x_server(std::move(argv), START_TIMEOUT_MS);
  if (!server) {
    failure_ = "Xvfb did not start (is the xvfb package installed?)";
    return;
  }
  pid_ = server->pid;
  display_ = server->display;
}

PrivateXServer::~PrivateXServer() {
  stop_x_server(pid_);
}

}  // namespace nvr::test
