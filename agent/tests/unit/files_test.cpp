#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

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

TEST(PrivateFiles, RenameReplacesTheTarget) {
  nvr::test::TempDir dir;
  ASSERT_TRUE(nvr::platform::write_private_file(dir.path() / "from", bytes_of("new")).ok());
  ASSERT_TRUE(nvr::platform::write_private_file(dir.path() / "to", bytes_of("old")).ok());
  ASSERT_TRUE(nvr::platform::rename_replacing(dir.path() / "from", dir.path() / "to").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "from"));
  EXPECT_EQ(*nvr::platform::read_file(dir.path() / "to"), bytes_of("new"));

  auto gone = nvr::platform::rename_replacing(dir.path() / "from", dir.path() / "to");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "No such file or directory (os error 2)");
}
