// The agent's files on disk: where its data folder is, and the few file operations the device key
// and the log need. Folders are created readable by their owner only (0700), files likewise
// (0600): the data folder holds the device identity, and the file mode is what keeps other users
// of the machine from reading or replacing it.
//
// Every failure is the operating-system error (Error::os): the system's message text and
// " (os error N)".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace nvr::platform {

inline constexpr std::string_view DATA_FOLDER_NAME = "NuvraRemote";

// The environment values the data folder depends on; absent means "not set".
struct DataDirEnvironment {
  std::optional<std::string> local_app_data;  // LOCALAPPDATA
  std::optional<std::string> xdg_data_home;   // XDG_DATA_HOME
  std::optional<std::string> home;            // HOME, else the user database's home folder
};

// The data folder for the given environment:
// - LOCALAPPDATA set: that value unchanged joined with NuvraRemote (an empty value gives the
//   relative folder NuvraRemote, resolved against the current directory);
// - otherwise the per-user data folder: $XDG_DATA_HOME/NuvraRemote when XDG_DATA_HOME is an
//   absolute path, else $HOME/.local/share/NuvraRemote.
// Never a folder shared between users such as /tmp: another user could plant or read the device
// identity there. Without any home folder the relative folder NuvraRemote is used.
std::filesystem::path data_dir_for(const DataDirEnvironment& env);

// The data folder of this process, computed afresh from the environment on every call.
std::filesystem::path data_dir();

// Creates `dir` and every missing parent with mode 0700, then makes sure the folder is the user's
// own (see ensure_own_dir). An existing folder is fine; an existing file in the way is an error
// (EEXIST).
Result<void> create_private_dirs(const std::filesystem::path& dir);

// An existing folder that belongs to another user is refused: whoever owns it can read or replace
// what the agent keeps there. The user's own folder with a looser mode than 0700 is tightened.
Result<void> ensure_own_dir(const std::filesystem::path& dir);

// Reads the whole file; a symbolic link is not followed (ELOOP).
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

// The same, with "no such file" (ENOENT) as an empty value instead of an error: every other
// failure (no access, a read error, too many open files) stays an error.
Result<std::optional<std::vector<std::uint8_t>>> read_file_if_present(
    const std::filesystem::path& path);

// Creates the file (mode 0600) or empties an existing one, writes `bytes` whole and flushes them
// to disk. A symbolic link in its place is not followed.
Result<void> write_private_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes);

// Writes `bytes` to a new file of its own in `dir` (mode 0600, created exclusively under a unique
// name `stem` + random letters + `extension`, so that no other process writing at the same time
// shares it) and flushes them to disk. Returns its path; on failure nothing is left behind.
Result<std::filesystem::path> write_new_private_file(const std::filesystem::path& dir,
                                                     std::string_view stem,
                                                     std::string_view extension,
                                                     std::span<const std::uint8_t> bytes);

// Renames `from` to `to` unless `to` exists: false (and `from` left in place) when it does. The
// check and the rename are one step, so of two racing renames exactly one wins.
Result<bool> rename_unless_exists(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// The system calls behind an append; tests replace them to play a full disk.
class AppendCalls {
 public:
  virtual ~AppendCalls() = default;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual int truncate(int fd, off_t length) = 0;
};
// write(2) and ftruncate(2).
std::shared_ptr<AppendCalls> system_append_calls();

// A file opened for appending only (created with mode 0600 when missing, existing content kept, a
// symbolic link in its place not followed). Move-only; closes on destruction.
class AppendOnlyFile {
 public:
  static Result<AppendOnlyFile> open(const std::filesystem::path& path,
                                     std::shared_ptr<AppendCalls> calls = system_append_calls());

  AppendOnlyFile(AppendOnlyFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), calls_(std::move(other.calls_)), torn_(other.torn_) {}
  AppendOnlyFile& operator=(AppendOnlyFile&& other) noexcept;
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;
  ~AppendOnlyFile();

  // Appends one whole line: after a short write the rest is written; when that fails the part
  // already written is taken back, so that a line is in the file whole or not at all. Should the
  // part stay (another writer appended meanwhile, or the file cannot be cut), the next line starts
  // with a line feed, so that two lines never merge. False when the line did not go out whole.
  bool write(std::string_view line);

 private:
  AppendOnlyFile(int fd, std::shared_ptr<AppendCalls> calls) : fd_(fd), calls_(std::move(calls)) {}
  bool write_all(std::string_view bytes, std::size_t& written);

  int fd_ = -1;
  std::shared_ptr<AppendCalls> calls_;
  bool torn_ = false;  // a fragment of a line ends the file
};

}  // namespace nvr::platform
