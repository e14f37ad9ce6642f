/*
 * Exercises the agent's Ed25519 device key, from the bare signing arithmetic to the sealed file
 * that keeps the seed between starts. The fixture gives each test a fresh folder and a made-up
 * machine identity, so load_device_key runs against real files without touching the host's own
 * key. Most cases prepare a state on disk, load, and then check both the result and what is left
 * in the folder. Cases that need another user or a process-wide limit run the load in a child
 * process, and the last two race several first starts against each other.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/protected_blob.hpp"
#include "signal/device_key.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using nvr::platform::ProtectionScope;
using nvr::signal::DeviceKey;
using nvr::signal::load_device_key;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Expects at least 64 hex digits and reads them in pairs, so "9d" becomes 157. Shorter input
// throws from substr or stoi, and digits past the 64th are ignored.
std::array<std::uint8_t, 32> hex32(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// Writes two lower-case digits per byte, high half first: 0x9d gives 9 and then 13, which is 'd'.
// The fixed expectations below are lower case too.
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Checks a signature through OpenSSL directly rather than through DeviceKey, so a key class that
// merely agreed with itself would not pass. The digest argument is null because Ed25519 takes the
// whole message and hashes it internally.
bool verify_with_openssl(std::span<const std::uint8_t> public_key,
                         std::span<const std::uint8_t> message,
                         std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The null checks must come first, since the later calls use both pointers. The verify calls can
  // also return negative values on error, so only an exact 1 counts as success.
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  // If stat failed, the zeroed struct makes this 0 and the expectation above has already recorded
  // the failure.
  return info.st_mode & 07777;
}

// A data folder in a fresh temporary folder, and a machine of its own for the protected blobs.
class DeviceKeyTest : public ::testing::Test {
 protected:
  // Writes two machine identities but puts only the first into scope_. The second lets a test seal
  // a blob that belongs to a different machine.
  DeviceKeyTest() {
    std::ofstream(root_.path() / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    std::ofstream(root_.path() / "other-machine-id") << "fedcba9876543210fedcba9876543210\n";
    scope_.machine_id_files = {root_.path() / "machine-id"};
    scope_.user_id = static_cast<std::uint32_t>(::getuid());
  }

  fs::path key_file() const { return data_dir_ / "device.key"; }
  fs::path tmp_file() const { return data_dir_ / "device.tmp"; }
  Bytes read(const fs::path& path) const { return nvr::platform::read_file(path).value(); }
  // Creates missing parent folders, so a test can place a file before any load has made the data
  // folder. A failed ASSERT_TRUE marks the test as failed but returns only from this helper.
  void write(const fs::path& path, const Bytes& bytes) const {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(nvr::platform::write_private_file(path, bytes).ok());
  }
  // Produces a blob with a chosen plaintext, user and machine, which lets tests build key files
  // that load_device_key itself would not write.
  Bytes sealed(const Bytes& plaintext, const ProtectionScope& scope) const {
    return nvr::platform::protect(plaintext, scope).value();
  }

  // The data folder and what is in it handed to the unprivileged user.
  void give_to_unprivileged() const {
    // The child has to pass through both parent folders to reach the data folder, so owning the
    // latter alone would not be enough.
    for (const auto& dir : {root_.path(), data_dir_.parent_path()})
      nvr::test::open_for_unprivileged(dir);
    for (const auto& path : {data_dir_, key_file()}) {
      // Tests call this with or without a key file in place, and chown would fail on a missing
      // path.
      if (fs::exists(path)) {
        ASSERT_EQ(::chown(path.c_str(), nvr::test::UNPRIVILEGED_ID, nvr::test::UNPRIVILEGED_ID), 0);
      }
    }
    // The child needs the machine id to open or seal a blob, so others must be able to read it.
    fs::permissions(root_.path() / "machine-id", fs::perms::owner_read | fs::perms::others_read);
  }
  // Same machine as scope_, but with the user id the child runs under. A blob sealed by root with
  // this scope can therefore be opened in the child.
  ProtectionScope unprivileged_scope() const {
    ProtectionScope scope = scope_;
    scope.user_id = nvr::test::UNPRIVILEGED_ID;
    return scope;
  }

  nvr::test::TempDir root_;
  // Must be declared after root_, because members are initialised in declaration order. Neither
  // "base" nor the folder below it exists at first, so a plain load has to create both levels.
  const fs::path data_dir_ = root_.path() / "base" / "NuvraRemote";
  ProtectionScope scope_;
};

// Returns a sorted set, so comparisons do not depend on the order in which the directory lists its
// entries.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

TEST(DeviceKeyCrypto, MatchesTheEd25519TestVector) {
  // RFC 8032, section 7.1, test 1.
  const DeviceKey key(hex32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(hex(key.public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Signs the empty message. Ed25519 signatures are deterministic, so the exact bytes can be
  // compared.
  EXPECT_EQ(hex(key.sign({})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(DeviceKeyCrypto, SignatureOverLabelAndNonceVerifies) {
  const DeviceKey key(hex32("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  Bytes message{'n', 'v', 'r', '-', 'a', 'g', 'e', 'n', 't', '-', 'v', '1', ':'};
  // Appends a 32-byte nonce to the 13-byte label, 45 bytes in all. The cast keeps the low eight
  // bits, so i = 24 gives 264 and is stored as 8.
  for (int i = 0; i < 32; ++i)
    message.push_back(static_cast<std::uint8_t>(i * 11));
  const auto signature = key.sign(message);
  EXPECT_TRUE(verify_with_openssl(key.public_key(), message, signature));
  // Changing a single bit of the nonce must be enough to invalidate the signature.
  message.back() ^= 1;
  EXPECT_FALSE(verify_with_openssl(key.public_key(), message, signature));
}

TEST_F(DeviceKeyTest, NewKeyIsStoredPrivatelyAndLoadsAgain) {
  auto first = load_device_key(data_dir_, scope_);
  ASSERT_TRUE(first.ok()) << first.error().describe();
  EXPECT_EQ(mode_of(root_.path() / "base"), 0700u);
  EXPECT_EQ(mode_of(data_dir_), 0700u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_FALSE(fs::exists(tmp_file()));
  // Kept as raw sealed bytes, so the check after the second load notices a rewrite even if the
  // same seed were sealed again.
  const Bytes stored = read(key_file());

  auto second = load_device_key(data_dir_, scope_);
  ASSERT_TRUE(second.ok()) << second.error().describe();
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(read(key_file()), stored) << "loading never rewrites the file";

  // What is stored is the seed itself: both keys sign alike.
  const Bytes message{1, 2, 3};
  EXPECT_EQ(first->sign(message), second->sign(message));
}

TEST_F(DeviceKeyTest, StaleTmpFilesAreHarmless) {
  // What a crash between writing and renaming leaves, under the old plain name and a unique one.
  write(data_dir_ / "device.tmp", Bytes(500, 0xEE));
  // 61 bytes is also the size of a real sealed key, so length alone does not tell this file from a
  // good one.
  write(data_dir_ / "device.Ab12Cd.tmp", Bytes(61, 0x17));
  // If the loader reused this file for the new key, the loose mode could carry over to device.key;
  // the 0600 check below would show that.
  fs::permissions(data_dir_ / "device.tmp", fs::perms::others_read, fs::perm_options::add);
  auto key = load_device_key(data_dir_, scope_);
  ASSERT_TRUE(key.ok()) << key.error().describe();
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(read(key_file()).size(), 1 + 12 + 32 + 16u);
  EXPECT_EQ(load_device_key(data_dir_, scope_)->public_key(), key->public_key());
  EXPECT_EQ(files_in(data_dir_),
            (std::set<std::string>{"device.Ab12Cd.tmp", "device.key", "device.tmp"}))
      << "the new key's own temporary file is gone, the stale ones untouched";
}

TEST_F(DeviceKeyTest, UnusableKeyFileFailsAndIsLeftAsItIs) {
  const Bytes seed(32, 0x42);
  ProtectionScope other_user = scope_;
  other_user.user_id = scope_.user_id + 1;
  ProtectionScope other_machine = scope_;
  other_machine.machine_id_files = {root_.path() / "other-machine-id"};
  struct Case {
    const char* name;
    // A function rather than ready bytes, so the sealing runs inside the loop, where a failure is
    // reported under the case's name.
    std::function<Bytes()> content;
    std::string shown;
  };
  const Case cases[] = {
      {"empty file", [] { return Bytes{}; }, "CryptUnprotectData"},
      {"not a blob", [] { return Bytes(61, 0x17); }, "CryptUnprotectData"},
      {"another user's blob", [&] { return sealed(seed, other_user); }, "CryptUnprotectData"},
      {"another machine's blob", [&] { return sealed(seed, other_machine); }, "CryptUnprotectData"},
      {"damaged blob",
       [&] {
         Bytes blob = sealed(seed, scope_);
         // Flips one bit and leaves the length unchanged, so the blob can be rejected only for its
         // content.
         blob[20] ^= 0x80;
         return blob;
       },
       "CryptUnprotectData"},
      {"16-byte plaintext", [&] { return sealed(Bytes(16, 1), scope_); }, "device key is corrupt"},
      {"33-byte plaintext", [&] { return sealed(Bytes(33, 1), scope_); }, "device key is corrupt"},
      {"empty plaintext", [&] { return sealed(Bytes{}, scope_); }, "device key is corrupt"},
  };
  // The cases fall into two groups. The first five cannot be unsealed at all, while the last three
  // unseal properly but hold 16, 33 or 0 bytes instead of the 32 of a seed, which gives a
  // different message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes content = c.content();
    write(key_file(), content);
    // The second attempt shows that the first failure did not replace the file with a fresh key,
    // which would silently change the device's identity.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto key = load_device_key(data_dir_, scope_);
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().message(), c.shown);
      EXPECT_EQ(read(key_file()), content) << "the file must stay byte for byte";
      EXPECT_FALSE(fs::exists(tmp_file()));
    }
    if (c.shown == "CryptUnprotectData") {
      const auto chain = load_device_key(data_dir_, scope_).error().chain();
      EXPECT_EQ(chain.size(), 2u) << "the cause stays below the context";
    }
  }
}

TEST_F(DeviceKeyTest, SealingFailureStoresNothing) {
  ProtectionScope no_machine = scope_;
  // Without a readable machine id the new seed cannot be sealed, so the load has to fail before
  // anything reaches the disk.
  no_machine.machine_id_files = {root_.path() / "missing"};
  auto key = load_device_key(data_dir_, no_machine);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "CryptProtectData");
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_FALSE(fs::exists(tmp_file()));
}

TEST_F(DeviceKeyTest, FileWhereTheDataFolderShouldBe) {
  fs::create_directories(data_dir_.parent_path());
  // Creates a regular file at the folder's path, which makes creating the folder fail.
  std::ofstream(data_dir_) << "not a folder";
  auto key = load_device_key(data_dir_, scope_);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "File exists (os error 17)");
  EXPECT_EQ(key.error().chain().size(), 1u) << "no context over the OS error";
}

TEST_F(DeviceKeyTest, TmpFileThatCannotBeWritten) {
  // The size limit and the signal setting apply to a whole process, so they are set in a child to
  // leave the other tests unaffected.
  EXPECT_TRUE(nvr::test::run_in_child([&] {
    // A file size limit of zero: the new key's file is created but takes no byte.
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is zero. With SIGXFSZ ignored, a write past it returns an error instead
    // of killing the child.
    const rlimit none{0, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &none);
    auto key = load_device_key(data_dir_, scope_);
    return !key.ok() && key.error().message() == "File too large (os error 27)";
  }));
  // is_empty throws for a missing path, so this also shows that the data folder itself was
  // created.
  EXPECT_TRUE(fs::is_empty(data_dir_)) << "neither device.key nor a temporary file";
}

TEST_F(DeviceKeyTest, KeyPathThatIsAFolderIsReportedAndKept) {
  // The folder is not empty, so a loader that tried to clear the path would lose something the
  // test can see.
  fs::create_directories(key_file() / "inside");
  auto key = load_device_key(data_dir_, scope_);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(key_file() / "inside"));
  EXPECT_EQ(files_in(data_dir_), std::set<std::string>{"device.key"});
}

// A key file that cannot be read for the moment keeps the identity: the failure is reported and
// the file stays, byte for byte, for the start after the cause is gone.
TEST_F(DeviceKeyTest, KeyFileThatCannotBeReadNowIsReportedAndKept) {
  // Root passes permission checks, so the refusal can only be seen from a child running as another
  // user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  const Bytes stored = sealed(Bytes(32, 9), unprivileged_scope());
  write(key_file(), stored);
  give_to_unprivileged();
  std::array<std::uint8_t, 32> old_seed;
  old_seed.fill(9);
  // Derived straight from the seed without the loader, as the identity that must still be there at
  // the end.
  const auto old_public_key = DeviceKey(old_seed).public_key();

  // The user still owns the folder and could create files in it, so a loader that took
  // "unreadable" for "missing" would be able to store a new key here.
  fs::permissions(key_file(), fs::perms::none);
  EXPECT_TRUE(nvr::test::run_unprivileged([&] {
    auto key = load_device_key(data_dir_, unprivileged_scope());
    return !key.ok() && key.error().message() == "Permission denied (os error 13)";
  }));
  EXPECT_EQ(read(key_file()), stored);
  EXPECT_EQ(files_in(data_dir_), std::set<std::string>{"device.key"});

  fs::permissions(key_file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(nvr::test::run_unprivileged([&] {
    auto key = load_device_key(data_dir_, unprivileged_scope());
    return key.ok() && key->public_key() == old_public_key;
  })) << "once readable again, the same identity";
}

TEST_F(DeviceKeyTest, LinkedKeyFileIsNotFollowed) {
  fs::create_directories(data_dir_);
  // The link's target is a valid key for this user and machine. Following the link would succeed,
  // so the failure comes from the link itself.
  const Bytes elsewhere = sealed(Bytes(32, 5), scope_);
  write(root_.path() / "elsewhere.key", elsewhere);
  fs::create_symlink(root_.path() / "elsewhere.key", key_file());
  auto key = load_device_key(data_dir_, scope_);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_symlink(key_file()));
  EXPECT_EQ(read(root_.path() / "elsewhere.key"), elsewhere);
}

TEST_F(DeviceKeyTest, FolderOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  fs::create_directories(data_dir_);
  for (const auto& dir : {root_.path(), data_dir_.parent_path()})
    nvr::test::open_for_unprivileged(dir);
  // Root's folder, open to all: whoever can write it could swap the key; it is refused as is.
  fs::permissions(data_dir_, fs::perms::all);
  EXPECT_TRUE(nvr::test::run_unprivileged([&] {
    auto key = load_device_key(data_dir_, unprivileged_scope());
    return !key.ok() && key.error().message() == "data folder belongs to another user";
  }));
  EXPECT_TRUE(fs::is_empty(data_dir_));
  // The mode is as loose as before, so the refusal did not come with an attempt to repair the
  // folder.
  EXPECT_EQ(mode_of(data_dir_), 0777u);
}

TEST_F(DeviceKeyTest, OwnFolderWithLooseModeIsTightened) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  fs::create_directories(data_dir_);
  // No key file exists yet, so only the folder changes owner. The mode is loosened afterwards, and
  // the child then has to tighten it as the owner.
  give_to_unprivileged();
  fs::permissions(data_dir_, fs::perms::all);
  EXPECT_TRUE(nvr::test::run_unprivileged([&] {
    return load_device_key(data_dir_, unprivileged_scope()).ok() && mode_of(data_dir_) == 0700u;
  }));
  EXPECT_EQ(mode_of(data_dir_), 0700u);
  EXPECT_EQ(files_in(data_dir_), std::set<std::string>{"device.key"});
}

// Starts that race on a fresh folder all end with the key that device.key holds.
TEST_F(DeviceKeyTest, RacingFirstStartsInThreadsShareOneIdentity) {
  // Whether two starts really collide depends on timing, so the race is repeated, each round in a
  // folder that does not exist yet.
  constexpr int ROUNDS = 40;
  constexpr int STARTS = 6;
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path dir = root_.path() / ("threads" + std::to_string(round)) / "NuvraRemote";
    // Each thread fills only its own slot, so no lock is needed. The slots are read after all the
    // joins.
    std::vector<std::optional<nvr::Result<DeviceKey>>> results(STARTS);
    std::atomic<int> waiting{STARTS};
    std::vector<std::thread> starts;
    for (int i = 0; i < STARTS; ++i)
      starts.emplace_back([&, i] {
        // Each thread counts itself off from 6 and spins until the count is 0, so that the loads
        // begin as close together as possible.
        waiting.fetch_sub(1);
        while (waiting.load() > 0) {
        }
        results[i] = load_device_key(dir, scope_);
      });
    for (auto& start : starts)
      start.join();
    // Loaded after the race, so it reflects what is on disk. A start that returned its own key
    // after losing the race would differ from it.
    auto stored = load_device_key(dir, scope_);
    ASSERT_TRUE(stored.ok()) << stored.error().describe();
    for (auto& result : results) {
      ASSERT_TRUE(result->ok()) << "round " << round << ": " << result->error().describe();
      EXPECT_EQ((*result)->public_key(), stored->public_key()) << "round " << round;
    }
    EXPECT_EQ(files_in(dir), std::set<std::string>{"device.key"}) << "round " << round;
  }
}

TEST_F(DeviceKeyTest, RacingFirstStartsInTwoProcessesShareOneIdentity) {
  constexpr int ROUNDS = 30;
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path dir = root_.path() / ("processes" + std::to_string(round)) / "NuvraRemote";
    // Both processes wait on one pipe and start when it closes.
    int gate[2];
    // Made before the forks so that both children inherit it. Nothing is ever written to it; its
    // closing is the signal.
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<std::pair<pid_t, int>> starts;
    for (int i = 0; i < 2; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(gate[1]);
        // The read returns at end of file, once no process holds the write end. That is why the
        // child closes its own copy first; otherwise it would wait for itself.
        char ignored;
        (void)::read(gate[0], &ignored, 1);
        auto key = load_device_key(dir, scope_);
        // Sends either the public key or the error text, so a failed start shows its reason in the
        // comparison below. The child then leaves through _exit, which skips destructors and so
        // keeps the shared temporary folder.
        const std::string answer =
            key.ok() ? hex(key->public_key()) : "failed: " + key.error().describe();
        (void)::write(out[1], answer.data(), answer.size());
        ::_exit(0);
      }
      ::close(out[1]);
      // The parent has closed its write end by now, before the next fork, so the next child does
      // not inherit it and the read loop below can reach end of file.
      starts.emplace_back(child, out[0]);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::vector<std::string> answers;
    // Both children are already released by the closed gate. Each answer is read to its end before
    // the child is reaped.
    for (auto [child, out] : starts) {
      std::string answer;
      char buffer[256];
      for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
      ::close(out);
      ::waitpid(child, nullptr, 0);
      answers.push_back(answer);
    }
    auto stored = load_device_key(dir, scope_);
    ASSERT_TRUE(stored.ok()) << stored.error().describe();
    EXPECT_EQ(answers, std::vector<std::string>(2, hex(stored->public_key()))) << "round " << round;
    EXPECT_EQ(files_in(dir), std::set<std::string>{"device.key"}) << "round " << round;
  }
}
