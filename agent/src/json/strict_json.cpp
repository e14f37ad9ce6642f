#include "json/strict_json.hpp"

#include <limits>
#include <utility>

namespace nvr::json {

namespace {

// Builds a Value tree from the parser's events, refusing nesting beyond the limit.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value value;
    value.kind = Value::Kind::Bool;
    value.boolean = v;
    return put(std::move(value));
  }
  bool number_integer(number_integer_t v) override {
    Value value;
    value.kind = Value::Kind::Integer;
    value.integer = v;
    return put(std::move(value));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value value;
    value.kind = Value::Kind::Integer;
    value.is_unsigned = true;
    value.unsigned_integer = v;
    return put(std::move(value));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Value value;
    value.kind = Value::Kind::Float;
    value.number = v;
    return put(std::move(value));
  }
  bool string(string_t& v) override {
    Value value;
    value.kind = Value::Kind::String;
    value.string = std::move(v);
    return put(std::move(value));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& name) override {
    pending_key_ = std::move(name);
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
  bool open(Value::Kind kind) {
    if (stack_.size() + 1 > max_depth_) return false;
    Value value;
    value.kind = kind;
    // Containers are built on the stack and put into their parent when they close.
    stack_.push_back({std::move(value), std::move(pending_key_)});
    return true;
  }
  bool close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(frame.key);
    return put(std::move(frame.value));
  }
  bool put(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      done_ = true;
      return true;
    }
    Value& parent = stack_.back().value;
    if (parent.kind == Value::Kind::Object) {
      parent.members.push_back({std::move(pending_key_), std::move(value)});
    } else {
      parent.elements.push_back(std::move(value));
    }
    return true;
  }

  struct Frame {
    Value value;
    std::string key;  // the member name under which this container goes into its parent
  };

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  std::string pending_key_;
  Value root_;
  bool done_ = false;
};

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
  }
  return nullptr;
}

std::optional<Value> parse_strict(std::string_view text, std::size_t max_depth) {
  // The parser skips a UTF-8 byte-order mark, which is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  TreeBuilder builder(max_depth);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return builder.take();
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
