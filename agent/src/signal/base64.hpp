// Base64 with the standard alphabet and required, canonical padding. Decoding is strict: only the
// alphabet, the length a multiple of 4, "=" only in the last one or two places, and the unused low
// bits of the last data character zero. The empty text decodes to no bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nvr::signal {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace nvr::signal
