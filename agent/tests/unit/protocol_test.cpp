// The signalling messages: the writer's exact bytes, the strict reader, the candidate object in
// both directions, and the writer task.
#include "signal/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace nvr::signal;
namespace asio = boost::asio;

// A compact description of a read message, so that a table can state what it expects.
std::string describe(const ToClient& message) {
  struct Describe {
    std::string operator()(const to_client::Challenge& m) { return "challenge|" + m.nonce; }
    std::string operator()(const to_client::Registered& m) { return "registered|" + m.code; }
    std::string operator()(const to_client::Incoming& m) { return "incoming|" + m.session; }
    std::string operator()(const to_client::SessionCreated& m) {
      return "session_created|" + m.session;
    }
    std::string operator()(const to_client::Relay& m) {
      return "relay|" + m.session + "|" + m.payload.dump();
    }
    std::string operator()(const to_client::Accepted& m) {
      std::string out = "accepted|" + m.session;
      for (const auto& s : m.ice) {
        out += "|[";
        for (const auto& u : s.urls)
          out += u + ";";
        out += "]" + s.username.value_or("<none>") + "," + s.credential.value_or("<none>");
      }
      return out;
    }
    std::string operator()(const to_client::Ended& m) {
      return "ended|" + m.session + "|" + m.reason;
    }
    std::string operator()(const to_client::Error& m) { return "error|" + m.code; }
    std::string operator()(const to_client::Pong&) { return "pong"; }
  };
  return std::visit(Describe{}, message);
}

struct ReadCase {
  const char* name;
  std::string frame;
  std::optional<std::string> expected;  // nothing: the frame is dropped
};

class ToClientReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ToClientReader, ReadsOrDrops) {
  const auto message = deserialize_to_client(GetParam().frame);
  if (!GetParam().expected) {
    EXPECT_FALSE(message.has_value()) << describe(*message);
  } else {
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(describe(*message), *GetParam().expected);
  }
}

