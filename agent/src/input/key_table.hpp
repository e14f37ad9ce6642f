// The fixed table from the controller's key names (the DOM KeyboardEvent.code of the physical
// key, such as "KeyA" or "ArrowUp") to the set-1 scan codes by which keys are injected.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nvr::input {

struct ScanCode {
  std::uint16_t scan = 0;  // set-1 make code without the E0 prefix
  bool extended = false;   // injected with KEYEVENTF_EXTENDEDKEY
  bool operator==(const ScanCode&) const = default;
};

// The row whose code equals `code` exactly (same bytes, case-sensitive), or nothing. Pure; any
// thread.
std::optional<ScanCode> scan_code_for(std::string_view code);

// Every code of the table, for tests and tools.
struct KeyTableRow {
  std::string_view code;
  ScanCode scan_code;
};
std::span<const KeyTableRow> key_table();

}  // namespace nvr::input
