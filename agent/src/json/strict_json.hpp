// Strict reading of JSON that comes from outside (the signalling server, the controller).
//
// parse_strict accepts exactly one JSON value with nothing but JSON white space around it, and
// keeps every member of an object in order, duplicates included, so that readers can refuse a
// field given twice. read_record and read_tagged implement the shared rules of the agent's
// message readers: fields are matched by exact name, a field given twice fails, members of other
// names are ignored, a required field must be present, and a message may also come as an array
// holding its fields in order, exactly as many as it has.
//
// A reader that knows which members it uses passes a Shape: members of other names are checked
// for validity but never built, so reading costs about the size of what the reader keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nvr::json {

struct Member;

struct Value {
  // Generic: built directly as a generic JSON value (see Shape), held in `generic`.
  enum class Kind { Null, Bool, Integer, Float, String, Array, Object, Generic };

  Kind kind = Kind::Null;
  bool boolean = false;
  // An Integer holds either a signed value (negative numbers) or an unsigned one.
  bool is_unsigned = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  // Float: a number written with a fraction or an exponent. One beyond the range of a double is
  // held as the largest double of its sign.
  double number = 0;
  std::string string;
  std::vector<Value> elements;
  std::vector<Member> members;  // in order, duplicates included
  std::shared_ptr<nlohmann::json> generic;

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }

  // The value as an integer in [min, max]: only a number written without fraction or exponent.
  std::optional<std::int64_t> as_int(std::int64_t min, std::int64_t max) const;
  // The value as a bool: only the literals true and false.
  std::optional<bool> as_bool() const;

  // A generic JSON value; a name given twice in one object keeps its last value.
  nlohmann::json to_json() const;
};

struct Member {
  std::string name;
  Value value;
};

inline constexpr std::size_t DEFAULT_MAX_DEPTH = 127;
inline constexpr std::size_t NO_DEPTH_LIMIT = std::numeric_limits<std::size_t>::max();

// Exactly one JSON value with only white space (space, tab, line feed, carriage return) around
// it, nested at most `max_depth` levels (the outer array or object counting as the first).
// Builds the whole value.
std::optional<Value> parse_strict(std::string_view text, std::size_t max_depth = DEFAULT_MAX_DEPTH);

// What of a message a reader builds; everything else is only checked.
struct Shape {
  // The members of the outer object that are built, the first time each name appears. A name
  // that appears again is kept as a Null placeholder, enough to see that a field came twice.
  // Every element of the outer array form is built.
  std::span<const std::string_view> names;
  // Whether a built member holding an array or an object is built with its content; without, it
  // keeps only its kind (for readers whose fields are all scalars).
  bool nested = true;
  // Built as a generic value (Kind::Generic) rather than a tree: the outer member of this name,
  // and in the array form the element at `generic_index` of a message whose first element is the
  // text `generic_tag`.
  std::string_view generic_name = {};
  std::string_view generic_tag = {};
  std::size_t generic_index = 0;
};

// As parse_strict above, building only what `shape` asks for.
std::optional<Value> parse_strict(std::string_view text, const Shape& shape,
                                  std::size_t max_depth = DEFAULT_MAX_DEPTH);

struct FieldSpec {
  std::string_view name;
  bool required = true;
};

// Matches an object's members, or an array's elements, to `fields`. The result holds one pointer
// per field, in field order: nullptr for an optional field that is absent. The pointers refer into
// `value`. Nothing when a field is given twice, a required field is missing, or an array has
// another number of elements than there are fields.
std::optional<std::vector<const Value*>> read_record(const Value& value,
                                                     std::span<const FieldSpec> fields);

struct TaggedRecord {
  std::string_view tag;              // refers into the value
  std::vector<const Value*> fields;  // as read_record gives them
};

// The fields of the kinds a reader knows, by tag; nothing for an unknown tag.
using FieldsOf = std::function<std::optional<std::span<const FieldSpec>>(std::string_view tag)>;

// Reads a message tagged by the member `tag_key`, which may stand anywhere among the members but
// only once and must be a text naming a known kind; or the array form, whose first element is the
// tag text and whose further elements are the kind's fields in order.
std::optional<TaggedRecord> read_tagged(const Value& value, std::string_view tag_key,
                                        const FieldsOf& fields_of);

}  // namespace nvr::json
