#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace nvr::utf8 {
namespace {

std::string encoded(char32_t c) {
  std::string out;
  append_code_point(out, c);
  return out;
}

bool is_scalar_value(char32_t c) {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

TEST(Utf8Decode, FrontByTheWellFormedTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    char32_t value;      // for ok
    std::size_t length;  // the sequence, or the maximal ill-formed subpart
  };
  const Case cases[] = {
      {"ascii", "A", true, 0x41, 1},
      {"nul", std::string(1, '\0'), true, 0, 1},
      {"two bytes lowest", "\xC2\x80", true, 0x80, 2},
      {"two bytes highest", "\xDF\xBF", true, 0x7FF, 2},
      {"three bytes lowest", "\xE0\xA0\x80", true, 0x800, 3},
      {"just below the surrogates", "\xED\x9F\xBF", true, 0xD7FF, 3},
      {"just above the surrogates", "\xEE\x80\x80", true, 0xE000, 3},
      {"three bytes highest", "\xEF\xBF\xBF", true, 0xFFFF, 3},
      {"four bytes lowest", "\xF0\x90\x80\x80", true, 0x10000, 4},
      {"four bytes highest", "\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
      {"only the first value", "\xC3\xA9z", true, 0xE9, 2},
      {"overlong C0", "\xC0\x80", false, 0, 1},
      {"overlong C1", "\xC1\xBF", false, 0, 1},
      {"overlong three bytes", "\xE0\x9F\xBF", false, 0, 1},
      {"overlong three bytes of nul", "\xE0\x80\x80", false, 0, 1},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, 0, 1},
      {"first high surrogate", "\xED\xA0\x80", false, 0, 1},
      {"last low surrogate", "\xED\xBF\xBF", false, 0, 1},
      {"just above U+10FFFF", "\xF4\x90\x80\x80", false, 0, 1},
      {"lead F5", "\xF5\x80\x80\x80", false, 0, 1},
      {"lead FF", "\xFF", false, 0, 1},
      {"lone continuation", "\x80", false, 0, 1},
      {"truncated two bytes", "\xC3", false, 0, 1},
      {"truncated three bytes after two", "\xE3\x80", false, 0, 2},
      {"truncated four bytes after two", "\xF0\x9F", false, 0, 2},
      {"truncated four bytes after three", "\xF0\x9F\x98", false, 0, 3},
      {"ended by ascii", "\xE3\x80z", false, 0, 2},
      {"ended by a new lead", "\xF1\x80\x80\xE1", false, 0, 3},
  };
  for (const Case& c : cases) {
    const Decoded d = decode_front(c.bytes);
    EXPECT_EQ(d.ok, c.ok) << c.name;
    EXPECT_EQ(d.length, c.length) << c.name;
    EXPECT_EQ(d.value, c.ok ? c.value : REPLACEMENT_CHARACTER) << c.name;
    if (!c.ok || c.length == c.bytes.size()) {
      EXPECT_EQ(is_valid(c.bytes), c.ok) << c.name;
    }
  }
}

// Against a model built from the encoder: a sequence is well-formed when it is the encoding of a
// scalar value, and a maximal ill-formed subpart is the longest start that some encoding shares.
TEST(Utf8Decode, AgreesWithTheEncoderOverEveryLengthAndBoundaryByte) {
  std::unordered_set<std::string> proper_prefixes;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (!is_scalar_value(c)) continue;
    const std::string bytes = encoded(c);
    const Decoded d = decode_front(bytes);
    ASSERT_TRUE(d.ok && d.value == c && d.length == bytes.size())
        << std::hex << static_cast<std::uint32_t>(c);
    for (std::size_t n = 1; n < bytes.size(); ++n)
      proper_prefixes.insert(bytes.substr(0, n));
  }
  const unsigned char alphabet[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                    0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                    0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
  std::vector<std::string> inputs = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& start : inputs)
      for (const unsigned char b : alphabet)
        longer.push_back(start + static_cast<char>(b));
    inputs = std::move(longer);
    for (const std::string& bytes : inputs) {
      const Decoded d = decode_front(bytes);
      if (d.ok) {
        ASSERT_EQ(encoded(d.value), bytes.substr(0, d.length));
        continue;
      }
      std::size_t subpart = 1;
      while (subpart < bytes.size() && proper_prefixes.contains(bytes.substr(0, subpart + 1)))
        ++subpart;
      ASSERT_EQ(d.length, subpart) << testing::PrintToString(bytes);
    }
  }
}

TEST(Utf8Decode, BackTakesOnlyAWholeSequence) {
  EXPECT_EQ(decode_back("a").value, U'a');
  const Decoded e = decode_back("x\xC3\xA9");
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.value, 0xE9u);
  EXPECT_EQ(e.length, 2u);
  EXPECT_EQ(decode_back("\xF0\x9F\x98\x80").value, 0x1F600u);
  for (const std::string bytes : {"x\xE3\x80", "\xE3\x80\x80\x80", "\x80", "\xC3", "a\xFF"}) {
    const Decoded d = decode_back(bytes);
    EXPECT_FALSE(d.ok) << testing::PrintToString(bytes);
    EXPECT_EQ(d.length, 1u);
  }
}

