#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/protected_blob.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace nvr::platform;

namespace {

// Two machines and two users, each machine with its own id file.
class ProtectedBlobTest : public ::testing::Test {
 protected:
  ProtectedBlobTest() {
    write_id("machine-a", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    write_id("machine-b", "9f0c2e1d7b6a45f3a8e1d2c3b4a59687\n");
    alice_.machine_id_files = {dir_.path() / "machine-a"};
    alice_.user_id = 1000;
  }

  void write_id(const char* name, const std::string& id) {
    std::ofstream(dir_.path() / name, std::ios::binary) << id;
  }

  ProtectionScope with_user(std::uint32_t uid) const {
    ProtectionScope scope = alice_;
    scope.user_id = uid;
    return scope;
  }
  ProtectionScope with_machine(const char* name) const {
    ProtectionScope scope = alice_;
    scope.machine_id_files = {dir_.path() / name};
    return scope;
  }

  nvr::test::TempDir dir_;
  ProtectionScope alice_;
  const std::vector<std::uint8_t> seed_ = std::vector<std::uint8_t>(32, 0x5A);
};

}  // namespace

TEST_F(ProtectedBlobTest, RoundTripWithLayoutAndFreshNonce) {
  auto blob = protect(seed_, alice_);
  ASSERT_TRUE(blob.ok()) << blob.error().describe();
  EXPECT_EQ(blob->size(), 1 + 12 + seed_.size() + 16);
  EXPECT_EQ((*blob)[0], PROTECTED_BLOB_VERSION);
  EXPECT_EQ(std::search(blob->begin(), blob->end(), seed_.begin(), seed_.begin() + 8), blob->end())
      << "the seed must not appear in the clear";

  auto opened = unprotect(*blob, alice_);
  ASSERT_TRUE(opened.ok()) << opened.error().describe();
  EXPECT_EQ(*opened, seed_);

  auto again = protect(seed_, alice_);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *blob);

  // Trailing blanks of the id file do not matter; an empty plaintext seals like any other.
  write_id("machine-a2", "  3d1219c7c4c5404aaa1f6d2a48adfda4  \n\n");
  EXPECT_TRUE(unprotect(*blob, with_machine("machine-a2")).ok());
  auto empty = protect({}, alice_);
  ASSERT_TRUE(empty.ok());
  auto empty_opened = unprotect(*empty, alice_);
  ASSERT_TRUE(empty_opened.ok());
  EXPECT_TRUE(empty_opened->empty());
}

TEST_F(ProtectedBlobTest, AnotherUserOrMachineCannotOpen) {
  const auto blob = protect(seed_, alice_).value();
  EXPECT_FALSE(unprotect(blob, with_user(1001)).ok());
  EXPECT_FALSE(unprotect(blob, with_user(0)).ok());
  EXPECT_FALSE(unprotect(blob, with_machine("machine-b")).ok());
}

TEST_F(ProtectedBlobTest, EveryDamageIsDetected) {
  const auto blob = protect(seed_, alice_).value();
  for (std::size_t i = 0; i < blob.size(); ++i) {
    auto damaged = blob;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(unprotect(damaged, alice_).ok()) << "byte " << i;
  }
  for (std::size_t len = 0; len < blob.size(); ++len)
    EXPECT_FALSE(unprotect(std::span(blob).first(len), alice_).ok()) << "length " << len;
  auto longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(unprotect(longer, alice_).ok());
}

TEST_F(ProtectedBlobTest, MachineIdFallbackAndItsAbsence) {
  write_id("empty", "\n");
  ProtectionScope fallback = alice_;
  fallback.machine_id_files = {dir_.path() / "missing", dir_.path() / "empty",
                               dir_.path() / "machine-a"};
  const auto blob = protect(seed_, fallback);
  ASSERT_TRUE(blob.ok());
  EXPECT_TRUE(unprotect(*blob, alice_).ok()) << "the first non-empty id is the machine's";

  ProtectionScope none = alice_;
  none.machine_id_files = {dir_.path() / "missing", dir_.path() / "empty"};
  auto sealed = protect(seed_, none);
  ASSERT_FALSE(sealed.ok());
  EXPECT_FALSE(unprotect(*blob, none).ok());
}
