#include "rtc/certificate_fingerprint.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace nvr::rtc {

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

unsigned char ascii_upper(unsigned char c) {
  // No branch on the value, so that the comparison does not tell where the texts differ.
  const unsigned char is_lower =
      static_cast<unsigned char>(0U - static_cast<unsigned>((c >= 'a') & (c <= 'z')));
  return static_cast<unsigned char>(c ^ (is_lower & 0x20U));
}

}  // namespace

std::optional<std::string> certificate_fingerprint(std::string_view pem) {
  if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1 || length == 0)
    return std::nullopt;
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(length * 3);
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0x0F]);
  }
  return out;
}

bool fingerprint_matches(std::string_view vouched, std::string_view actual) {
  if (vouched.size() != actual.size() || actual.empty()) return false;
  std::string a(vouched), b(actual);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<char>(ascii_upper(static_cast<unsigned char>(a[i])));
    b[i] = static_cast<char>(ascii_upper(static_cast<unsigned char>(b[i])));
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace nvr::rtc
