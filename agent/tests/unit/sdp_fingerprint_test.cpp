// Reading the SHA-256 DTLS fingerprint out of SDP texts.
#include "rtc/sdp_fingerprint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct FingerprintCase {
  const char* name;
  std::string sdp;
  std::optional<std::string> expected;
};

class SdpFingerprintTable : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(SdpFingerprintTable, ReadsTheFirstQualifyingLine) {
  EXPECT_EQ(nvr::rtc::sdp_fingerprint(GetParam().sdp), GetParam().expected);
}

const FingerprintCase FINGERPRINT_CASES[] = {
    {"upper_case_algorithm_lower_case_value", "v=0\na=fingerprint:SHA-256 ab:cd:0f\n", "AB:CD:0F"},
    {"sha1_then_sha256", "v=0\r\na=fingerprint:sha-1 11:22\r\na=fingerprint:sha-256 aa:bb\r\n",
     "AA:BB"},
    {"first_of_two_wins", "a=fingerprint:sha-256 01\na=fingerprint:sha-256 02\n", "01"},
    {"crlf_and_indentation", "v=0\r\n \t a=fingerprint:sha-256 ee:ff \r\nm=video\r\n", "EE:FF"},
    {"last_line_without_end", "v=0\na=fingerprint:sha-256 9a", "9A"},
    {"ends_after_algorithm", "a=fingerprint:sha-256\n", std::nullopt},
    {"ends_after_algorithm_with_spaces_trimmed", "a=fingerprint:sha-256   \n", std::nullopt},
    {"upper_case_prefix", "A=FINGERPRINT:sha-256 aa\n", std::nullopt},
    {"space_after_colon", "a=fingerprint: sha-256 aa\n", std::nullopt},
    {"other_algorithm_only", "a=fingerprint:sha-512 aa\n", std::nullopt},
    {"tab_instead_of_space", "a=fingerprint:sha-256\taa\n", std::nullopt},
    {"value_trimmed_inner_space_kept", "a=fingerprint:sha-256    ab cd  \n", "AB CD"},
    {"only_ascii_letters_upper_cased", "a=fingerprint:sha-256 \xc3\xa9z-1\n", "\xc3\xa9Z-1"},
    {"unicode_space_trimmed",
     "\xe3\x80\x80"
     "a=fingerprint:sha-256 aa\xc2\xa0\n",
     "AA"},
    {"empty", "", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, SdpFingerprintTable, ::testing::ValuesIn(FINGERPRINT_CASES),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
