// The data folder and file operations on POSIX calls, so that every new folder and file gets the
// owner-only mode at creation instead of a mode fixed up afterwards.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

Result<void> write_and_sync(int fd, std::span<const std::uint8_t> bytes) {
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

// Reads `fd` to its end and closes it.
Result<std::vector<std::uint8_t>> read_whole(int fd) {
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
  return ensure_own_dir(dir);
}

Result<void> ensure_own_dir(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return last_os_error();
  if (!S_ISDIR(info.st_mode)) return Error::os(ENOTDIR);
  if (info.st_uid != ::geteuid()) return Error("data folder belongs to another user");
  if ((info.st_mode & 07777) != PRIVATE_DIR_MODE && ::chmod(dir.c_str(), PRIVATE_DIR_MODE) != 0)
    return last_os_error();
  return ok();
}

Result<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  const int fd = retry_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  return read_whole(fd);
}

Result<std::optional<std::vector<std::uint8_t>>> read_file_if_present(const fs::path& path) {
  const int fd = retry_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
  if (fd < 0) return last_os_error();
  auto bytes = read_whole(fd);
  if (!bytes) return std::move(bytes).error();
  return std::optional(std::move(bytes).value());
}

Result<void> write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = retry_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            PRIVATE_FILE_MODE);
  if (fd < 0) return last_os_error();
  FdCloser closer{fd};
  // An existing file keeps its mode through O_TRUNC; a stale one must not stay readable by others.
  if (::fchmod(fd, PRIVATE_FILE_MODE) != 0) return last_os_error();
  return write_and_sync(fd, bytes);
}

Result<fs::path> write_new_private_file(const fs::path& dir, std::string_view stem,
                                        std::string_view extension,
                                        std::span<const std::uint8_t> bytes) {
  std::string name = (dir / stem).string();
  name += "XXXXXX";
  name += extension;
  // mkostemps creates the file with O_CREAT | O_EXCL and mode 0600: never an existing file or the
  // target of a planted link.
  int fd;
  do {
    fd = ::mkostemps(name.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  auto written = [&] {
    FdCloser closer{fd};
    return write_and_sync(fd, bytes);
  }();
  if (!written) {
    ::unlink(name.c_str());
    return std::move(written).error();
  }
  return fs::path(name);
}

Result<bool> rename_unless_exists(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return last_os_error();
  // A file system without RENAME_NOREPLACE: a hard link fails the same way on an existing target.
  if (::link(from.c_str(), to.c_str()) != 0)
    return errno == EEXIST ? false : Result<bool>(last_os_error());
  ::unlink(from.c_str());
  return true;
}

namespace {

class SystemAppendCalls final : public AppendCalls {
 public:
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return ::write(fd, data, size);
  }
  int truncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
};

}  // namespace

std::shared_ptr<AppendCalls> system_append_calls() {
  return std::make_shared<SystemAppendCalls>();
}

Result<AppendOnlyFile> AppendOnlyFile::open(const fs::path& path,
                                            std::shared_ptr<AppendCalls> calls) {
  const int fd = retry_open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                            PRIVATE_FILE_MODE);
  if (fd < 0) return last_os_error();
  return AppendOnlyFile(fd, std::move(calls));
}

AppendOnlyFile& AppendOnlyFile::operator=(AppendOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    calls_ = std::move(other.calls_);
    torn_ = other.torn_;
  }
  return *this;
}

AppendOnlyFile::~AppendOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool AppendOnlyFile::write_all(std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = calls_->write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

bool AppendOnlyFile::write(std::string_view line) {
  std::string ended;
  if (torn_) {
    ended.reserve(line.size() + 1);
    ended += '\n';
    ended += line;
    line = ended;
  }
  std::size_t written = 0;
  if (write_all(line, written)) {
    torn_ = false;
    return true;
  }
  if (written == 0) return false;
  // With O_APPEND the offset is the end of what this write put there; when the file still ends
  // there, cutting it back removes exactly the fragment.
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  struct stat info {};
  const bool cut = end >= 0 && ::fstat(fd_, &info) == 0 && info.st_size == end &&
                   calls_->truncate(fd_, end - static_cast<off_t>(written)) == 0;
  if (!cut) torn_ = true;
  return false;
}

}  // namespace nvr::platform
