// Session MACs, their wire reading and the key derivation against published vectors.
#include "signal/session_mac.hpp"

#include "signal/password_proof.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace {

using nvr::rtc::SessionKey;
using nvr::signal::session_mac;
using nvr::signal::session_mac_hex;
using nvr::signal::verify_session_mac;

SessionKey counting_key() {
  SessionKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i)
    key.bytes[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::string to_upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SessionMac, MatchesHmacSha256KnownAnswer) {
  // The tag must be plain HMAC-SHA256 over "label:value", as the controller computes it.
  const SessionKey key = counting_key();
  const std::string message = "agent-fp:AB:CD";
  unsigned char expected[32];
  std::size_t expected_len = 0;
  ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.bytes.data(),
                      key.bytes.size(), reinterpret_cast<const unsigned char*>(message.data()),
                      message.size(), expected, sizeof expected, &expected_len),
            nullptr);
  const auto tag = session_mac(key, "agent-fp", "AB:CD").value();
  EXPECT_EQ(std::string(tag.begin(), tag.end()), std::string(expected, expected + 32));
}

TEST(SessionMac, HexIsLowerCaseHighDigitFirst) {
  SessionKey zero;
  const std::string hex = session_mac_hex(zero, "a", "b").value();
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto tag = session_mac(zero, "a", "b").value();
  static constexpr char DIGITS[] = "0123456789abcdef";
  EXPECT_EQ(hex[0], DIGITS[tag[0] >> 4]);
  EXPECT_EQ(hex[1], DIGITS[tag[0] & 15]);
}

struct VerifyCase {
  const char* name;
  std::string (*mac)(const std::string& wire);
  bool expected;
};

std::string replace_pair(const std::string& wire, std::size_t index, const std::string& pair) {
  std::string out = wire;
  out.replace(2 * index, 2, pair);
  return out;
}

// Every case rewrites the correct wire form of one tag; the plus-sign cases rewrite a byte below
// 0x10, which the fixture's tag is checked to have.
class VerifySessionMacTable : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifySessionMacTable, ReadsPairsAsTheWireAllows) {
  const SessionKey key = counting_key();
  const std::string wire = session_mac_hex(key, "auth", "nonce").value();
  EXPECT_EQ(verify_session_mac(key, "auth", "nonce", GetParam().mac(wire)), GetParam().expected);
}

std::size_t first_small_byte(const std::string& wire) {
  for (std::size_t i = 0; i < 32; ++i)
    if (wire[2 * i] == '0') return i;
  return 32;
}

