// Finds the SHA-256 DTLS fingerprint in an SDP text, as both the offer and the answer carry it.
#include "rtc/sdp_fingerprint.hpp"

#include <cstdint>

#include "util/utf8.hpp"

namespace nvr::rtc {

namespace {

constexpr std::string_view FINGERPRINT_PREFIX = "a=fingerprint:";
constexpr std::string_view SHA256_NAME = "sha-256";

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
  std::string value(utf8::trim_white_space(rest.substr(space + 1)));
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
    if (auto value = fingerprint_of_line(utf8::trim_white_space(line))) return value;
    if (end == sdp.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace nvr::rtc