std::string nested_arrays(int depth) {
  return "{\"t\":\"relay\",\"session\":\"s\",\"payload\":" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

const ReadCase READ_CASES[] = {
    {"challenge", R"({"t":"challenge","nonce":"AAAA"})", "challenge|AAAA"},
    {"tag_last", R"({"code":"123456789","t":"registered"})", "registered|123456789"},
    {"unknown_member_ignored", R"({"t":"registered","code":"1","zzz":[1,{"a":null}]})",
     "registered|1"},
    {"unused_duplicate_ignored", R"({"t":"registered","x":1,"x":2,"code":"1"})", "registered|1"},
    {"escapes_unescaped", R"({"t":"registered","code":"\u0041\n\"/"})", "registered|A\n\"/"},
    {"tag_capitalised", R"({"t":"Registered","code":"1"})", std::nullopt},
    {"tag_number", R"({"t":1,"code":"1"})", std::nullopt},
    {"tag_null", R"({"t":null,"code":"1"})", std::nullopt},
    {"tag_missing", R"({"code":"1"})", std::nullopt},
    {"tag_twice_equal", R"({"t":"registered","t":"registered","code":"1"})", std::nullopt},
    {"tag_escaped_equal", R"({"t":"regi\u0073tered","code":"1"})", "registered|1"},
    {"field_twice", R"({"t":"incoming","session":"a","session":"b"})", std::nullopt},
    {"code_number", R"({"t":"registered","code":123456789})", std::nullopt},
    {"code_null", R"({"t":"registered","code":null})", std::nullopt},
    {"session_missing", R"({"t":"incoming"})", std::nullopt},
    {"pong_with_members", R"({"t":"pong","session":1,"x":[]})", "pong"},
    {"session_created", R"({"t":"session_created","session":"s1"})", "session_created|s1"},
    {"relay_payload_null", R"({"t":"relay","session":"s","payload":null})", "relay|s|null"},
    {"relay_payload_number", R"({"t":"relay","session":"s","payload":5})", "relay|s|5"},
    {"relay_payload_text", R"({"t":"relay","session":"s","payload":"x"})", "relay|s|\"x\""},
    {"relay_payload_last_duplicate_kept",
     R"({"t":"relay","session":"s","payload":{"k":"proof","mac":"1","mac":"2"}})",
     R"(relay|s|{"k":"proof","mac":"2"})"},
    {"relay_without_payload", R"({"t":"relay","session":"s"})", std::nullopt},
    {"accepted_empty_ice", R"({"t":"accepted","session":"s","ice":[]})", "accepted|s"},
    {"accepted_servers",
     R"({"t":"accepted","session":"s","ice":[{"urls":["stun:a","turn:b"],"username":"u","credential":"c","x":1},{"urls":[],"username":null}]})",
     "accepted|s|[stun:a;turn:b;]u,c|[]<none>,<none>"},
    {"accepted_server_array_form",
     R"({"t":"accepted","session":"s","ice":[[["stun:a"],null,"c"]]})",
     "accepted|s|[stun:a;]<none>,c"},
    {"accepted_server_array_too_short",
     R"({"t":"accepted","session":"s","ice":[[["stun:a"],null]]})", std::nullopt},
    {"accepted_urls_single_text", R"({"t":"accepted","session":"s","ice":[{"urls":"stun:a"}]})",
     std::nullopt},
    {"accepted_urls_missing", R"({"t":"accepted","session":"s","ice":[{"username":"u"}]})",
     std::nullopt},
    {"accepted_url_not_text", R"({"t":"accepted","session":"s","ice":[{"urls":[1]}]})",
     std::nullopt},
    {"accepted_username_twice",
     R"({"t":"accepted","session":"s","ice":[{"urls":[],"username":"a","username":"b"}]})",
     std::nullopt},
    {"accepted_credential_number",
     R"({"t":"accepted","session":"s","ice":[{"urls":[],"credential":1}]})", std::nullopt},
    {"accepted_ice_object", R"({"t":"accepted","session":"s","ice":{}})", std::nullopt},
    {"ended", R"({"t":"ended","session":"s","reason":"bye"})", "ended|s|bye"},
    {"error", R"({"t":"error","code":"E1"})", "error|E1"},
    {"trailing_white_space", "{\"t\":\"pong\"} \t\r\n ", "pong"},
    {"leading_white_space", " \n{\"t\":\"pong\"}", "pong"},
    {"trailing_character", R"({"t":"pong"}x)", std::nullopt},
    {"two_objects", R"({"t":"pong"}{"t":"pong"})", std::nullopt},
    {"empty", "", std::nullopt},
    {"not_json", "hello", std::nullopt},
    {"top_level_string", R"("pong")", std::nullopt},
    {"top_level_null", "null", std::nullopt},
    {"array_form", R"(["incoming","s1"])", "incoming|s1"},
    {"array_form_pong", R"(["pong"])", "pong"},
    {"array_form_missing_element", R"(["ended","s1"])", std::nullopt},
    {"array_form_extra_element", R"(["incoming","s1","x"])", std::nullopt},
    {"array_form_empty", "[]", std::nullopt},
    {"array_form_wrong_field_type", R"(["incoming",1])", std::nullopt},
    {"depth_127", nested_arrays(127), "relay|s|" + std::string(126, '[') + std::string(126, ']')},
    {"depth_128", nested_arrays(128), std::nullopt},
    {"depth_128_in_ignored_member",
     R"({"t":"pong","x":)" + std::string(127, '[') + std::string(127, ']') + "}", std::nullopt},
    {"depth_128_in_repeated_field",
     R"({"t":"incoming","session":"a","session":)" + std::string(127, '[') + std::string(127, ']') +
         "}",
     std::nullopt},
    {"nul_after_value", std::string("{\"t\":\"pong\"}\0garbage", 20), std::nullopt},
    {"nul_alone_after_value", std::string("{\"t\":\"pong\"}\0", 13), std::nullopt},
    {"nul_before_value", std::string("\0{\"t\":\"pong\"}", 13), std::nullopt},
    {"nul_in_text", std::string("{\"t\":\"error\",\"code\":\"a\0\"}", 25), std::nullopt},
    {"huge_number_in_ignored_member", R"({"t":"registered","code":"1","x":1e400})", "registered|1"},
    {"huge_negative_number_in_ignored_member", R"({"t":"pong","x":[-1e999,{"y":-1E+999}]})",
     "pong"},
    {"huge_integer_in_ignored_member", R"({"t":"pong","x":1)" + std::string(400, '0') + "}",
     "pong"},
    {"tiny_number_in_ignored_member", R"({"t":"pong","x":1e-400})", "pong"},
    {"huge_number_in_payload_held_as_largest_double",
     R"({"t":"relay","session":"s","payload":{"a":1e400,"b":-1e999,"c":"1e400"}})",
     R"(relay|s|{"a":1.7976931348623157e+308,"b":-1.7976931348623157e+308,"c":"1e400"})"},
    {"huge_number_as_text_field", R"({"t":"registered","code":1e400})", std::nullopt},
    {"malformed_huge_number", R"({"t":"pong","x":01e400})", std::nullopt},
    {"huge_number_with_trailing_dot", R"({"t":"pong","x":1e400.})", std::nullopt},
    {"array_form_relay", R"(["relay","s",{"k":"ice","c":[1e400]}])",
     R"(relay|s|{"c":[1.7976931348623157e+308],"k":"ice"})"},
    {"array_form_other_kind_with_payload_position", R"(["ended","s","bye"])", "ended|s|bye"},
    {"payload_in_other_kind_ignored", R"({"payload":{"a":[1,2]},"t":"registered","code":"1"})",
     "registered|1"},
    {"payload_twice_in_other_kind_ignored",
     R"({"payload":1,"t":"registered","payload":2,"code":"1"})", "registered|1"},
    {"payload_twice", R"({"t":"relay","session":"s","payload":1,"payload":2})", std::nullopt},
    {"payload_twice_second_invalid", R"({"t":"relay","session":"s","payload":1,"payload":[)",
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, ToClientReader, ::testing::ValuesIn(READ_CASES),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

struct WriteCase {
  const char* name;
  ToServer message;
  std::string expected;
};

class ToServerWriter : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ToServerWriter, WritesExactBytes) {
  const auto bytes = serialize_to_server(GetParam().message);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, GetParam().expected);
}

