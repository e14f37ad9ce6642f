// Strict base64 decoding of arbitrary text: whatever decodes must encode back to the same text,
// since only canonical forms are accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signal/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bytes = nvr::signal::base64_decode(text);
  if (bytes && nvr::signal::base64_encode(*bytes) != text) std::abort();
  return 0;
}
