// The operating system's random source. A failure of the source stops the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nvr::platform {

void fill_random(std::span<std::uint8_t> out);
std::uint64_t random_u64();

}  // namespace nvr::platform
