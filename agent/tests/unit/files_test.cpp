#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using nvr::platform::DataDirEnvironment;

namespace {

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// A file size limit plays a full disk: a write past it is cut short, the next one fails (EFBIG).
void limit_file_size(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{bytes, RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Sets or unsets environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      apply(it->first, it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(DataDir, FollowsTheEnvironment) {
  struct Case {
    const char* name;
    DataDirEnvironment env;
    fs::path expected;
  };
  const Case cases[] = {
      {"LOCALAPPDATA unchanged", {"/base/a b", "/xdg", "/home/u"}, "/base/a b/NuvraRemote"},
      {"empty LOCALAPPDATA is relative", {"", "/xdg", "/home/u"}, "NuvraRemote"},
      {"relative LOCALAPPDATA kept", {"rel", std::nullopt, "/home/u"}, "rel/NuvraRemote"},
      {"XDG_DATA_HOME", {std::nullopt, "/xdg", "/home/u"}, "/xdg/NuvraRemote"},
      {"empty XDG_DATA_HOME", {std::nullopt, "", "/home/u"}, "/home/u/.local/share/NuvraRemote"},
      {"relative XDG_DATA_HOME ignored",
       {std::nullopt, "xdg", "/home/u"},
       "/home/u/.local/share/NuvraRemote"},
      {"HOME", {std::nullopt, std::nullopt, "/home/u"}, "/home/u/.local/share/NuvraRemote"},
      {"no home at all", {std::nullopt, std::nullopt, std::nullopt}, "NuvraRemote"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nvr::platform::data_dir_for(c.env), c.expected) << c.name;
}

TEST(DataDir, WithoutLocalAppDataUsesThePerUserFolderNotTmp) {
  ScopedEnv env;
  env.set("LOCALAPPDATA", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", "/home/someone");
  EXPECT_EQ(nvr::platform::data_dir(), "/home/someone/.local/share/NuvraRemote");
  env.set("TMPDIR", "/tmp");
  EXPECT_EQ(nvr::platform::data_dir(), "/home/someone/.local/share/NuvraRemote");
  env.set("LOCALAPPDATA", "/elsewhere");
  EXPECT_EQ(nvr::platform::data_dir(), "/elsewhere/NuvraRemote");
}

TEST(PrivateDirs, CreatesEveryMissingParentOwnerOnly) {
  nvr::test::TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(nvr::platform::create_private_dirs(deep).ok());
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(nvr::platform::create_private_dirs(deep).ok()) << "an existing folder is fine";
  EXPECT_TRUE(nvr::platform::create_private_dirs(deep.string() + "/").ok());
}

TEST(PrivateDirs, RelativePathResolvesAgainstTheCurrentFolder) {
  nvr::test::TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  const auto created = nvr::platform::create_private_dirs("NuvraRemote");
  fs::current_path(old);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "NuvraRemote"));
}

TEST(PrivateDirs, FileInTheWayIsAnOsError) {
  nvr::test::TempDir dir;
  { std::ofstream(dir.path() / "NuvraRemote") << "x"; }
  auto created = nvr::platform::create_private_dirs(dir.path() / "NuvraRemote");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), "File exists (os error 17)");
  created = nvr::platform::create_private_dirs(dir.path() / "NuvraRemote" / "below");
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), "File exists (os error 17)");
}

TEST(PrivateFiles, WriteCreatesTruncatesAndTightensTheMode) {
  nvr::test::TempDir dir;
  const fs::path file = dir.path() / "device.tmp";
  { std::ofstream(file) << "a much longer stale content"; }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  ASSERT_TRUE(nvr::platform::write_private_file(file, bytes_of("new")).ok());
  EXPECT_EQ(mode_of(file), 0600u);
  auto read = nvr::platform::read_file(file);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, bytes_of("new"));

  const fs::path fresh = dir.path() / "fresh";
  ASSERT_TRUE(nvr::platform::write_private_file(fresh, {}).ok());
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(fs::file_size(fresh), 0u);
}

TEST(PrivateFiles, ReadsLargeFilesWhole) {
  nvr::test::TempDir dir;
  std::vector<std::uint8_t> big(100000);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(nvr::platform::write_private_file(dir.path() / "big", big).ok());
  auto read = nvr::platform::read_file(dir.path() / "big");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, big);
}