const VerifyCase VERIFY_CASES[] = {
    {"lower_case", [](const std::string& w) { return w; }, true},
    {"upper_case", [](const std::string& w) { return to_upper(w); }, true},
    {"mixed_case",
     [](const std::string& w) {
       std::string m = w;
       for (std::size_t i = 0; i < m.size(); i += 3)
         m[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[i])));
       return m;
     },
     true},
    {"plus_and_one_digit",
     [](const std::string& w) {
       const std::size_t i = first_small_byte(w);
       return replace_pair(w, i, std::string("+") + w[2 * i + 1]);
     },
     true},
    {"plus_upper_digit",
     [](const std::string& w) {
       const std::size_t i = first_small_byte(w);
       return replace_pair(w, i,
                           std::string("+") + static_cast<char>(std::toupper(
                                                  static_cast<unsigned char>(w[2 * i + 1]))));
     },
     true},
    {"minus_sign",
     [](const std::string& w) {
       const std::size_t i = first_small_byte(w);
       return replace_pair(w, i, std::string("-") + w[2 * i + 1]);
     },
     false},
    {"plus_then_non_digit", [](const std::string& w) { return replace_pair(w, 0, "+g"); }, false},
    {"plus_plus", [](const std::string& w) { return replace_pair(w, 0, "++"); }, false},
    {"digit_then_plus", [](const std::string& w) { return replace_pair(w, 0, "1+"); }, false},
    {"space", [](const std::string& w) { return replace_pair(w, 3, " a"); }, false},
    {"non_ascii", [](const std::string& w) { return replace_pair(w, 3, "\xc3\xa9"); }, false},
    {"62_digits", [](const std::string& w) { return w.substr(0, 62); }, false},
    {"66_digits", [](const std::string& w) { return w + "00"; }, false},
    {"odd_length", [](const std::string& w) { return w.substr(0, 63); }, false},
    {"empty", [](const std::string&) { return std::string(); }, false},
    {"one_byte_wrong",
     [](const std::string& w) {
       std::string m = w;
       m[63] = m[63] == '0' ? '1' : '0';
       return m;
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, VerifySessionMacTable, ::testing::ValuesIn(VERIFY_CASES),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(VerifySessionMac, FixtureHasASmallByte) {
  // The plus-sign cases above need a tag byte below 0x10 to stand for.
  ASSERT_LT(first_small_byte(session_mac_hex(counting_key(), "auth", "nonce").value()), 32u);
}

bool failing_hmac(std::span<const std::uint8_t>, std::string_view, nvr::signal::MacTag&) {
  return false;
}

TEST(VerifySessionMac, AMacThatCannotBeComputedVerifiesNothing) {
  const SessionKey key = counting_key();
  EXPECT_FALSE(session_mac(key, "ctrl-fp", "AA:BB", failing_hmac).has_value());
  EXPECT_FALSE(session_mac_hex(key, "ctrl-fp", "AA:BB", failing_hmac).has_value());
  // The tag a failed computation would have left behind, and the right one: neither passes.
  for (const std::string& mac :
       {std::string(64, '0'), session_mac_hex(key, "ctrl-fp", "AA:BB").value()})
    EXPECT_FALSE(verify_session_mac(key, "ctrl-fp", "AA:BB", mac, failing_hmac)) << mac;
}

TEST(VerifySessionMac, LabelAndValueAreBound) {
  const SessionKey key = counting_key();
  const std::string wire = session_mac_hex(key, "ctrl-fp", "AA:BB").value();
  EXPECT_TRUE(verify_session_mac(key, "ctrl-fp", "AA:BB", wire));
  EXPECT_FALSE(verify_session_mac(key, "agent-fp", "AA:BB", wire));
  EXPECT_FALSE(verify_session_mac(key, "ctrl-fp", "AA:BC", wire));
  SessionKey other = key;
  other.bytes[0] ^= 1;
  EXPECT_FALSE(verify_session_mac(other, "ctrl-fp", "AA:BB", wire));
}

}  // namespace

namespace {

std::string hex(const nvr::rtc::SessionKey& key) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (auto b : key.bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

TEST(Pbkdf2Sha256, PublishedVectors) {
  using nvr::signal::pbkdf2_sha256;
  EXPECT_EQ(hex(pbkdf2_sha256("password", "salt", 1)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(hex(pbkdf2_sha256("password", "salt", 4096)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
}

TEST(Pbkdf2Sha256, SessionKeySaltsTheRawAccessCode) {
  using nvr::signal::derive_session_key;
  using nvr::signal::pbkdf2_sha256;
  EXPECT_EQ(derive_session_key("Pw3rdXyz", "123456789").bytes,
            pbkdf2_sha256("Pw3rdXyz", "nvr-v1:123456789", 200000).bytes);
}

TEST(CheckPasswordProof, SendsOneResultWithTheKeyOnlyOnAMatch) {
  using namespace nvr::signal;
  const std::string nonce = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const auto key = derive_session_key("Pw3rdXyz", "123456789");
  const std::string mac = to_upper(session_mac_hex(key, PROOF_LABEL, nonce).value());
  auto [tx, rx] = nvr::rt::unbounded_queue<SessionEvent>();
  check_password_proof({"Pw3rdXyz", "123456789", nonce, mac, "s1", 7}, {}, tx);
  check_password_proof({"Pw3rdXyz", "123456789", nonce, mac.substr(0, 62), "s2", 8}, {}, tx);
  auto first = rx.try_recv();
  auto second = rx.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(rx.try_recv().has_value());
  const auto& matched = std::get<ProofResult>(*first);
  EXPECT_EQ(matched.session, "s1");
  EXPECT_EQ(matched.attempt, 7u);
  ASSERT_NE(matched.session_key, nullptr);
  EXPECT_EQ(matched.session_key->bytes, key.bytes);
  EXPECT_EQ(std::get<ProofResult>(*second).session, "s2");
  EXPECT_EQ(std::get<ProofResult>(*second).session_key, nullptr);

  // With the signalling session gone the result is dropped without harm.
  { auto gone = std::move(rx); }
  check_password_proof({"Pw3rdXyz", "123456789", nonce, mac, "s3", 9}, {}, tx);
}

}  // namespace
