#include <gtest/gtest.h>

#include <array>
#include <string>

#include "json/strict_json.hpp"

using nvr::json::FieldSpec;
using nvr::json::parse_strict;
using nvr::json::read_record;
using nvr::json::read_tagged;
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
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    EXPECT_EQ(v && read_tagged(*v, "m", fields_of), c.ok) << c.text;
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
