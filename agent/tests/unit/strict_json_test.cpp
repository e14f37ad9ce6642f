#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>

#include "json/strict_json.hpp"

using nvr::json::FieldSpec;
using nvr::json::parse_strict;
using nvr::json::read_record;
using nvr::json::read_tagged;
using nvr::json::Shape;
using nvr::json::Value;

TEST(StrictJsonParse, AcceptsOneValueWithWhiteSpaceOnlyAround) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {" \t\r\n{\"a\":1} \t\r\n", true},
      {"", false},
      {"   ", false},
      {R"({"a":1}x)", false},
      {R"({"a":1}{"a":1})", false},
      {R"({"a":1},)", false},
      {"\xEF\xBB\xBF{}", false},            // a byte-order mark is not white space
      {"\f{}", false},                      // nor is form feed
      {"{\"a\":\"\xff\"}", false},          // not UTF-8
      {R"({"a":"\ud800"})", false},         // a lone surrogate escape
      {"{\"a\":\"\xed\xa0\x80\"}", false},  // an encoded surrogate
      {"nul", false},
      {"null", true},
      {"\"text\"", true},
      {std::string("{\"a\":1}\0", 8), false},  // the parser alone takes NUL for the end
      {std::string("{\"a\":1}\0]]]", 11), false},
      {std::string("{\"a\":1} \0", 9), false},
      {std::string("\0{\"a\":1}", 8), false},
      {std::string("\0", 1), false},
      {std::string("{\"a\":\"\0\"}", 9), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_strict(c.text).has_value(), c.ok) << c.text;
}

TEST(StrictJsonParse, NestingLimitCountsTheOuterValue) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_strict(nested(127)));
  EXPECT_FALSE(parse_strict(nested(128)));
  EXPECT_TRUE(parse_strict("{\"a\":" + nested(126) + "}"));
  EXPECT_FALSE(parse_strict("{\"a\":" + nested(127) + "}"));
}

TEST(StrictJsonParse, KeepsMembersInOrderWithDuplicates) {
  auto v = parse_strict(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].name, "b");
  EXPECT_EQ(v->members[2].value.as_int(0, 10), 3);
  // As a generic value the last of two equal names wins, and keys come out sorted.
  EXPECT_EQ(v->to_json().dump(), R"({"a":2,"b":3})");
}

TEST(StrictJsonParse, NumbersBeyondTheRangeOfADoubleAreValid) {
  constexpr double largest = std::numeric_limits<double>::max();
  struct Case {
    std::string text;
    std::optional<double> number;  // nothing: refused
  };
  const Case cases[] = {
      {"1e400", largest},
      {"-1e999", -largest},
      {"1E+400", largest},
      {"123.5e400", largest},
      {"1" + std::string(400, '0'), largest},
      {"-1" + std::string(400, '0'), -largest},
      {"0.5e-400", 0.0},
      {"1e308", 1e308},
      {"1e400.", std::nullopt},
      {"01e400", std::nullopt},
      {"-", std::nullopt},
      {"1e", std::nullopt},
      {"1e400x", std::nullopt},
      {"+1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = parse_strict(c.text);
    ASSERT_EQ(v.has_value(), c.number.has_value()) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->kind, Value::Kind::Float) << c.text;
    EXPECT_EQ(v->number, *c.number) << c.text;
  }
  // Only numbers are read this way: text that looks like a number stays as it was written.
  auto v = parse_strict(R"({"a":"1e400","b\"1e400":[1e400,"\\",-1e400],"c":true})");
  ASSERT_TRUE(v);
  EXPECT_EQ(
      v->to_json().dump(),
      R"({"a":"1e400","b\"1e400":[1.7976931348623157e+308,"\\",-1.7976931348623157e+308],"c":true})");
}

TEST(StrictJsonParse, NumbersKeepWhetherTheyWereWrittenAsIntegers) {
  EXPECT_EQ(parse_strict("65535")->as_int(0, 65535), 65535);
  EXPECT_EQ(parse_strict("65536")->as_int(0, 65535), std::nullopt);
  EXPECT_EQ(parse_strict("1.0")->as_int(0, 65535), std::nullopt);
  EXPECT_EQ(parse_strict("1e2")->as_int(0, 65535), std::nullopt);
  EXPECT_EQ(parse_strict("-1")->as_int(0, 65535), std::nullopt);
  EXPECT_EQ(parse_strict("-2147483648")->as_int(INT32_MIN, INT32_MAX), INT32_MIN);
  EXPECT_EQ(parse_strict("18446744073709551615")->as_int(INT64_MIN, INT64_MAX), std::nullopt);
  EXPECT_EQ(parse_strict("\"1\"")->as_int(0, 9), std::nullopt);
  EXPECT_EQ(parse_strict("true")->as_bool(), true);
  EXPECT_EQ(parse_strict("1")->as_bool(), std::nullopt);
}

namespace {

constexpr std::array<FieldSpec, 2> kMove{{{"x"}, {"y"}}};
constexpr std::array<FieldSpec, 0> kPong{};

std::optional<std::span<const FieldSpec>> fields_of(std::string_view tag) {
  if (tag == "move") return std::span<const FieldSpec>(kMove);
  if (tag == "pong") return std::span<const FieldSpec>(kPong);
  return std::nullopt;
}

}  // namespace

