// Finds the SHA-256 DTLS fingerprint in an SDP text, as both the offer and the answer carry it.
#include "rtc/sdp_fingerprint.hpp"

#include <cstdint>

namespace nvr::rtc {

namespace {

constexpr std::string_view FINGERPRINT_PREFIX = "a=fingerprint:";
constexpr std::string_view SHA256_NAME = "sha-256";

// Length in bytes of the Unicode White_Space character that starts `s`, or 0.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                                            // U+2000..200A, 2028, 2029, 202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length in bytes of the White_Space character that ends `s`, or 0.
std::size_t trailing_space_len(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const std::string_view tail = s.substr(s.size() - n);
    if (leading_space_len(tail) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space_len(s))
    s.remove_prefix(n);
  while (std::size_t n = trailing_space_len(s))
    s.remove_suffix(n);
  return s;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> fingerprint_of_line(std::string_view line) {
  if (!line.starts_with(FINGERPRINT_PREFIX)) return std::nullopt;
  const std::string_view rest = line.substr(FINGERPRINT_PREFIX.size());
  const std::size_t space = rest.find(' ');
  if (space != SHA256_NAME.size()) return std::nullopt;
  if (!equals_ascii_nocase(rest.substr(0, space), SHA256_NAME)) return std::nullopt;
  std::string value(trim(rest.substr(space + 1)));
  for (char& c : value) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return value;
}

}  // namespace

std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
  std::size_t start = 0;
  while (start <= sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto value = fingerprint_of_line(trim(line))) return value;
    if (end == sdp.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace nvr::rtc