Json offer_payload() {
  Json p = Json::object();
  p["k"] = "offer";
  p["sdp"] = "v=0\r\n";
  p["mac"] = "ab";
  return p;
}

Json nested_payload() {
  Json p = Json::object();
  p["z"] = Json::object({{"b", 1}, {"a", Json::array({Json::object({{"y", 1}, {"x", 2}})})}});
  p["B"] = true;
  p["a"] = nullptr;
  return p;
}

const WriteCase WRITE_CASES[] = {
    {"hello", to_server::AgentHello{"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "0.1.0"},
     R"({"t":"agent_hello","device_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","version":"0.1.0"})"},
    {"ping", to_server::Ping{}, R"({"t":"ping"})"},
    {"agent_auth", to_server::AgentAuth{"c2ln"}, R"({"t":"agent_auth","signature":"c2ln"})"},
    {"auth_result_true", to_server::AuthResult{"s1", true},
     R"({"t":"auth_result","session":"s1","ok":true})"},
    {"auth_result_false", to_server::AuthResult{"s1", false},
     R"({"t":"auth_result","session":"s1","ok":false})"},
    {"consent", to_server::Consent{"s1", false},
     R"({"t":"consent","session":"s1","accepted":false})"},
    {"hangup", to_server::Hangup{"s1"}, R"({"t":"hangup","session":"s1"})"},
    {"offer_members_sorted", to_server::Relay{"s1", offer_payload()},
     R"({"t":"relay","session":"s1","payload":{"k":"offer","mac":"ab","sdp":"v=0\r\n"}})"},
    {"sorted_at_every_depth", to_server::Relay{"s", nested_payload()},
     R"({"t":"relay","session":"s","payload":{"B":true,"a":null,"z":{"a":[{"x":2,"y":1}],"b":1}}})"},
    {"escapes",
     to_server::Hangup{std::string("q\"b\\/\b\t\n\f\r") + '\x01' + '\x1f' + "\xec\x95\x88"},
     R"({"t":"hangup","session":"q\"b\\/\b\t\n\f\r\u0001\u001f)"
     "\xec\x95\x88"
     R"("})"},
    {"ice_without_url",
     to_server::Relay{"s", ice_payload({"candidate:1 1 udp 1 1.2.3.4 5 typ host", std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt})},
     R"({"t":"relay","session":"s","payload":{"c":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMLineIndex":null,"sdpMid":null,"usernameFragment":null},"k":"ice"}})"},
    {"ice_with_url", to_server::Relay{"s", ice_payload({"c", "0", 0, "uf", "stun:x:3478"})},
     R"({"t":"relay","session":"s","payload":{"c":{"candidate":"c","sdpMLineIndex":0,"sdpMid":"0","url":"stun:x:3478","usernameFragment":"uf"},"k":"ice"}})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ToServerWriter, ::testing::ValuesIn(WRITE_CASES),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ToServerWriterFailure, TextThatIsNotUtf8FailsToSerialise) {
  EXPECT_FALSE(serialize_to_server(to_server::Hangup{"\xff"}).ok());
}

struct CandidateCase {
  const char* name;
  std::string c;
  std::optional<IceCandidateInit> expected;
};

class IceCandidateReader : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(IceCandidateReader, ReadsOrRefuses) {
  const auto value = nvr::json::parse_strict(GetParam().c);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(ice_candidate_from_json(*value), GetParam().expected);
  // The generic form that relay payloads carry reads the same, except where only the strict
  // form can see a repeated name.
  if (GetParam().c.find("\"sdpMid\":\"0\",\"sdpMid\"") == std::string::npos) {
    EXPECT_EQ(ice_candidate_from_json(value->to_json()), GetParam().expected);
  }
}

