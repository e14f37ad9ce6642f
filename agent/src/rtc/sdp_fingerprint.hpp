// Reads the SHA-256 DTLS fingerprint out of an SDP text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nvr::rtc {

// The value of the first "a=fingerprint:sha-256 ..." line, trimmed and upper-cased, or nothing.
std::optional<std::string> sdp_fingerprint(std::string_view sdp);

}  // namespace nvr::rtc
