#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "signal/base64.hpp"

using nvr::signal::base64_decode;
using nvr::signal::base64_encode;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace

TEST(Base64, KnownVectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::mt19937 random(7);
  for (std::size_t len = 0; len < 100; ++len) {
    std::vector<std::uint8_t> bytes(len);
    for (auto& b : bytes)
      b = static_cast<std::uint8_t>(random());
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), bytes);
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i)
    all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(32)).size(), 44u);  // challenge nonce
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(64)).size(), 88u);  // signature
}

TEST(Base64, NonceEdgeCases) {
  // Two data characters and two pads: one byte when the four unused bits are zero.
  EXPECT_EQ(base64_decode("AA=="), (std::vector<std::uint8_t>{0x00}));
  EXPECT_EQ(base64_decode("AQ=="), (std::vector<std::uint8_t>{0x01}));
  EXPECT_EQ(base64_decode("/w=="), (std::vector<std::uint8_t>{0xFF}));
  EXPECT_EQ(base64_decode(""), std::vector<std::uint8_t>{});
}

TEST(Base64, RejectsEveryNonCanonicalText) {
  const char* const rejected[] = {
      "AB==",      // unused bits of a one-byte group set
      "AP==",      // the same, lowest unused bit
      "Zm9=",      // unused bits of a two-byte group set
      "Zm8",       // three characters without pad
      "Zg",        // pad missing
      "Zg=",       // length not a multiple of 4
      "Z===",      // three pads
      "====",      // only pads
      "=Zg=",      // pad before the last two places
      "Zg==Zm9v",  // pad in a group that is not the last
      "Zm9v====",  // a whole group of pads
      "Zg=a",      // data after a pad
      "Zm9v\n",    // line break
      "Zm9v\r\n",  // line break
      " Zm9v",     // white space
      "Zm 9v",     // white space inside
      "Zm9-",      // URL-safe alphabet
      "Zm9_",      // URL-safe alphabet
      "Zm9\xC3",   // byte outside ASCII
  };
  for (const char* text : rejected)
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  EXPECT_EQ(base64_decode(std::string_view("Zm9\0", 4)), std::nullopt) << "NUL byte";
}