TEST(StrictJsonTagged, ObjectAndArrayForms) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"m":"move","x":1,"y":2})", true},
      {R"({"x":1,"y":2,"m":"move","extra":[1]})", true},  // tag last, unknown member ignored
      {R"({"x":1,"m":"move"})", false},                   // a field missing
      {R"({"m":"move","x":1,"y":2,"x":3})", false},       // a used field twice
      {R"({"m":"move","m":"move","x":1,"y":2})", false},  // the tag twice
      {R"({"x":1,"y":2})", false},                        // no tag
      {R"({"m":"Move","x":1,"y":2})", false},             // tags compare exactly
      {R"({"m":1,"x":1,"y":2})", false},
      {R"({"m":null,"x":1,"y":2})", false},
      {R"({"m":"pong","z":1,"z":2})", true},  // a repeated unused name is ignored
      {R"(["move",1,2])", true},
      {R"(["move",1])", false},
      {R"(["move",1,2,3])", false},
      {R"(["pong"])", true},
      {R"([])", false},
      {R"([1,2,3])", false},
      {R"("move")", false},
  };
  // A reader that builds only its fields reads every case alike.
  constexpr std::array<std::string_view, 3> names{"m", "x", "y"};
  const Shape scalars{names, false};
  const Shape trees{names, true};
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    EXPECT_EQ(v && read_tagged(*v, "m", fields_of), c.ok) << c.text;
    for (const Shape* shape : {&scalars, &trees}) {
      auto shaped = parse_strict(c.text, *shape);
      EXPECT_EQ(shaped && read_tagged(*shaped, "m", fields_of), c.ok) << c.text;
    }
  }
  auto v = parse_strict(R"({"y":7,"m":"move","x":5})");
  auto record = read_tagged(*v, "m", fields_of);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->tag, "move");
  EXPECT_EQ(record->fields[0]->as_int(0, 9), 5);
  EXPECT_EQ(record->fields[1]->as_int(0, 9), 7);
}

TEST(StrictJsonRecord, OptionalFieldsAreAbsentNotMissing) {
  constexpr std::array<FieldSpec, 3> kServer{
      {{"urls"}, {"username", false}, {"credential", false}}};
  auto v = parse_strict(R"({"urls":[],"username":null})");
  auto fields = read_record(*v, kServer);
  ASSERT_TRUE(fields);
  EXPECT_TRUE((*fields)[1]->is_null());
  EXPECT_EQ((*fields)[2], nullptr);
  EXPECT_FALSE(read_record(*parse_strict(R"({"username":"u"})"), kServer));
  EXPECT_FALSE(read_record(*parse_strict(R"({"urls":[],"urls":[]})"), kServer));
  EXPECT_TRUE(read_record(*parse_strict(R"([[],"u","c"])"), kServer));
  EXPECT_FALSE(read_record(*parse_strict(R"([[],"u"])"), kServer));
  EXPECT_FALSE(read_record(*parse_strict(R"("urls")"), kServer));
}

TEST(StrictJsonShape, BuildsOnlyTheNamedMembersAndChecksTheRest) {
  constexpr std::array<std::string_view, 2> names{"a", "p"};
  const Shape shape{names, true, "p", "tag", 2};
  auto v = parse_strict(
      R"({"z":[1,{"q":2}],"a":[1,{"b":2}],"a":{"c":3},"p":{"k":1,"k":2},"y":"t"})", shape);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].name, "a");
  EXPECT_EQ(v->members[0].value.to_json().dump(), R"([1,{"b":2}])");
  // A repeated name keeps its place, so a field given twice is still seen.
  EXPECT_EQ(v->members[1].name, "a");
  EXPECT_TRUE(v->members[1].value.is_null());
  EXPECT_EQ(v->members[2].value.kind, Value::Kind::Generic);
  ASSERT_TRUE(v->members[2].value.generic);
  EXPECT_EQ(v->members[2].value.generic->dump(), R"({"k":2})");

  // What is not built is still checked.
  EXPECT_FALSE(parse_strict(R"({"z":[1,}],"a":1})", shape));
  EXPECT_FALSE(parse_strict("{\"z\":\"\xff\",\"a\":1}", shape));
  EXPECT_FALSE(
      parse_strict(R"({"z":)" + std::string(127, '[') + std::string(127, ']') + "}", shape));
  EXPECT_TRUE(parse_strict(R"({"z":)" + std::string(127, '[') + std::string(127, ']') + "}", shape,
                           nvr::json::NO_DEPTH_LIMIT));

  // The array form builds every element, the generic one only for its tag.
  auto tagged = parse_strict(R"(["tag",{"x":1},[2,[3]]])", shape);
  ASSERT_TRUE(tagged);
  ASSERT_EQ(tagged->elements.size(), 3u);
  EXPECT_EQ(tagged->elements[1].to_json().dump(), R"({"x":1})");
  EXPECT_EQ(tagged->elements[2].kind, Value::Kind::Generic);
  EXPECT_EQ(tagged->elements[2].to_json().dump(), "[2,[3]]");
  auto other = parse_strict(R"(["other",1,[2]])", shape);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->elements[2].kind, Value::Kind::Array);
}

TEST(StrictJsonShape, ScalarFieldsOnlyKeepTheKindOfAContainer) {
  constexpr std::array<std::string_view, 2> names{"s", "n"};
  const Shape shape{names, false};
  auto v = parse_strict(R"({"s":["x",{"y":1}],"n":"text"})", shape);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 2u);
  EXPECT_TRUE(v->members[0].value.is_array());
  EXPECT_TRUE(v->members[0].value.elements.empty());
  EXPECT_EQ(v->members[1].value.string, "text");
}
