// The data folder and file operations on POSIX calls, so that every new folder and file gets the
// owner-only mode at creation instead of a mode fixed up afterwards.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.hpp"

namespace nvr::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t PRIVATE_DIR_MODE = 0700;
constexpr mode_t PRIVATE_FILE_MODE = 0600;

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// HOME when set and not empty, else the home folder of the user database.
std::optional<std::string> home_folder() {
  if (auto home = env_value("HOME"); home && !home->empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] != '\0')
    return std::string(found->pw_dir);
  return std::nullopt;
}

Error last_os_error() {
  return Error::os(errno);
}

int retry_open(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes `fd` on scope exit; errors of close() after a successful fsync carry no news.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

fs::path data_dir_for(const DataDirEnvironment& env) {
  const fs::path folder(DATA_FOLDER_NAME);
  if (env.local_app_data) return fs::path(*env.local_app_data) / folder;
  if (env.xdg_data_home && fs::path(*env.xdg_data_home).is_absolute())
    return fs::path(*env.xdg_data_home) / folder;
  if (env.home && !env.home->empty()) return fs::path(*env.home) / ".local" / "share" / folder;
  return folder;
}

fs::path data_dir() {
  return data_dir_for({env_value("LOCALAPPDATA"), env_value("XDG_DATA_HOME"), home_folder()});
}

Result<void> create_private_dirs(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), PRIVATE_DIR_MODE) == 0) continue;
    const int error = errno;
    // An existing folder is fine whatever mkdir said about it (EEXIST, or EACCES and EROFS on
    // parents the user cannot write).
    struct stat info {};
    if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return Error::os(error);
  }
  return ok();
}

Result<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  const int fd = retry_open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  FdCloser closer{fd};
  std::vector<std::uint8_t> bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

Result<void> write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd =
      retry_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) return last_os_error();
  FdCloser closer{fd};
  // An existing file keeps its mode through O_TRUNC; a stale one must not stay readable by others.
  if (::fchmod(fd, PRIVATE_FILE_MODE) != 0) return last_os_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return last_os_error();
  return ok();
}

Result<void> rename_replacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  return ok();
}

Result<AppendOnlyFile> AppendOnlyFile::open(const fs::path& path) {
  const int fd =
      retry_open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd < 0) return last_os_error();
  return AppendOnlyFile(fd);
}

AppendOnlyFile& AppendOnlyFile::operator=(AppendOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendOnlyFile::~AppendOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool AppendOnlyFile::write(std::string_view bytes) const {
  const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
}

}  // namespace nvr::platform