// The replacement counts of the examples that Unicode gives for U+FFFD substitution.
TEST(Utf8Lossy, ReplacesEachMaximalSubpartOrEachByte) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t per_subpart;
    std::size_t per_byte;
    std::string kept;  // what is left once the replacements are taken out
  };
  const Case cases[] = {
      {"well-formed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 0, 0,
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"non-shortest forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", 8, 8, "A"},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", 8, 8, "A"},
      {"other ill-formed", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", 7, 7, "AB"},
      {"truncated sequences", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", 4, 8, "A"},
      {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", 6, 9, "abcd"},
      {"cut at the end", "ok\xF0\x9F\x98", 1, 3, "ok"},
  };
  const auto count_and_strip = [](std::string text) {
    std::size_t count = 0;
    for (std::size_t at; (at = text.find(REPLACEMENT_UTF8)) != std::string::npos; ++count)
      text.erase(at, REPLACEMENT_UTF8.size());
    return std::pair{count, text};
  };
  for (const Case& c : cases) {
    const std::string subparts = to_lossy(c.bytes);
    const std::string bytes = to_lossy(c.bytes, Replacement::per_byte);
    EXPECT_TRUE(is_valid(subparts)) << c.name;
    EXPECT_TRUE(is_valid(bytes)) << c.name;
    EXPECT_EQ(count_and_strip(subparts), std::pair(c.per_subpart, c.kept)) << c.name;
    EXPECT_EQ(count_and_strip(bytes), std::pair(c.per_byte, c.kept)) << c.name;
  }
  std::string out = "x";
  append_lossy(out, "\xE3\x80");
  EXPECT_EQ(out, "x\uFFFD");
}

TEST(Utf8Encode, EveryScalarValueRoundTripsThroughUtf8AndUtf16) {
  EXPECT_EQ(encoded(0x7F), "\x7F");
  EXPECT_EQ(encoded(0x80), "\xC2\x80");
  EXPECT_EQ(encoded(0xFFFD), "\xEF\xBF\xBD");
  EXPECT_EQ(encoded(0x10FFFF), "\xF4\x8F\xBF\xBF");
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!is_scalar_value(c)) continue;
    const Utf16Units units(c);
    const std::u16string text(units.begin(), units.end());
    if (c < 0x10000) {
      ASSERT_EQ(text, std::u16string(1, static_cast<char16_t>(c)));
    } else {
      ASSERT_EQ(text.size(), 2u);
      ASSERT_TRUE(is_high_surrogate(text[0]) && is_low_surrogate(text[1]))
          << std::hex << static_cast<std::uint32_t>(c);
      ASSERT_EQ(from_surrogates(text[0], text[1]), c);
    }
  }
  const Utf16Units grin(0x1F600);
  EXPECT_EQ(std::u16string(grin.begin(), grin.end()), u"\xD83D\xDE00");
  EXPECT_FALSE(is_high_surrogate(0xDC00));
  EXPECT_FALSE(is_low_surrogate(0xDBFF));
}

TEST(Utf8WhiteSpace, ThePropertyAndTrimmingAtBothEnds) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    if (is_white_space(c)) ++count;
  EXPECT_EQ(count, std::size(white));
  std::string all;
  for (const char32_t c : white) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    append_code_point(all, c);
  }
  for (const char32_t c : {0x08, 0x1F, 0x21, 0x180E, 0x200B, 0x2060, 0x3001, 0xFEFF})
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);

  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {all, ""},
      {all + "a" + all, "a"},
      {"\u3000a  b\u3000", "a  b"},
      {"\u200bx\u200b", "\u200bx\u200b"},
      {" \xFFx\xE3\x80 ", "\xFFx\xE3\x80"},  // a bad byte is not white space
      {" x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},
      {"\x80\x80\x80 ", "\x80\x80\x80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(trim_white_space(c.text), c.expected) << testing::PrintToString(c.text);
}

TEST(Utf8Cut, FirstScalarValues) {
  struct Case {
    std::string text;
    std::size_t count;
    Replacement policy;
    std::string expected;
  };
  const auto subparts = Replacement::per_maximal_subpart;
  const auto bytes = Replacement::per_byte;
  const Case cases[] = {
      {"가나다", 2, subparts, "가나"},
      {"a\xF0\x9F\x98\x80"
       "b",
       2, subparts, "a\xF0\x9F\x98\x80"},
      {"ab", 5, subparts, "ab"},
      {"ab", 0, subparts, ""},
      {"", 3, subparts, ""},
      {"\xE3\x80x", 1, subparts, "\xE3\x80"},
      {"\xE3\x80x", 1, bytes, "\xE3"},
      {"\xE3\x80x", 2, bytes, "\xE3\x80"},
      {"\xC3\xA9\xFF", 2, bytes, "\xC3\xA9\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_scalar_values(c.text, c.count, c.policy), c.expected)
        << testing::PrintToString(c.text) << " " << c.count;
  }
}

}  // namespace
}  // namespace nvr::utf8
