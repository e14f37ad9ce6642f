// The controller's input events as they arrive on the "input" data channel, and their strict
// reader. Each message is one JSON object tagged by "m" (or the same event as an array: the tag,
// then the field values in a fixed order); anything that breaks the rules is dropped whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nvr::input {

// Absolute pointer position inside the captured display: 0 the left (top) edge, 65535 the right
// (bottom) edge.
struct Move {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const Move&) const = default;
};

// Mouse button b (0 left, 1 middle, 2 right, 3 X1, 4 X2; others are read but ignored); d is a
// press when true.
struct Btn {
  std::uint8_t b = 0;
  bool d = false;
  bool operator==(const Btn&) const = default;
};

// Wheel amounts in wheel units, 0 for no movement on an axis.
struct Wheel {
  std::int32_t dy = 0;
  std::int32_t dx = 0;
  bool operator==(const Wheel&) const = default;
};

// A key by its KeyboardEvent.code text; d is a press when true.
struct Key {
  std::string code;
  bool d = false;
  bool operator==(const Key&) const = default;
};

// Text to type as Unicode characters.
struct Text {
  std::string s;
  bool operator==(const Text&) const = default;
};

// Accepted and ignored.
struct Sas {
  bool operator==(const Sas&) const = default;
};

// Index, in display order, of the display the controller wants to see.
struct Screen {
  std::uint8_t i = 0;
  bool operator==(const Screen&) const = default;
};

using Event = std::variant<Move, Btn, Wheel, Key, Text, Sas, Screen>;

// Reads one message as an Event; nothing when it breaks any rule. The length limit of the channel
// is the caller's.
std::optional<Event> parse_event(std::string_view text);

}  // namespace nvr::input
