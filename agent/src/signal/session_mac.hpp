// The password proof and the session MACs: HMAC-SHA256 keyed with a session key over a label, a
// colon and a value. MACs travel as 64 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtc/peer_api.hpp"

namespace nvr::signal {

inline constexpr std::string_view SALT_PREFIX = "nvr-v1:";
inline constexpr std::string_view PROOF_LABEL = "auth";
inline constexpr std::string_view AGENT_FINGERPRINT_LABEL = "agent-fp";
inline constexpr std::string_view CONTROLLER_FINGERPRINT_LABEL = "ctrl-fp";
inline constexpr std::size_t MAC_LEN = 32;

std::array<std::uint8_t, MAC_LEN> session_mac(const rtc::SessionKey& key, std::string_view label,
                                              std::string_view value);
// The MAC in its wire form: 64 lower-case hexadecimal digits.
std::string session_mac_hex(const rtc::SessionKey& key, std::string_view label,
                            std::string_view value);
// True when `mac` (read pairwise as the wire form allows) equals session_mac; constant time.
bool verify_session_mac(const rtc::SessionKey& key, std::string_view label, std::string_view value,
                        std::string_view mac);

}  // namespace nvr::signal