TEST(PrivateFiles, FailuresAreOsErrors) {
  nvr::test::TempDir dir;
  auto missing = nvr::platform::read_file(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  fs::create_directory(dir.path() / "folder");
  auto folder = nvr::platform::read_file(dir.path() / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");
  auto write = nvr::platform::write_private_file(dir.path() / "folder", bytes_of("x"));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().message(), "Is a directory (os error 21)");
}

TEST(PrivateFiles, RenameNeverReplacesAnExistingTarget) {
  nvr::test::TempDir dir;
  ASSERT_TRUE(nvr::platform::write_private_file(dir.path() / "from", bytes_of("new")).ok());
  auto renamed = nvr::platform::rename_unless_exists(dir.path() / "from", dir.path() / "to");
  ASSERT_TRUE(renamed.ok());
  EXPECT_TRUE(*renamed);
  EXPECT_FALSE(fs::exists(dir.path() / "from"));
  EXPECT_EQ(*nvr::platform::read_file(dir.path() / "to"), bytes_of("new"));

  ASSERT_TRUE(nvr::platform::write_private_file(dir.path() / "from", bytes_of("newer")).ok());
  renamed = nvr::platform::rename_unless_exists(dir.path() / "from", dir.path() / "to");
  ASSERT_TRUE(renamed.ok());
  EXPECT_FALSE(*renamed);
  EXPECT_EQ(*nvr::platform::read_file(dir.path() / "to"), bytes_of("new"));
  EXPECT_EQ(*nvr::platform::read_file(dir.path() / "from"), bytes_of("newer"));

  auto gone = nvr::platform::rename_unless_exists(dir.path() / "missing", dir.path() / "other");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "No such file or directory (os error 2)");
}

TEST(PrivateFiles, NewFilesGetNamesOfTheirOwn) {
  nvr::test::TempDir dir;
  // A planted link under the plain name changes nothing: the name is never the plain one.
  fs::create_symlink(dir.path() / "target", dir.path() / "device.tmp");
  std::vector<fs::path> made;
  for (int i = 0; i < 20; ++i) {
    auto path = nvr::platform::write_new_private_file(dir.path(), "device.", ".tmp",
                                                      bytes_of("blob" + std::to_string(i)));
    ASSERT_TRUE(path.ok()) << path.error().describe();
    EXPECT_EQ(path->parent_path(), dir.path());
    EXPECT_TRUE(path->filename().string().starts_with("device."));
    EXPECT_EQ(path->extension(), ".tmp");
    EXPECT_EQ(mode_of(*path), 0600u);
    EXPECT_EQ(*nvr::platform::read_file(*path), bytes_of("blob" + std::to_string(i)));
    made.push_back(*path);
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());
  EXPECT_FALSE(fs::exists(dir.path() / "target"));

  auto missing = nvr::platform::write_new_private_file(dir.path() / "missing", "a", ".tmp", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(PrivateFiles, NewFileThatCannotBeWrittenLeavesNothing) {
  nvr::test::TempDir dir;
  EXPECT_TRUE(nvr::test::run_in_child([&] {
    limit_file_size(0);
    auto path =
        nvr::platform::write_new_private_file(dir.path(), "device.", ".tmp", bytes_of("blob"));
    return !path.ok() && path.error().message() == "File too large (os error 27)";
  }));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PrivateFiles, LinksAreNotFollowed) {
  nvr::test::TempDir dir;
  ASSERT_TRUE(nvr::platform::write_private_file(dir.path() / "target", bytes_of("kept")).ok());
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  const std::string loop = "Too many levels of symbolic links (os error 40)";

  auto read = nvr::platform::read_file(dir.path() / "link");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), loop);
  auto present = nvr::platform::read_file_if_present(dir.path() / "link");
  ASSERT_FALSE(present.ok());
  EXPECT_EQ(present.error().message(), loop);
  auto written = nvr::platform::write_private_file(dir.path() / "link", bytes_of("x"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), loop);
  auto appended = nvr::platform::AppendOnlyFile::open(dir.path() / "link");
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().message(), loop);
  EXPECT_EQ(*nvr::platform::read_file(dir.path() / "target"), bytes_of("kept"));
}

