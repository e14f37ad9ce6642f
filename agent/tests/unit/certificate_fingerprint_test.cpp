/*
 * Checks how a certificate's PEM text becomes a SHA-256 fingerprint and how two fingerprints are
 * compared. A fixed certificate with a digest computed elsewhere anchors both halves: the first
 * tests derive the digest or expect nothing, and the last compares altered copies of the known
 * string.
 */
#include "rtc/certificate_fingerprint.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using nvr::rtc::certificate_fingerprint;
using nvr::rtc::fingerprint_matches;

// A self-signed P-256 certificate; its digest was computed apart, with
// `openssl x509 -noout -fingerprint -sha256`.
constexpr const char* CERT_PEM = R"(-----BEGIN CERTIFICATE-----
MIIBdTCCARugAwIBAgIUepJrXB8l4cqef2lE7SneXF+anF4wCgYIKoZIzj0EAwIw
DzENMAsGA1UEAwwEdGVzdDAgFw0yNjEyMjkyMDI5NTRaGA8yMTI2MTIwNTIwMjk1
NFowDzENMAsGA1UEAwwEdGVzdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABMOh
ThSdzgcXEEB+NRwcBPPhLmfPPY4b9F9me03uJ9V1/7drgmvCXluZtlbTE8BfQFyK
MUuhvBTay03N/gaVAM+jUzBRMB0GA1UdDgQWBBRsvMne4ECIH+3uJXJDp7zmG+IC
XTAfBgNVHSMEGDAWgBRsvMne4ECIH+3uJXJDp7zmG+ICXTAPBgNVHRMBAf8EBTAD
AQH/MAoGCCqGSM49BAMCA0gAMEUCIBjMnQ4f5MMVBzuvzQekN5m6owiFsBx4Kmxn
+JW5p9gaAiEAhUHqYTWQKnbe5+CbhoKO/6hpXvvFoMvIJ2dQuKLKKkU=
-----END CERTIFICATE-----
)";
constexpr const char* CERT_FINGERPRINT =
    "48:21:6A:17:69:2E:18:CB:C1:5F:47:B8:DC:93:6C:3E:D2:49:58:BC:0D:30:B0:B1:52:7D:1F:3E:97:0D:FF:"
    "39";

TEST(CertificateFingerprint, IsTheSha256OfTheDerFormAsSdpWritesIt) {
  EXPECT_EQ(certificate_fingerprint(CERT_PEM), CERT_FINGERPRINT);
  // Text around the block, as a PEM file may have, does not matter.
  EXPECT_EQ(certificate_fingerprint(std::string("subject=CN = test\n") + CERT_PEM + "\n"),
            CERT_FINGERPRINT);
}

TEST(CertificateFingerprint, NothingWithoutACertificate) {
  std::string damaged = CERT_PEM;
  // Index 100 falls in the second base64 line, where 'G' becomes 'A'. The text stays valid base64,
  // but an object identifier's tag byte turns from 06 to 00, so the certificate no longer parses.
  damaged[100] = damaged[100] == 'A' ? 'B' : 'A';
  for (const std::string& pem : {std::string(), std::string("not a certificate"),
                                 std::string(CERT_PEM).substr(0, 200), damaged})
    EXPECT_EQ(certificate_fingerprint(pem), std::nullopt) << pem;
}

TEST(FingerprintMatches, OnlyTheSameDigitsWithoutRegardToCase) {
  const std::string actual = CERT_FINGERPRINT;
  std::string lower = actual;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string last_differs = actual;
  // The true last digit is 9, so a comparison that stops early would miss this difference.
  last_differs.back() = '8';
  struct Case {
    std::string vouched;
    bool matches;
  } cases[] = {
      {actual, true},
      {lower, true},
      {last_differs, false},
      {actual.substr(0, actual.size() - 3), false},  // one byte short
      {actual + ":00", false},                       // one byte more
      {"", false},
      {std::string(actual.size(), 'A'), false},
      {std::string(actual).replace(2, 1, "-"), false},  // another separator
  };
  // The short case has 92 characters and the long one 98, against 95 in the real fingerprint.
  for (const auto& c : cases)
    EXPECT_EQ(fingerprint_matches(c.vouched, actual), c.matches) << c.vouched;
  // Equal strings are not enough: two absent fingerprints must not count as a match.
  EXPECT_FALSE(fingerprint_matches("", ""));
}

}  // namespace
