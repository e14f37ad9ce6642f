// Reading the SHA-256 DTLS fingerprint out of SDP texts. The table of cases is shared with the
// controller page's reader, so that both ends are held to the very same reading.
#include "rtc/sdp_fingerprint.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

struct FingerprintCase {
  std::string name;
  std::string sdp;
  std::optional<std::string> expected;
};

std::vector<FingerprintCase> fingerprint_cases() {
  std::ifstream file(NVR_TEST_DATA_DIR "/sdp_fingerprint_cases.json");
  const auto table = nlohmann::json::parse(file, nullptr, false);
  std::vector<FingerprintCase> cases;
  if (!table.is_array()) return cases;
  for (const auto& c : table) {
    cases.push_back({c.at("name").get<std::string>(), c.at("sdp").get<std::string>(),
                     c.at("expected").is_null()
                         ? std::nullopt
                         : std::optional(c.at("expected").get<std::string>())});
  }
  return cases;
}

TEST(SdpFingerprint, SharedTableOfCasesIsRead) {
  EXPECT_FALSE(fingerprint_cases().empty()) << "the table of cases did not load";
}

class SdpFingerprintTable : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(SdpFingerprintTable, ReadsTheFirstQualifyingLine) {
  EXPECT_EQ(nvr::rtc::sdp_fingerprint(GetParam().sdp), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SdpFingerprintTable, ::testing::ValuesIn(fingerprint_cases()),
                         [](const auto& case_info) { return case_info.param.name; });

}  // namespace