TEST(PrivateFiles, OnlyAMissingFileReadsAsAbsent) {
  nvr::test::TempDir dir;
  auto missing = nvr::platform::read_file_if_present(dir.path() / "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(nvr::platform::write_private_file(dir.path() / "present", bytes_of("x")).ok());
  auto present = nvr::platform::read_file_if_present(dir.path() / "present");
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(**present, bytes_of("x"));

  fs::create_directory(dir.path() / "folder");
  auto folder = nvr::platform::read_file_if_present(dir.path() / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");

  // Unreadable for the moment: an error, not an absent file.
  nvr::test::open_for_unprivileged(dir.path());
  fs::permissions(dir.path() / "present", fs::perms::none);
  EXPECT_TRUE(nvr::test::run_unprivileged([&] {
    auto denied = nvr::platform::read_file_if_present(dir.path() / "present");
    return !denied.ok() && denied.error().message() == "Permission denied (os error 13)";
  }));
}

TEST(OwnDir, ForeignFoldersAreRefusedAndOwnOnesTightened) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  nvr::test::TempDir dir;
  nvr::test::open_for_unprivileged(dir.path());
  struct Case {
    const char* name;
    uid_t owner;
    fs::perms mode;
    bool accepted;
  };
  const Case cases[] = {
      {"own, private", nvr::test::UNPRIVILEGED_ID, fs::perms::owner_all, true},
      {"own, readable by all", nvr::test::UNPRIVILEGED_ID,
       fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
           fs::perms::others_read | fs::perms::others_exec,
       true},
      {"own, writable by all", nvr::test::UNPRIVILEGED_ID, fs::perms::all, true},
      {"another user's", 0, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
       false},
      {"another user's, writable by all", 0, fs::perms::all, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / c.name;
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    fs::permissions(folder, c.mode);
    EXPECT_TRUE(nvr::test::run_unprivileged([&] {
      auto checked = nvr::platform::ensure_own_dir(folder);
      auto created = nvr::platform::create_private_dirs(folder);
      if (c.accepted) return checked.ok() && created.ok();
      return !checked.ok() && checked.error().message() == "data folder belongs to another user" &&
             !created.ok() && created.error().message() == checked.error().message();
    }));
    EXPECT_EQ(mode_of(folder), c.accepted ? 0700u : static_cast<unsigned>(c.mode));
  }
}

TEST(AppendOnly, ALineGoesOutWholeOrNotAtAll) {
  // Plays a disk that takes `room` more bytes, one short write at a time, and then is full.
  class FullDisk final : public nvr::platform::AppendCalls {
   public:
    std::size_t room = 0;
    std::size_t chunk = 3;
    bool can_truncate = true;
    ssize_t write(int fd, const void* data, std::size_t size) override {
      if (room == 0) {
        errno = ENOSPC;
        return -1;
      }
      const ssize_t n = ::write(fd, data, std::min({size, room, chunk}));
      if (n > 0) room -= static_cast<std::size_t>(n);
      return n;
    }
    int truncate(int fd, off_t length) override {
      if (!can_truncate) {
        errno = EPERM;
        return -1;
      }
      return ::ftruncate(fd, length);
    }
  };
  struct Case {
    const char* name;
    std::size_t room;
    bool can_truncate;
    std::string expected;
  };
  const Case cases[] = {
      {"room for all: short writes are continued", 1000, true, "old\nfirst\nsecond\nthird\n"},
      {"full at once", 0, true, "old\nthird\n"},
      {"full within the first line: it is taken back", 4, true, "old\nthird\n"},
      {"full within the second line", 9, true, "old\nfirst\nthird\n"},
      {"a fragment that stays is ended before the next line", 4, false, "old\nfirs\nthird\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nvr::test::TempDir dir;
    const fs::path path = dir.path() / "agent.log";
    { std::ofstream(path) << "old\n"; }
    auto disk = std::make_shared<FullDisk>();
    disk->room = c.room;
    disk->can_truncate = c.can_truncate;
    auto file = nvr::platform::AppendOnlyFile::open(path, disk);
    ASSERT_TRUE(file.ok());
    const bool first = file->write("first\n");
    const bool second = file->write("second\n");
    EXPECT_EQ(first, c.room >= 6);
    EXPECT_EQ(second, c.room >= 13);
    disk->room = 1000;  // space again
    EXPECT_TRUE(file->write("third\n"));
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, c.expected);
  }
}

TEST(AppendOnly, AShortWriteOnARealFileIsTakenBack) {
  // The same on the system's own calls, with a file size limit as the full disk: the first write
  // stops at the limit, the next one fails.
  nvr::test::TempDir dir;
  const fs::path path = dir.path() / "agent.log";
  { std::ofstream(path) << "old\n"; }
  EXPECT_TRUE(nvr::test::run_in_child([&] {
    auto file = nvr::platform::AppendOnlyFile::open(path);
    if (!file) return false;
    limit_file_size(10);
    const bool cut = !file->write("a line of some length\n");
    limit_file_size(RLIM_INFINITY);
    return cut && file->write("next\n");
  }));
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "old\nnext\n");
}
