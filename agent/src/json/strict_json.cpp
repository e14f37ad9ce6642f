#include "json/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

namespace nvr::json {

namespace {

using Json = nlohmann::json;

// The largest double of each sign, in the form the parser reads back exactly.
constexpr std::string_view LARGEST_DOUBLE = "1.7976931348623157e308";
constexpr std::string_view LOWEST_DOUBLE = "-1.7976931348623157e308";

// The end of the JSON number that starts at `p`, or nullptr when no valid number starts there.
const char* number_end(const char* p, const char* end) {
  auto digit = [&](const char* q) { return q < end && *q >= '0' && *q <= '9'; };
  if (p < end && *p == '-') ++p;
  if (!digit(p)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    while (digit(p))
      ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    if (!digit(p)) return nullptr;
    while (digit(p))
      ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digit(p)) return nullptr;
    while (digit(p))
      ++p;
  }
  return p;
}

// Whether the number [p, end) is too large in magnitude for a double (not: too small).
bool overflows_double(const char* p, const char* end) {
  double ignored = 0;
  const auto result = std::from_chars(p, end, ignored);
  if (result.ec != std::errc::result_out_of_range) return false;
  // Out of range either way; strtod tells overflow (infinite) from underflow (zero or tiny).
  const std::string copy(p, end);
  return std::abs(std::strtod(copy.c_str(), nullptr)) > 1.0;
}

// The text of a message as the JSON parser reads it, with every number beyond the range of a
// double read as the largest double of its sign: such a number is valid JSON, which the parser
// would refuse. Outside strings, a number token starts at a digit or minus sign that does not
// follow a letter, digit or other number character; a substitution only ever turns one valid
// number into another, so it cannot make invalid text valid.
class ClampingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ClampingIterator(const char* position, const char* end) : p_(position), end_(end) {
    look_at_token_start();
  }

  const char& operator*() const { return sub_ != nullptr ? *sub_ : *p_; }
  ClampingIterator& operator++() {
    if (sub_ != nullptr) {
      if (++sub_ == sub_end_) {
        sub_ = nullptr;
        p_ = skip_to_;
        previous_ = '0';
      }
      return *this;
    }
    const char c = *p_++;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    }
    previous_ = c;
    look_at_token_start();
    return *this;
  }
  ClampingIterator operator++(int) {
    ClampingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ClampingIterator& other) const {
    return p_ == other.p_ && sub_ == other.sub_;
  }

 private:
  static bool number_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
  }
  void look_at_token_start() {
    if (in_string_ || p_ >= end_ || number_char(previous_)) return;
    if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return;
    const char* stop = number_end(p_, end_);
    if (stop == nullptr || !overflows_double(p_, stop)) return;
    const std::string_view clamped = *p_ == '-' ? LOWEST_DOUBLE : LARGEST_DOUBLE;
    sub_ = clamped.data();
    sub_end_ = clamped.data() + clamped.size();
    skip_to_ = stop;
  }

  const char* p_;
  const char* end_;
  bool in_string_ = false;
  bool escaped_ = false;
  char previous_ = ' ';
  const char* sub_ = nullptr;  // inside a substituted number: its next character
  const char* sub_end_ = nullptr;
  const char* skip_to_ = nullptr;  // where the source goes on after the substitution
};

// How the value being read is kept.
enum class Mode {
  Build,    // as a Value tree
  Generic,  // as a generic value
  Kind,     // only its kind: a container's content is checked, not built
  Skip,     // not at all
};

// Builds what the Shape asks for from the parser's events, refusing nesting beyond the limit.
class SelectiveBuilder final : public nlohmann::json_sax<Json> {
 public:
  SelectiveBuilder(const Shape* shape, std::size_t max_depth)
      : shape_(shape), max_depth_(max_depth), seen_(shape ? shape->names.size() : 0, false) {}

