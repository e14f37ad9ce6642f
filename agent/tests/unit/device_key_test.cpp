#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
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

std::array<std::uint8_t, 32> hex32(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool verify_with_openssl(std::span<const std::uint8_t> public_key,
                         std::span<const std::uint8_t> message,
                         std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A data folder in a fresh temporary folder, and a machine of its own for the protected blobs.
class DeviceKeyTest : public ::testing::Test {
 protected:
  DeviceKeyTest() {
    std::ofstream(root_.path() / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    std::ofstream(root_.path() / "other-machine-id") << "fedcba9876543210fedcba9876543210\n";
    scope_.machine_id_files = {root_.path() / "machine-id"};
    scope_.user_id = static_cast<std::uint32_t>(::getuid());
  }

  fs::path key_file() const { return data_dir_ / "device.key"; }
  fs::path tmp_file() const { return data_dir_ / "device.tmp"; }
  Bytes read(const fs::path& path) const { return nvr::platform::read_file(path).value(); }
  void write(const fs::path& path, const Bytes& bytes) const {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(nvr::platform::write_private_file(path, bytes).ok());
  }
  Bytes sealed(const Bytes& plaintext, const ProtectionScope& scope) const {
    return nvr::platform::protect(plaintext, scope).value();
  }

  nvr::test::TempDir root_;
  const fs::path data_dir_ = root_.path() / "base" / "NuvraRemote";
  ProtectionScope scope_;
};

}  // namespace

TEST(DeviceKeyCrypto, MatchesTheEd25519TestVector) {
  // RFC 8032, section 7.1, test 1.
  const DeviceKey key(hex32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(hex(key.public_key()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(hex(key.sign({})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(DeviceKeyCrypto, SignatureOverLabelAndNonceVerifies) {
  const DeviceKey key(hex32("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  Bytes message{'n', 'v', 'r', '-', 'a', 'g', 'e', 'n', 't', '-', 'v', '1', ':'};
  for (int i = 0; i < 32; ++i)
    message.push_back(static_cast<std::uint8_t>(i * 11));
  const auto signature = key.sign(message);
  EXPECT_TRUE(verify_with_openssl(key.public_key(), message, signature));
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
  const Bytes stored = read(key_file());

  auto second = load_device_key(data_dir_, scope_);
  ASSERT_TRUE(second.ok()) << second.error().describe();
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(read(key_file()), stored) << "loading never rewrites the file";

  // What is stored is the seed itself: both keys sign alike.
  const Bytes message{1, 2, 3};
  EXPECT_EQ(first->sign(message), second->sign(message));
}

TEST_F(DeviceKeyTest, StaleTmpFileIsOverwrittenAndGone) {
  write(tmp_file(), Bytes(500, 0xEE));
  fs::permissions(tmp_file(), fs::perms::others_read, fs::perm_options::add);
  auto key = load_device_key(data_dir_, scope_);
  ASSERT_TRUE(key.ok()) << key.error().describe();
  EXPECT_FALSE(fs::exists(tmp_file()));
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(read(key_file()).size(), 1 + 12 + 32 + 16u);
  EXPECT_EQ(load_device_key(data_dir_, scope_)->public_key(), key->public_key());
}

TEST_F(DeviceKeyTest, UnusableKeyFileFailsAndIsLeftAsItIs) {
  const Bytes seed(32, 0x42);
  ProtectionScope other_user = scope_;
  other_user.user_id = scope_.user_id + 1;
  ProtectionScope other_machine = scope_;
  other_machine.machine_id_files = {root_.path() / "other-machine-id"};
  struct Case {
    const char* name;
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
         blob[20] ^= 0x80;
         return blob;
       },
       "CryptUnprotectData"},
      {"16-byte plaintext", [&] { return sealed(Bytes(16, 1), scope_); }, "device key is corrupt"},
      {"33-byte plaintext", [&] { return sealed(Bytes(33, 1), scope_); }, "device key is corrupt"},
      {"empty plaintext", [&] { return sealed(Bytes{}, scope_); }, "device key is corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes content = c.content();
    write(key_file(), content);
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
  no_machine.machine_id_files = {root_.path() / "missing"};
  auto key = load_device_key(data_dir_, no_machine);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "CryptProtectData");
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_FALSE(fs::exists(tmp_file()));
}

TEST_F(DeviceKeyTest, FileWhereTheDataFolderShouldBe) {
  fs::create_directories(data_dir_.parent_path());
  std::ofstream(data_dir_) << "not a folder";
  auto key = load_device_key(data_dir_, scope_);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "File exists (os error 17)");
  EXPECT_EQ(key.error().chain().size(), 1u) << "no context over the OS error";
}

TEST_F(DeviceKeyTest, TmpFileThatCannotBeWritten) {
  fs::create_directories(tmp_file());
  auto key = load_device_key(data_dir_, scope_);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(DeviceKeyTest, RenameThatFailsLeavesTheTmpFile) {
  // A non-empty folder named device.key cannot be read (so a new key is made) nor replaced.
  fs::create_directories(key_file() / "inside");
  auto key = load_device_key(data_dir_, scope_);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "Is a directory (os error 21)");
  ASSERT_TRUE(fs::is_regular_file(tmp_file()));
  EXPECT_EQ(mode_of(tmp_file()), 0600u);
  EXPECT_TRUE(nvr::platform::unprotect(read(tmp_file()), scope_).ok());
}

TEST_F(DeviceKeyTest, UnreadableKeyFileIsReplacedByANewKey) {
  write(key_file(), sealed(Bytes(32, 9), scope_));
  fs::permissions(key_file(), fs::perms::none);
  for (const auto& dir : {root_.path(), data_dir_.parent_path(), data_dir_})
    nvr::test::open_for_unprivileged(dir);
  std::array<std::uint8_t, 32> old_seed;
  old_seed.fill(9);
  const auto old_public_key = DeviceKey(old_seed).public_key();
  EXPECT_TRUE(nvr::test::run_unprivileged([&] {
    auto key = load_device_key(data_dir_, scope_);
    return key.ok() && key->public_key() != old_public_key;
  }));
  EXPECT_EQ(mode_of(key_file()), 0600u);
  auto seed = nvr::platform::unprotect(read(key_file()), scope_);
  ASSERT_TRUE(seed.ok());
  EXPECT_NE(*seed, Bytes(32, 9));
}
