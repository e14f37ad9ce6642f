// Runs a check as an ordinary user. File modes do not stop root, so a test about a file that
// cannot be read or written runs its check in a child process that gives up root first.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace nvr::test {

inline constexpr uid_t UNPRIVILEGED_ID = 65534;  // "nobody"

// When running as root, lets the unprivileged user into `dir` (the folder the check works in).
inline void open_for_unprivileged(const std::filesystem::path& dir) {
  if (::geteuid() == 0) std::filesystem::permissions(dir, std::filesystem::perms::all);
}

// The result of `check`, run in a child process: for checks that change the process itself (its
// user, its limits).
inline bool run_in_child(const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(check() ? 0 : 1);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The result of `check`, run as the unprivileged user when the test runs as root.
inline bool run_unprivileged(const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  return run_in_child(
      [&] { return ::setgid(UNPRIVILEGED_ID) == 0 && ::setuid(UNPRIVILEGED_ID) == 0 && check(); });
}

}  // namespace nvr::test