  bool null() override { return scalar(Value{}, Json(nullptr)); }
  bool boolean(bool v) override {
    Value value;
    value.kind = Value::Kind::Bool;
    value.boolean = v;
    return scalar(std::move(value), Json(v));
  }
  bool number_integer(number_integer_t v) override {
    Value value;
    value.kind = Value::Kind::Integer;
    value.integer = v;
    return scalar(std::move(value), Json(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value value;
    value.kind = Value::Kind::Integer;
    value.is_unsigned = true;
    value.unsigned_integer = v;
    return scalar(std::move(value), Json(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Value value;
    value.kind = Value::Kind::Float;
    value.number = v;
    return scalar(std::move(value), Json(v));
  }
  bool string(string_t& v) override {
    const Mode mode = value_mode();
    if (mode == Mode::Generic) return put_generic(Json(std::move(v)));
    Value value;
    value.kind = Value::Kind::String;
    if (mode == Mode::Build || mode == Mode::Kind) value.string = std::move(v);
    return put(std::move(value), mode);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& name) override {
    if (depth_ == 1 && frames_.size() == 1) {
      member_mode_ = outer_member_mode(name);
      pending_key_ = std::move(name);
      return true;
    }
    if (mode_ == Mode::Generic) {
      generic_key_ = std::move(name);
    } else if (mode_ == Mode::Build) {
      pending_key_ = std::move(name);
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<Value> take() {
    if (!done_) return std::nullopt;
    return std::move(root_);
  }

 private:
  // Containers being built as a tree, outermost first.
  struct Frame {
    Value value;
    std::string key;  // the member name under which this container goes into its parent
  };

  // The mode of a value that starts now.
  Mode value_mode() {
    if (depth_ == 0) return Mode::Build;
    if (depth_ == 1) {
      if (frames_.front().value.kind == Value::Kind::Object) return member_mode_;
      return element_mode();
    }
    return mode_;
  }

  Mode outer_member_mode(const std::string& name) {
    if (shape_ == nullptr) return Mode::Build;
    for (std::size_t i = 0; i < shape_->names.size(); ++i) {
      if (shape_->names[i] != name) continue;
      if (seen_[i]) return Mode::Skip;  // repeated: the Null placeholder is enough
      seen_[i] = true;
      if (!shape_->generic_name.empty() && name == shape_->generic_name) return Mode::Generic;
      return shape_->nested ? Mode::Build : Mode::Kind;
    }
    return Mode::Skip;
  }

  Mode element_mode() const {
    if (shape_ == nullptr) return Mode::Build;
    const auto& elements = frames_.front().value.elements;
    if (!shape_->generic_tag.empty() && elements.size() == shape_->generic_index &&
        !elements.empty() && elements.front().is_string() &&
        elements.front().string == shape_->generic_tag)
      return Mode::Generic;
    return shape_->nested ? Mode::Build : Mode::Kind;
  }

  bool scalar(Value value, Json generic) {
    const Mode mode = value_mode();
    if (mode == Mode::Generic) return put_generic(std::move(generic));
    return put(std::move(value), mode);
  }

  bool open(Value::Kind kind) {
    if (depth_ + 1 > max_depth_) return false;
    const Mode mode = value_mode();
    ++depth_;
    if (depth_ == 2) mode_ = mode;
    switch (mode) {
      case Mode::Build: {
        Value value;
        value.kind = kind;
        // Containers are built on the stack and put into their parent when they close.
        frames_.push_back(
            {std::move(value), depth_ == 1 ? std::string() : std::move(pending_key_)});
        return true;
      }
      case Mode::Generic:
        return open_generic(kind == Value::Kind::Object ? Json::object() : Json::array());
      case Mode::Kind:
        if (depth_ == 2) {
          Value value;
          value.kind = kind;
          put_member(std::move(value));
          mode_ = Mode::Skip;
        }
        return true;
      case Mode::Skip:
        if (depth_ == 2) put_placeholder();
        return true;
    }
    return true;
  }

  bool close() {
    const Mode mode = depth_ <= 1 ? Mode::Build : mode_;
    --depth_;
    if (mode == Mode::Generic) {
      Json* closing = generic_stack_.back();
      generic_stack_.pop_back();
      // Vectors grow by doubling; an array read from outside keeps only what it holds.
      if (closing->is_array()) closing->get_ref<Json::array_t&>().shrink_to_fit();
      if (generic_stack_.empty()) finish_generic();
      return true;
    }
    if (mode != Mode::Build) return true;
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    pending_key_ = std::move(frame.key);
    return put(std::move(frame.value), Mode::Build);
  }

  // A finished value of the given mode goes into its parent.
  bool put(Value value, Mode mode) {
    if (frames_.empty()) {
      root_ = std::move(value);
      done_ = true;
      return true;
    }
    switch (mode) {
      case Mode::Build:
      case Mode::Kind:
        put_member(std::move(value));
        return true;
      case Mode::Skip:
        if (depth_ == 1) put_placeholder();
        return true;
      case Mode::Generic:
        return true;
    }
    return true;
  }

  void put_member(Value value) {
    Value& parent = frames_.back().value;
    if (parent.kind == Value::Kind::Object) {
      parent.members.push_back({std::move(pending_key_), std::move(value)});
    } else {
      parent.elements.push_back(std::move(value));
    }
  }

  // A repeated field name of the outer object keeps its place as Null, so that a reader still
  // sees the field given twice; a name the reader does not use leaves no trace.
  void put_placeholder() {
    Value& parent = frames_.front().value;
    if (parent.kind != Value::Kind::Object || shape_ == nullptr) return;
    if (std::find(shape_->names.begin(), shape_->names.end(), pending_key_) == shape_->names.end())
      return;
    parent.members.push_back({std::move(pending_key_), Value{}});
  }

  bool put_generic(Json value) {
    if (generic_stack_.empty()) {
      generic_root_ = std::move(value);
      finish_generic();
      return true;
    }
    Json& parent = *generic_stack_.back();
    if (parent.is_object()) {
      parent[generic_key_] = std::move(value);  // a name given twice keeps its last value
    } else {
      parent.push_back(std::move(value));
    }
    return true;
  }

  bool open_generic(Json container) {
    if (generic_stack_.empty()) {
      generic_root_ = std::move(container);
      generic_stack_.push_back(&generic_root_);
      return true;
    }
    // While a child is open its parent takes nothing else, so this pointer stays valid.
    Json& parent = *generic_stack_.back();
    if (parent.is_object()) {
      Json& slot = parent[generic_key_];
      slot = std::move(container);
      generic_stack_.push_back(&slot);
    } else {
      parent.push_back(std::move(container));
      generic_stack_.push_back(&parent.back());
    }
    return true;
  }

  void finish_generic() {
    Value value;
    value.kind = Value::Kind::Generic;
    value.generic = std::make_shared<Json>(std::move(generic_root_));
    generic_root_ = Json();
    put_member(std::move(value));
  }

  const Shape* shape_;
  std::size_t max_depth_;
  std::vector<bool> seen_;          // per name of the shape: whether it has been built once
  std::size_t depth_ = 0;           // containers open, the outer one counting as 1
  Mode member_mode_ = Mode::Build;  // of the outer member whose name came last
  Mode mode_ = Mode::Build;         // of the outer member or element being read at depth >= 2
  std::vector<Frame> frames_;
  std::string pending_key_;
  std::vector<Json*> generic_stack_;
  Json generic_root_;
  std::string generic_key_;
  Value root_;
  bool done_ = false;
};

std::optional<Value> parse(std::string_view text, const Shape* shape, std::size_t max_depth) {
  // The parser skips a UTF-8 byte-order mark, which is not JSON white space, and takes a NUL byte
  // for the end of its input; no valid JSON text holds one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  SelectiveBuilder builder(shape, max_depth);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  const bool ok = Json::sax_parse(ClampingIterator(begin, end), ClampingIterator(end, end),
                                  &builder, Json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return builder.take();
}

}  // namespace

std::optional<std::int64_t> Value::as_int(std::int64_t min, std::int64_t max) const {
  if (kind != Kind::Integer) return std::nullopt;
  if (is_unsigned) {
    if (max < 0 || unsigned_integer > static_cast<std::uint64_t>(max)) return std::nullopt;
    const auto v = static_cast<std::int64_t>(unsigned_integer);
    if (v < min) return std::nullopt;
    return v;
  }
  if (integer < min || integer > max) return std::nullopt;
  return integer;
}

std::optional<bool> Value::as_bool() const {
  if (kind != Kind::Bool) return std::nullopt;
  return boolean;
}

nlohmann::json Value::to_json() const {
  switch (kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return boolean;
    case Kind::Integer:
      return is_unsigned ? nlohmann::json(unsigned_integer) : nlohmann::json(integer);
    case Kind::Float:
      return number;
    case Kind::String:
      return string;
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& element : elements)
        out.push_back(element.to_json());
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& member : members)
        out[member.name] = member.value.to_json();
      return out;
    }
    case Kind::Generic:
      return generic ? *generic : nlohmann::json();
  }
  return nullptr;
}

std::optional<Value> parse_strict(std::string_view text, std::size_t max_depth) {
  return parse(text, nullptr, max_depth);
}

std::optional<Value> parse_strict(std::string_view text, const Shape& shape,
                                  std::size_t max_depth) {
  return parse(text, &shape, max_depth);
}

std::optional<std::vector<const Value*>> read_record(const Value& value,
                                                     std::span<const FieldSpec> fields) {
  std::vector<const Value*> out(fields.size(), nullptr);
  if (value.kind == Value::Kind::Array) {
    if (value.elements.size() != fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < fields.size(); ++i)
      out[i] = &value.elements[i];
    return out;
  }
  if (value.kind != Value::Kind::Object) return std::nullopt;
  for (const auto& member : value.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (member.name != fields[i].name) continue;
      if (out[i] != nullptr) return std::nullopt;
      out[i] = &member.value;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && out[i] == nullptr) return std::nullopt;
  }
  return out;
}

std::optional<TaggedRecord> read_tagged(const Value& value, std::string_view tag_key,
                                        const FieldsOf& fields_of) {
  if (value.kind == Value::Kind::Array) {
    if (value.elements.empty() || !value.elements.front().is_string()) return std::nullopt;
    const std::string_view tag = value.elements.front().string;
    const auto fields = fields_of(tag);
    if (!fields || value.elements.size() != fields->size() + 1) return std::nullopt;
    TaggedRecord record{tag, {}};
    for (std::size_t i = 1; i < value.elements.size(); ++i) {
      record.fields.push_back(&value.elements[i]);
    }
    return record;
  }
  if (value.kind != Value::Kind::Object) return std::nullopt;
  const Value* tag_value = nullptr;
  for (const auto& member : value.members) {
    if (member.name != tag_key) continue;
    if (tag_value != nullptr) return std::nullopt;
    tag_value = &member.value;
  }
  if (tag_value == nullptr || !tag_value->is_string()) return std::nullopt;
  const auto fields = fields_of(tag_value->string);
  if (!fields) return std::nullopt;
  auto read = read_record(value, *fields);
  if (!read) return std::nullopt;
  return TaggedRecord{tag_value->string, std::move(*read)};
}

}  // namespace nvr::json
