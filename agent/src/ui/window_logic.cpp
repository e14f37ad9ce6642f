#include "ui/window_logic.hpp"

#include <cmath>
#include <cstdio>

#include "ui/ui_shared.hpp"

namespace nvr::ui {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

struct Decoded {
  char32_t value;
  std::size_t length;  // bytes taken; 1 for a bad sequence
  bool ok;
};

// One scalar value from the front of `text` (not empty), by the well-formed UTF-8 table: no
// overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decode_one(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {REPLACEMENT, 1, false};
  }
  if (text.size() < length) return {REPLACEMENT, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return {REPLACEMENT, 1, false};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length, true};
}

// The last scalar value of well-formed `text` (not empty) and its length in bytes.
Decoded decode_last(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  Decoded d = decode_one(text.substr(start));
  if (d.length != text.size() - start) d.ok = false;
  return d;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

int scale_length(int value, int dpi) {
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
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", color.red, color.green, color.blue);
  return text;
}

std::string chat_log_text(const std::deque<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    if (&line != &lines.front()) text += '\n';
    text += line;
  }
  return text;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (d.ok) {
      out.append(text.substr(0, d.length));
    } else {
      append_utf8(out, REPLACEMENT);
    }
    text.remove_prefix(d.length);
  }
  return out;
}

std::string_view trim_white_space(std::string_view utf8) {
  while (!utf8.empty()) {
    const Decoded d = decode_one(utf8);
    if (!d.ok || !is_white_space(d.value)) break;
    utf8.remove_prefix(d.length);
  }
  while (!utf8.empty()) {
    const Decoded d = decode_last(utf8);
    if (!d.ok || !is_white_space(d.value)) break;
    utf8.remove_suffix(d.length);
  }
  return utf8;
}

std::string_view first_scalar_values(std::string_view utf8, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < count && end < utf8.size(); ++taken) {
    end += decode_one(utf8.substr(end)).length;
  }
  return utf8.substr(0, end);
}

std::optional<std::string> chat_text_to_send(std::string_view input) {
  const std::string clean = sanitize_utf8(input);
  const std::string_view trimmed = trim_white_space(clean);
  if (trimmed.empty()) return std::nullopt;
  return std::string(first_scalar_values(trimmed, MAX_CHAT_CHARS));
}

}  // namespace nvr::ui
