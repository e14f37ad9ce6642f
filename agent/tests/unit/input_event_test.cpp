#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "input/event.hpp"

namespace {

using namespace nvr::input;

struct Accepted {
  const char* text;
  Event event;
};

void PrintTo(const Accepted& c, std::ostream* os) {
  *os << c.text;
}

const Accepted ACCEPTED[] = {
    {R"({"m":"move","x":1,"y":2})", Move{1, 2}},
    {R"({"x":10,"y":20,"m":"move","extra":[1,{"m":"btn"}]})", Move{10, 20}},
    {R"(["move",0,65535])", Move{0, 65535}},
    {" \t\r\n{ \"m\" : \"move\" , \"x\" : 65535 , \"y\" : 0 } \t\r\n", Move{65535, 0}},
    {R"({"m":"btn","b":255,"d":false})", Btn{255, false}},
    {R"(["btn",0,true])", Btn{0, true}},
    {R"({"m":"wheel","dy":-2147483648,"dx":2147483647})", Wheel{-2147483648, 2147483647}},
    {R"(["wheel",5,-7])", Wheel{5, -7}},
    {R"({"m":"key","code":"Pause","d":true})", Key{"Pause", true}},
    {R"(["key","KeyA",false])", Key{"KeyA", false}},
    {R"({"m":"text","s":"\ud55c\u00e9\n"})", Text{"\xED\x95\x9C\xC3\xA9\n"}},
    {R"({"m":"text","s":""})", Text{""}},
    {R"({"m":"sas","x":"anything","y":[1.5]})", Sas{}},
    {R"(["sas"])", Sas{}},
    {R"({"i":9,"m":"screen"})", Screen{9}},
    {R"(["screen",255])", Screen{255}},
    {R"({"m":"move","x":1,"y":2,"z":[1e400,-1e999]})", Move{1, 2}},
    {R"({"m":"sas","x":1e400})", Sas{}},
};

class InputEventAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(InputEventAccepted, ReadsTheEvent) {
  EXPECT_EQ(parse_event(GetParam().text), std::optional<Event>(GetParam().event));
}

INSTANTIATE_TEST_SUITE_P(Cases, InputEventAccepted, testing::ValuesIn(ACCEPTED));

TEST(InputEventDropped, EveryBrokenRuleDropsTheWholeMessage) {
  const char* const dropped[] = {
      // Shape and tag
      R"("move")",
      "5",
      "null",
      "",
      "   ",
      R"({})",
      R"({"x":1,"y":2})",
      R"({"m":"move","m":"move","x":1,"y":2})",
      R"({"m":"Move","x":1,"y":2})",
      R"({"m":"screens","cur":0,"n":1})",
      R"({"m":5})",
      R"({"m":null})",
      // Missing or repeated fields
      R"({"m":"move","x":1})",
      R"({"m":"move","x":1,"x":2,"y":3})",
      R"({"m":"btn","b":0})",
      R"({"m":"key","d":true})",
      R"({"m":"text"})",
      R"({"m":"screen"})",
      // Integers: no fraction or exponent, inside the range, not strings
      R"({"m":"move","x":1.0,"y":2})",
      R"({"m":"move","x":1e2,"y":2})",
      R"({"m":"move","x":65536,"y":2})",
      R"({"m":"move","x":-1,"y":2})",
      R"({"m":"move","x":"5","y":2})",
      R"({"m":"move","x":null,"y":2})",
      R"({"m":"move","x":true,"y":2})",
      R"({"m":"btn","b":256,"d":true})",
      R"({"m":"wheel","dy":2147483648,"dx":0})",
      R"({"m":"wheel","dy":0,"dx":-2147483649})",
      R"({"m":"screen","i":256})",
      R"({"m":"screen","i":-1})",
      R"({"m":"screen","i":1.5})",
      // Booleans and strings
      R"({"m":"btn","b":0,"d":1})",
      R"({"m":"btn","b":0,"d":"true"})",
      R"({"m":"btn","b":0,"d":null})",
      R"({"m":"key","code":5,"d":true})",
      R"({"m":"key","code":null,"d":true})",
      R"({"m":"text","s":null})",
      R"({"m":"text","s":["a"]})",
      // Array form: exactly the tag and the fields
      R"([])",
      R"(["move",1])",
      R"(["move",1,2,3])",
      R"(["sas",1])",
      R"([5,1,2])",
      R"(["move","1",2])",
      R"(["jump",1,2])",
      // Not one value with only white space after it
      R"({"m":"move","x":1,"y":2}x)",
      R"({"m":"move","x":1,"y":2}{})",
      R"({"m":"move","x":1,"y":2})"
      "\f",
      R"({"m":"move","x":1,"y":2)",
      R"({"m":"move","x":1,"y":2,})",
  };
  for (const char* text : dropped)
    EXPECT_EQ(parse_event(text), std::nullopt) << text;
}

TEST(InputEventDropped, AnyByteAfterTheValueButWhiteSpaceNulIncluded) {
  using namespace std::string_literals;
  const std::string dropped[] = {
      "{\"m\":\"sas\"}\0"s, "{\"m\":\"sas\"}\0]]]"s,           "{\"m\":\"sas\"} \0 "s,
      "\0{\"m\":\"sas\"}"s, "{\"m\":\"text\",\"s\":\"a\0\"}"s, R"({"m":"move","x":1e400,"y":2})",
  };
  for (const auto& text : dropped)
    EXPECT_EQ(parse_event(text), std::nullopt) << text;
}

TEST(InputEventAccepted, IgnoredMembersMayNestAsDeepAsTheMessageAllows) {
  // Only the message size bounds an ignored member; the signalling depth limit is not the input
  // channel's.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(parse_event(R"({"m":"move","x":1,"y":2,"z":)" + deep + "}"),
            std::optional<Event>(Move{1, 2}));
  EXPECT_EQ(parse_event(R"({"m":"text","s":)" + deep + "}"), std::nullopt);
}

}  // namespace
