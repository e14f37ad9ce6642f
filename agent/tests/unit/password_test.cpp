#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "ui/password.hpp"
#include "ui/ui_shared.hpp"

using namespace nvr::ui;

namespace {

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Hands out the given draws in order, then zeros; counts how many were taken.
class ScriptedSource {
 public:
  explicit ScriptedSource(std::vector<std::uint64_t> draws) : draws_(std::move(draws)) {}
  RandomSource source() {
    return [this] { return taken_ < draws_.size() ? draws_[taken_++] : (++taken_, 0); };
  }
  std::size_t taken() const { return taken_; }

 private:
  std::vector<std::uint64_t> draws_;
  std::size_t taken_ = 0;
};

// The smallest draw r with floor(r * 56 / 2^64) = k.
std::uint64_t first_draw_for(std::size_t k) {
  __extension__ using Product = unsigned __int128;
  const Product start = (Product{k} << 64) / PASSWORD_ALPHABET.size();
  return static_cast<std::uint64_t>(start + 1);
}

}  // namespace

TEST(Password, WorkedDraws) {
  // r = 0 gives 'A'; r = 2^64 - 1 gives lo = 2^64 - 56 and is thrown away.
  ScriptedSource zeros({});
  EXPECT_EQ(generate_password(zeros.source()), "AAAAAAAA");
  EXPECT_EQ(zeros.taken(), 8u);

  ScriptedSource rejected({MAX, MAX, 0, MAX});
  EXPECT_EQ(generate_password(rejected.source()), "AAAAAAAA");
  EXPECT_EQ(rejected.taken(), 11u);
}

TEST(Password, RejectionStartsAtTheTopEighthOfLo) {
  // r = 2^58 gives hi = 0 and lo = 56 * 2^58 exactly: the first rejected value.
  ScriptedSource boundary({std::uint64_t{1} << 58, (std::uint64_t{1} << 58) - 1});
  EXPECT_EQ(generate_password(boundary.source())[0], 'A');
  EXPECT_EQ(boundary.taken(), 9u);
}

TEST(Password, HighHalfPicksTheCharacterInAlphabetOrder) {
  std::vector<std::uint64_t> draws;
  for (std::size_t k = 0; k < PASSWORD_ALPHABET.size(); ++k)
    draws.push_back(first_draw_for(k));
  ScriptedSource source(draws);
  std::string all;
  const auto random = source.source();
  for (std::size_t i = 0; i < PASSWORD_ALPHABET.size(); i += PASSWORD_LENGTH)
    all += generate_password(random);
  EXPECT_EQ(all, PASSWORD_ALPHABET);  // 56 is a multiple of 8
  EXPECT_EQ(source.taken(), PASSWORD_ALPHABET.size());
}

TEST(Password, SystemSourceGivesAlphabetOnly) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string password = generate_password();
    ASSERT_EQ(password.size(), PASSWORD_LENGTH);
    EXPECT_EQ(password.find_first_not_of(PASSWORD_ALPHABET), std::string::npos) << password;
    EXPECT_EQ(password.find_first_of("IOlo01"), std::string::npos) << password;
    seen.insert(password);
  }
  EXPECT_GT(seen.size(), 490u) << "passwords from the system source repeat";
}

TEST(Password, RenewStoresAndShowsTheNewPassword) {
  auto [tx, rx] = nvr::rt::unbounded_queue<UiEvent>();
  UiShared ui(std::move(tx), "status");
  std::string password = "old";
  renew_password(password, ui);
  EXPECT_EQ(password.size(), PASSWORD_LENGTH);
  EXPECT_NE(password, "old");
  EXPECT_EQ(ui.snapshot().password, password);
}
