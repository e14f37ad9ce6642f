/*
 * Decodes, checks, repairs and trims UTF-8, and encodes single scalar values as UTF-8 or UTF-16.
 * decode_front holds the rules for well-formed text; the other readers advance by the length it
 * reports, which is at least 1, so their loops end. The returned views point into the caller's
 * bytes.
 */
#include "util/utf8.hpp"

namespace nvr::utf8 {

namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

Decoded decode_front(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  // Only the second byte's range depends on the lead; the narrowed ranges are what rule out
  // overlong forms, surrogates and values above U+10FFFF before any value is built.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, so they fall through to the ill-formed
  // case.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    // E0 followed by less than A0 would be an overlong form of a value below U+0800.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 would begin the surrogates at U+D800.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    // F4 90 would already be U+110000.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {REPLACEMENT_CHARACTER, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // The text ends inside a sequence: E2 82 alone reports length 2.
    if (i == text.size()) return {REPLACEMENT_CHARACTER, i, false};
    const unsigned char next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
      return {REPLACEMENT_CHARACTER, i, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length, true};
}

Decoded decode_back(std::string_view text) {
  std::size_t start = text.size() - 1;
  // Steps back over continuation bytes, to at most four bytes from the end, the longest sequence.
  while (start > 0 && text.size() - start < 4 &&
         is_continuation(static_cast<unsigned char>(text[start])))
    --start;
  const Decoded d = decode_front(text.substr(start));
  // The sequence must end exactly where the text does: for "A" followed by 80, decoding gives
  // length 1 of 2 bytes, so the stray 80 is reported.
  if (!d.ok || d.length != text.size() - start) return {REPLACEMENT_CHARACTER, 1, false};
  return d;
}

bool is_valid(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode_front(text);
    if (!d.ok) return false;
    text.remove_prefix(d.length);
  }
  return true;
}

namespace {

// Bytes that the next value (well-formed, or the U+FFFD of an ill-formed stretch) takes.
std::size_t step(const Decoded& d, Replacement policy) {
  // For E2 82 before an "A", per_maximal_subpart takes both bytes as one U+FFFD; per_byte takes E2
  // alone, and 82 then becomes a second one.
  return d.ok || policy == Replacement::per_maximal_subpart ? d.length : 1;
}

}  // namespace

void append_lossy(std::string& out, std::string_view bytes, Replacement policy) {
  while (!bytes.empty()) {
    const Decoded d = decode_front(bytes);
    const std::size_t taken = step(d, policy);
    if (d.ok) {
      out.append(bytes.substr(0, taken));
    } else {
      out.append(REPLACEMENT_UTF8);
    }
    bytes.remove_prefix(taken);
  }
}

std::string to_lossy(std::string_view bytes, Replacement policy) {
  std::string out;
  // Only a first estimate: a replaced single byte grows to three.
  out.reserve(bytes.size());
  append_lossy(out, bytes, policy);
  return out;
}

void append_code_point(std::string& out, char32_t c) {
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

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode_front(text);
    if (!d.ok || !is_white_space(d.value)) break;
    text.remove_prefix(d.length);
  }
  // Text that was all white space is already empty here, so decode_back is not given empty text.
  while (!text.empty()) {
    const Decoded d = decode_back(text);
    if (!d.ok || !is_white_space(d.value)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

std::string_view first_scalar_values(std::string_view text, std::size_t count, Replacement policy) {
  std::size_t end = 0;
  // `taken` counts values while `end` counts bytes, so the cut does not split a well-formed
  // character. Ill-formed bytes are counted but stay unchanged in the result.
  for (std::size_t taken = 0; taken < count && end < text.size(); ++taken)
    end += step(decode_front(text.substr(end)), policy);
  return text.substr(0, end);
}

Utf16Units::Utf16Units(char32_t c) {
  if (c >= 0x10000) {
    // U+1F600 less 0x10000 is 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten,
    // 0x200, give DE00.
    units_ = {static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)),
              static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
    size_ = 2;
  } else {
    units_ = {static_cast<char16_t>(c), 0};
    size_ = 1;
  }
}

}  // namespace nvr::utf8
