// The agent's files on disk: where its data folder is, and the few file operations the device key
// and the log need. Folders are created readable by their owner only (0700), files likewise
// (0600): the data folder holds the device identity, and the file mode is what keeps other users
// of the machine from reading or replacing it.
//
// Every failure is the operating-system error (Error::os): the system's message text and
// " (os error N)".
#pragma once

#include <cstdint>
#include <filesystem>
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

// Creates `dir` and every missing parent with mode 0700. An existing folder is fine; an existing
// file in the way is an error (EEXIST).
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Reads the whole file.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

// Creates the file (mode 0600) or empties an existing one, writes `bytes` whole and flushes them
// to disk, so a later rename never exposes an empty file after a crash.
Result<void> write_private_file(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes);

// Renames `from` to `to`, replacing `to` when it exists.
Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// A file opened for appending only (created with mode 0600 when missing, existing content kept).
// Each write() is a single system call at the end of the file. Move-only; closes on destruction.
class AppendOnlyFile {
 public:
  static Result<AppendOnlyFile> open(const std::filesystem::path& path);

  AppendOnlyFile(AppendOnlyFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AppendOnlyFile& operator=(AppendOnlyFile&& other) noexcept;
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;
  ~AppendOnlyFile();

  // One write of `bytes`; false when it failed or wrote only part of them. Never retried.
  bool write(std::string_view bytes) const;

 private:
  explicit AppendOnlyFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace nvr::platform
