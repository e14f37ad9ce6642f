// The SHA-256 fingerprint of a peer's DTLS certificate, and its comparison with the fingerprint
// that the controller's answer vouched for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nvr::rtc {

// The SHA-256 digest of the DER form of the first certificate in `pem`, as SDP writes it:
// upper-case hexadecimal byte pairs joined by colons. Nothing when `pem` holds no certificate.
std::optional<std::string> certificate_fingerprint(std::string_view pem);

// Whether `vouched` (a fingerprint value as the answer gives it) names `actual`, ASCII letters
// compared without regard to case. Runs in time that depends only on the lengths.
bool fingerprint_matches(std::string_view vouched, std::string_view actual);

}  // namespace nvr::rtc
