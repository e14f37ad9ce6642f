// A private X server for tests: Xvfb with one screen, started on a free display number.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace nvr::test {

class PrivateXServer {
 public:
  // Starts Xvfb with one screen of the given size, and `extra` arguments after the usual ones
  // (for example "-extension", "MIT-SHM"); check ok() before use.
  explicit PrivateXServer(int width = 1280, int height = 800, int dpi = 96,
                          const std::vector<std::string>& extra = {});
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool ok() const { return !display_.empty(); }
  // The display name, for example ":42".
  const std::string& display() const { return display_; }
  // Why the server could not start, for a skip message.
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
};

}  // namespace nvr::test
