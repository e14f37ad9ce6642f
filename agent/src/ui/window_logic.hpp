// What the agent's window shows and sends, kept free of any toolkit so it can be tested without a
// display: the layout in 96-dpi units and its scaling, the texts of the five labels, the status
// colour, the chat log text and the rule that turns the chat input into a Chat request.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace nvr::ui {

inline constexpr std::string_view WINDOW_TITLE = "Nuvra 원격지원";

// Widget names: the style sheet's selectors, and how tests and accessibility tools tell the
// widgets apart.
inline constexpr const char* WIDGET_WINDOW = "nvr-window";
inline constexpr const char* WIDGET_ACCESS_CAPTION = "nvr-access-caption";
inline constexpr const char* WIDGET_ACCESS_NUMBER = "nvr-access-number";
inline constexpr const char* WIDGET_PASSWORD_CAPTION = "nvr-password-caption";
inline constexpr const char* WIDGET_PASSWORD = "nvr-password";
inline constexpr const char* WIDGET_STATUS = "nvr-status";
inline constexpr const char* WIDGET_CHANGE_PASSWORD = "nvr-change-password";
inline constexpr const char* WIDGET_CHAT_SCROLL = "nvr-chat-scroll";
inline constexpr const char* WIDGET_CHAT_LOG = "nvr-chat-log";
inline constexpr const char* WIDGET_CHAT_INPUT = "nvr-chat-input";
inline constexpr const char* WIDGET_SEND = "nvr-send";
inline constexpr const char* WIDGET_CONSENT = "nvr-consent";

// Lengths in 96-dpi units; scale_length turns them into the display's pixels.
inline constexpr int BASE_DPI = 96;
inline constexpr int WINDOW_WIDTH = 440;
inline constexpr int WINDOW_HEIGHT = 500;

// A Korean-capable family first (the window's texts are Korean), then what fontconfig offers.
inline constexpr std::string_view UI_FONT_FAMILIES =
    "\"NanumGothic\", \"NanumBarunGothic\", \"Noto Sans CJK KR\", sans-serif";

// Pixel heights of the three fonts at 96 dpi.
inline constexpr int FONT_LARGE_PX = 28;   // access number and password values, bold
inline constexpr int FONT_NORMAL_PX = 14;  // status line and all four controls
inline constexpr int FONT_SMALL_PX = 12;   // the two captions

struct LayoutRect {
  int x;
  int y;
  int width;
  int height;
};

inline constexpr LayoutRect CHANGE_PASSWORD_RECT{276, 112, 128, 32};
inline constexpr LayoutRect CHAT_LOG_RECT{20, 200, 384, 180};
inline constexpr LayoutRect CHAT_INPUT_RECT{20, 392, 296, 30};
inline constexpr LayoutRect SEND_RECT{324, 392, 80, 30};

inline constexpr std::string_view CHANGE_PASSWORD_TEXT = "비밀번호 바꾸기";
inline constexpr std::string_view SEND_TEXT = "보내기";
inline constexpr std::string_view ACCESS_NUMBER_CAPTION = "내 접속 번호";
inline constexpr std::string_view PASSWORD_CAPTION = "비밀번호";

// Every label starts at the same left edge.
inline constexpr int LABEL_LEFT = 20;
inline constexpr LayoutRect ACCESS_CAPTION_RECT{LABEL_LEFT, 16, 380, 20};
inline constexpr LayoutRect ACCESS_VALUE_RECT{LABEL_LEFT, 38, 380, 44};
inline constexpr LayoutRect PASSWORD_CAPTION_RECT{LABEL_LEFT, 92, 240, 20};
inline constexpr LayoutRect PASSWORD_VALUE_RECT{LABEL_LEFT, 110, 250, 40};
inline constexpr LayoutRect STATUS_RECT{LABEL_LEFT, 160, 384, 28};

struct Rgb {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb COLOR_CAPTION{102, 106, 112};
inline constexpr Rgb COLOR_VALUE{26, 28, 32};
inline constexpr Rgb COLOR_STATUS{70, 74, 80};
inline constexpr Rgb COLOR_STATUS_LIVE{215, 25, 43};

// A length in 96-dpi units at `dpi`: v × dpi / 96, truncated toward zero.
int scale_length(int value, int dpi);
LayoutRect scale_rect(const LayoutRect& rect, int dpi);

// The DPI the window lays itself out with, from the toolkit's font resolution (negative when the
// display sets none): rounded to whole dots and raised to 96 when less.
int effective_dpi(double resolution);

// The access number and the password are shown as "-" while they are empty.
std::string shown_value(std::string_view value);

Rgb status_color(bool live);

// "#rrggbb", as style sheets write colours.
std::string css_color(Rgb color);

// The chat log's text: the lines joined by line feeds, nothing after the last one.
std::string chat_log_text(const std::deque<std::string>& lines);

// Ill-formed UTF-8 with every bad sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view utf8);

// The first `count` Unicode scalar values of well-formed UTF-8 text.
std::string_view first_scalar_values(std::string_view utf8, std::size_t count);

// What the send button sends for the chat input's text: trimmed, cut to MAX_CHAT_CHARS scalar
// values (and not trimmed again after the cut); nothing when the trimmed text is empty.
std::optional<std::string> chat_text_to_send(std::string_view input);

}  // namespace nvr::ui
