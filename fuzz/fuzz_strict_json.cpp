// Strict JSON parsing of arbitrary bytes, and the tagged-record reader over whatever parses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = nvr::json::parse_strict(text);
  if (!value) return 0;
  static constexpr std::array<nvr::json::FieldSpec, 2> kFields{{{"a"}, {"b", false}}};
  (void)nvr::json::read_tagged(*value, "t", [](std::string_view) {
    return std::optional<std::span<const nvr::json::FieldSpec>>(kFields);
  });
  (void)value->to_json().dump();
  return 0;
}
