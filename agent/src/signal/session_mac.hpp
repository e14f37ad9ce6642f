// The password proof and the session MACs: HMAC-SHA256 keyed with a session key over a label, a
// colon and a value. MACs travel as 64 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rtc/peer_api.hpp"

namespace nvr::signal {

inline constexpr std::string_view SALT_PREFIX = "nvr-v1:";
inline constexpr std::string_view PROOF_LABEL = "auth";
inline constexpr std::string_view AGENT_FINGERPRINT_LABEL = "agent-fp";
inline constexpr std::string_view CONTROLLER_FINGERPRINT_LABEL = "ctrl-fp";
inline constexpr std::size_t MAC_LEN = 32;

using MacTag = std::array<std::uint8_t, MAC_LEN>;

// One HMAC-SHA256 computation; false when the library could not compute it. A parameter of the
// MAC operations so that such a failure can be provoked.
using HmacSha256 = bool (*)(std::span<const std::uint8_t> key, std::string_view message,
                            MacTag& tag);
bool openssl_hmac_sha256(std::span<const std::uint8_t> key, std::string_view message, MacTag& tag);

// Nothing when the HMAC could not be computed: no tag is ever made up.
std::optional<MacTag> session_mac(const rtc::SessionKey& key, std::string_view label,
                                  std::string_view value, HmacSha256 hmac = openssl_hmac_sha256);
// The MAC in its wire form: 64 lower-case hexadecimal digits.
std::optional<std::string> session_mac_hex(const rtc::SessionKey& key, std::string_view label,
                                           std::string_view value,
                                           HmacSha256 hmac = openssl_hmac_sha256);
// True when `mac` (read pairwise as the wire form allows) equals session_mac; constant time. A
// MAC that could not be computed verifies nothing.
bool verify_session_mac(const rtc::SessionKey& key, std::string_view label, std::string_view value,
                        std::string_view mac, HmacSha256 hmac = openssl_hmac_sha256);

}  // namespace nvr::signal
