/*
 * Computes sizes, colours and texts from its arguments alone, with no state kept between calls.
 * Chat input is first made well-formed, then trimmed, then cut, since the later steps work on
 * views into the cleaned copy.
 */
#include "ui/window_logic.hpp"

#include <cmath>
#include <cstdio>

#include "ui/ui_shared.hpp"
#include "util/utf8.hpp"

namespace nvr::ui {

int scale_length(int value, int dpi) {
  // Multiplied first: 20 at 120 dpi gives 2400 / 96 = 25, while 120 / 96 first would truncate to 1
  // and give 20.
  return value * dpi / BASE_DPI;
}

LayoutRect scale_rect(const LayoutRect& rect, int dpi) {
  return {scale_length(rect.x, dpi), scale_length(rect.y, dpi), scale_length(rect.width, dpi),
          scale_length(rect.height, dpi)};
}

int effective_dpi(double resolution) {
  if (!(resolution >= BASE_DPI)) return BASE_DPI;  // also NaN and "not set"
  return static_cast<int>(std::lround(resolution));
}

std::string shown_value(std::string_view value) {
  return value.empty() ? std::string("-") : std::string(value);
}

Rgb status_color(bool live) {
  return live ? COLOR_STATUS_LIVE : COLOR_STATUS;
}

std::string css_color(Rgb color) {
  // Seven characters and the terminator; {215, 25, 43} becomes "#d7192b".
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", color.red, color.green, color.blue);
  return text;
}

std::string chat_log_text(const std::deque<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    // Compares addresses, not texts, so a later line equal to the first still gets its line feed.
    if (&line != &lines.front()) text += '\n';
    text += line;
  }
  return text;
}

// One U+FFFD per bad byte: a label that shows where each byte went wrong.
std::string sanitize_utf8(std::string_view text) {
  return utf8::to_lossy(text, utf8::Replacement::per_byte);
}

std::string_view trim_white_space(std::string_view text) {
  return utf8::trim_white_space(text);
}

std::string_view first_scalar_values(std::string_view text, std::size_t count) {
  return utf8::first_scalar_values(text, count, utf8::Replacement::per_byte);
}

std::optional<std::string> chat_text_to_send(std::string_view input) {
  const std::string clean = sanitize_utf8(input);
  const std::string_view trimmed = trim_white_space(clean);
  if (trimmed.empty()) return std::nullopt;
  // Copied into a string because the view points into `clean`, which ends with this function.
  return std::string(first_scalar_values(trimmed, MAX_CHAT_CHARS));
}

}  // namespace nvr::ui
