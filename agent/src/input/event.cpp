#include "input/event.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "json/strict_json.hpp"

namespace nvr::input {
namespace {

using json::FieldSpec;
using json::Value;

// Fields of every kind, in the order of the array form.
constexpr std::array<FieldSpec, 2> MOVE_FIELDS{{{"x"}, {"y"}}};
constexpr std::array<FieldSpec, 2> BTN_FIELDS{{{"b"}, {"d"}}};
constexpr std::array<FieldSpec, 2> WHEEL_FIELDS{{{"dy"}, {"dx"}}};
constexpr std::array<FieldSpec, 2> KEY_FIELDS{{{"code"}, {"d"}}};
constexpr std::array<FieldSpec, 1> TEXT_FIELDS{{{"s"}}};
constexpr std::array<FieldSpec, 1> SCREEN_FIELDS{{{"i"}}};

std::optional<std::span<const FieldSpec>> fields_of(std::string_view tag) {
  if (tag == "move") return MOVE_FIELDS;
  if (tag == "btn") return BTN_FIELDS;
  if (tag == "wheel") return WHEEL_FIELDS;
  if (tag == "key") return KEY_FIELDS;
  if (tag == "text") return TEXT_FIELDS;
  if (tag == "sas") return std::span<const FieldSpec>{};
  if (tag == "screen") return SCREEN_FIELDS;
  return std::nullopt;
}

template <class T>
std::optional<T> read_int(const Value* value) {
  const auto v = value->as_int(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

std::optional<std::string> read_string(const Value* value) {
  if (!value->is_string()) return std::nullopt;
  return value->string;
}

std::optional<Event> build_event(std::string_view tag, std::span<const Value* const> f) {
  if (tag == "move") {
    const auto x = read_int<std::uint16_t>(f[0]);
    const auto y = read_int<std::uint16_t>(f[1]);
    if (!x || !y) return std::nullopt;
    return Move{*x, *y};
  }
  if (tag == "btn") {
    const auto b = read_int<std::uint8_t>(f[0]);
    const auto d = f[1]->as_bool();
    if (!b || !d) return std::nullopt;
    return Btn{*b, *d};
  }
  if (tag == "wheel") {
    const auto dy = read_int<std::int32_t>(f[0]);
    const auto dx = read_int<std::int32_t>(f[1]);
    if (!dy || !dx) return std::nullopt;
    return Wheel{*dy, *dx};
  }
  if (tag == "key") {
    auto code = read_string(f[0]);
    const auto d = f[1]->as_bool();
    if (!code || !d) return std::nullopt;
    return Key{std::move(*code), *d};
  }
  if (tag == "text") {
    auto s = read_string(f[0]);
    if (!s) return std::nullopt;
    return Text{std::move(*s)};
  }
  if (tag == "sas") return Sas{};
  if (tag == "screen") {
    const auto i = read_int<std::uint8_t>(f[0]);
    if (!i) return std::nullopt;
    return Screen{*i};
  }
  return std::nullopt;
}

// The tag and every field name of some kind: only these members are built, and only as scalars,
// the kind of every field. Nesting has no limit of its own: an ignored member may hold any valid
// JSON, and the message size limit bounds it.
constexpr std::array<std::string_view, 10> FIELD_NAMES{"m",  "x",  "y",    "b", "d",
                                                       "dy", "dx", "code", "s", "i"};
constexpr json::Shape EVENT_SHAPE{FIELD_NAMES, false};

}  // namespace

std::optional<Event> parse_event(std::string_view text) {
  const auto value = json::parse_strict(text, EVENT_SHAPE, json::NO_DEPTH_LIMIT);
  if (!value) return std::nullopt;
  const auto record = json::read_tagged(*value, "m", fields_of);
  if (!record) return std::nullopt;
  return build_event(record->tag, record->fields);
}

}  // namespace nvr::input