const CandidateCase CANDIDATE_CASES[] = {
    {"full",
     R"({"candidate":"c","sdpMid":"0","sdpMLineIndex":1,"usernameFragment":"u","url":"stun:x"})",
     IceCandidateInit{"c", "0", 1, "u", "stun:x"}},
    {"only_candidate", R"({"candidate":"c"})", IceCandidateInit{"c", {}, {}, {}, {}}},
    {"nulls",
     R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null,"url":null})",
     IceCandidateInit{"c", {}, {}, {}, {}}},
    {"unknown_member", R"({"candidate":"c","foo":[1]})", IceCandidateInit{"c", {}, {}, {}, {}}},
    {"index_max", R"({"candidate":"c","sdpMLineIndex":65535})",
     IceCandidateInit{"c", {}, 65535, {}, {}}},
    {"index_too_large", R"({"candidate":"c","sdpMLineIndex":65536})", std::nullopt},
    {"index_negative", R"({"candidate":"c","sdpMLineIndex":-1})", std::nullopt},
    {"index_fraction", R"({"candidate":"c","sdpMLineIndex":1.5})", std::nullopt},
    {"index_text", R"({"candidate":"c","sdpMLineIndex":"1"})", std::nullopt},
    {"candidate_missing", R"({"sdpMid":"0"})", std::nullopt},
    {"candidate_null", R"({"candidate":null})", std::nullopt},
    {"mid_number", R"({"candidate":"c","sdpMid":0})", std::nullopt},
    {"mid_twice", R"({"candidate":"c","sdpMid":"0","sdpMid":"1"})", std::nullopt},
    {"array_form", R"(["c","0",2,null,null])", IceCandidateInit{"c", "0", 2, {}, {}}},
    {"array_form_four", R"(["c","0",2,null])", std::nullopt},
    {"text", R"("c")", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, IceCandidateReader, ::testing::ValuesIn(CANDIDATE_CASES),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(IceCandidateRoundTrip, WrittenCandidateReadsBack) {
  const IceCandidateInit with_url{"candidate:2", "video", 3, "frag", "turn:t"};
  const IceCandidateInit without{"candidate:3", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt};
  EXPECT_EQ(ice_candidate_from_json(ice_candidate_to_json(with_url)), with_url);
  EXPECT_EQ(ice_candidate_from_json(ice_candidate_to_json(without)), without);
  EXPECT_EQ(ice_candidate_to_json(without).size(), 4u);
  EXPECT_EQ(ice_candidate_to_json(with_url).size(), 5u);
}

// Runs run_writer over a queue with a sink that records frames and can be made to fail.
TEST(RunWriter, SendsEachMessageInOrderAndStopsAfterAFailedSend) {
  asio::io_context io;
  auto [tx, rx] = nvr::rt::unbounded_queue<ToServer>();
  std::vector<std::string> frames;
  int fail_at = 2;  // the third send fails
  SendText send = [&](std::string frame) -> asio::awaitable<bool> {
    if (static_cast<int>(frames.size()) == fail_at) co_return false;
    frames.push_back(std::move(frame));
    co_return true;
  };
  ASSERT_TRUE(tx.push(to_server::Ping{}));
  ASSERT_TRUE(tx.push(to_server::Hangup{"\xff"}));  // cannot be written: dropped, writer goes on
  ASSERT_TRUE(tx.push(to_server::Hangup{"a"}));
  ASSERT_TRUE(tx.push(to_server::Hangup{"b"}));
  ASSERT_TRUE(tx.push(to_server::Hangup{"c"}));
  bool ended = false;
  asio::co_spawn(io, run_writer(send, std::move(rx)), [&](std::exception_ptr) { ended = true; });
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(frames,
            (std::vector<std::string>{R"({"t":"ping"})", R"({"t":"hangup","session":"a"})"}));
  // The writer has gone with its receiving end: a push now fails without any effect.
  EXPECT_FALSE(tx.push(to_server::Ping{}));
}

TEST(RunWriter, EndsWhenTheQueueIsClosedAndDrained) {
  asio::io_context io;
  auto [tx, rx] = nvr::rt::unbounded_queue<ToServer>();
  std::vector<std::string> frames;
  SendText send = [&](std::string frame) -> asio::awaitable<bool> {
    frames.push_back(std::move(frame));
    co_return true;
  };
  ASSERT_TRUE(tx.push(to_server::Ping{}));
  { auto gone = std::move(tx); }
  bool ended = false;
  asio::co_spawn(io, run_writer(send, std::move(rx)), [&](std::exception_ptr) { ended = true; });
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(frames.size(), 1u);
}

}  // namespace
