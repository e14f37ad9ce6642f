#include "ui/window_logic.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ui/ui_shared.hpp"

namespace nvr::ui {
namespace {

TEST(WindowLogicScale, TruncatesTowardZero) {
  struct Case {
    int value;
    int dpi;
    int expected;
  };
  const Case cases[] = {
      {440, 96, 440},  {500, 96, 500},  // 96 dpi is the unit
      {440, 144, 660}, {500, 144, 750}, {28, 144, 42},
      {14, 144, 21},   {12, 144, 18},   {14, 120, 17},  // 17.5
      {28, 100, 29},                                    // 29.17
      {276, 192, 552},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scale_length(c.value, c.dpi), c.expected) << c.value << " at " << c.dpi;
  }
  const LayoutRect send = scale_rect(SEND_RECT, 144);
  EXPECT_EQ(send.x, 486);
  EXPECT_EQ(send.y, 588);
  EXPECT_EQ(send.width, 120);
  EXPECT_EQ(send.height, 45);
}

TEST(WindowLogicScale, ResolutionBelow96OrUnsetCountsAs96) {
  EXPECT_EQ(effective_dpi(-1.0), 96);  // the display sets none
  EXPECT_EQ(effective_dpi(0.0), 96);
  EXPECT_EQ(effective_dpi(72.0), 96);
  EXPECT_EQ(effective_dpi(96.0), 96);
  EXPECT_EQ(effective_dpi(144.0), 144);
  EXPECT_EQ(effective_dpi(120.4), 120);
  EXPECT_EQ(effective_dpi(120.6), 121);
}

TEST(WindowLogicShown, EmptyValuesShowADashAndStatusColourFollowsLive) {
  EXPECT_EQ(shown_value(""), "-");
  EXPECT_EQ(shown_value("123 456 789"), "123 456 789");
  EXPECT_EQ(shown_value(" "), " ");

  EXPECT_EQ(status_color(true), (Rgb{215, 25, 43}));
  EXPECT_EQ(status_color(false), (Rgb{70, 74, 80}));
  EXPECT_EQ(css_color(status_color(true)), "#d7192b");
  EXPECT_EQ(css_color(COLOR_CAPTION), "#666a70");
}

TEST(WindowLogicChatLog, JoinsWithLineFeedsAndNothingAfterTheLast) {
  EXPECT_EQ(chat_log_text({}), "");
  EXPECT_EQ(chat_log_text({"only"}), "only");
  EXPECT_EQ(chat_log_text({"a", "", "c"}), "a\n\nc");
  std::deque<std::string> lines;
  for (int i = 1; i <= 200; ++i)
    lines.push_back("line " + std::to_string(i));
  const std::string text = chat_log_text(lines);
  EXPECT_EQ(text.substr(0, 13), "line 1\nline 2");
  EXPECT_EQ(text.substr(text.size() - 9), "\nline 200");
}

std::string repeat(std::string_view unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += unit;
  return out;
}

TEST(WindowLogicSend, TrimsUnicodeWhiteSpaceAndCutsTo500ScalarValues) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"ascii white space only", " \t\r\n\v\f ", std::nullopt},
      {"Unicode white space only", "\u3000\u00a0\u0085\u2028\u205f\u1680\u2000\u200a",
       std::nullopt},
      {"both ends", "  안녕하세요\n", "안녕하세요"},
      {"inner white space kept", "\u3000a  b\u3000", "a  b"},
      {"zero-width space is not white space", "\u200bx\u200b", "\u200bx\u200b"},
      {"600 ASCII characters", repeat("a", 600), repeat("a", 500)},
      {"600 three-byte characters", repeat("가", 600), repeat("가", 500)},
      {"600 four-byte characters", repeat("😀", 600), repeat("😀", 500)},
      {"trimmed before the cut", repeat(" ", 10) + repeat("b", 500) + "c", repeat("b", 500)},
      {"not trimmed again after the cut", repeat("a", 499) + " " + "tail", repeat("a", 499) + " "},
      {"exactly 500", repeat("x", 500), repeat("x", 500)},
      {"ill-formed UTF-8 becomes U+FFFD",
       "a\xff"
       "b\xe3\x80",
       "a\uFFFDb\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat_text_to_send(c.input), c.expected) << c.name;
  }
}

TEST(WindowLogicSend, TrimAndCutOnTheirOwn) {
  EXPECT_EQ(trim_white_space("\u3000 x \u3000"), "x");
  // U+3000 followed by a stray continuation byte is not white space at the end.
  EXPECT_EQ(trim_white_space(" x\xe3\x80\x80\x80"), "x\xe3\x80\x80\x80");
  EXPECT_EQ(first_scalar_values("가나다", 2), "가나");
  EXPECT_EQ(first_scalar_values("ab", 5), "ab");
  EXPECT_EQ(first_scalar_values("ab", 0), "");
  EXPECT_EQ(MAX_CHAT_CHARS, 500u);
}

}  // namespace
}  // namespace nvr::ui
