// HMAC-SHA256 session MACs and their tolerant reading from the wire.
#include "signal/session_mac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <string>

namespace nvr::signal {

namespace {

// The value of one hexadecimal digit, or -1.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pair of the wire form as an ordinary base-16 integer parse would read it: two digits, or a
// plus sign and one digit.
std::optional<std::uint8_t> read_pair(unsigned char first, unsigned char second) {
  const int low = hex_digit(second);
  if (low < 0) return std::nullopt;
  if (first == '+') return static_cast<std::uint8_t>(low);
  const int high = hex_digit(first);
  if (high < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

}  // namespace

bool openssl_hmac_sha256(std::span<const std::uint8_t> key, std::string_view message, MacTag& tag) {
  unsigned int tag_len = 0;
  const unsigned char* out = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), tag.data(), &tag_len);
  return out != nullptr && tag_len == tag.size();
}

std::optional<MacTag> session_mac(const rtc::SessionKey& key, std::string_view label,
                                  std::string_view value, HmacSha256 hmac) {
  std::string message;
  message.reserve(label.size() + 1 + value.size());
  message.append(label);
  message.push_back(':');
  message.append(value);

  MacTag tag{};
  if (!hmac(key.bytes, message, tag)) return std::nullopt;
  return tag;
}

std::optional<std::string> session_mac_hex(const rtc::SessionKey& key, std::string_view label,
                                           std::string_view value, HmacSha256 hmac) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  const auto tag = session_mac(key, label, value, hmac);
  if (!tag) return std::nullopt;
  std::string hex;
  hex.reserve(tag->size() * 2);
  for (std::uint8_t b : *tag) {
    hex.push_back(DIGITS[b >> 4]);
    hex.push_back(DIGITS[b & 0x0F]);
  }
  return hex;
}

bool verify_session_mac(const rtc::SessionKey& key, std::string_view label, std::string_view value,
                        std::string_view mac, HmacSha256 hmac) {
  if (mac.size() % 2 != 0 || mac.size() != MAC_LEN * 2) return false;
  MacTag given{};
  for (std::size_t i = 0; i < MAC_LEN; ++i) {
    const auto byte = read_pair(static_cast<unsigned char>(mac[2 * i]),
                                static_cast<unsigned char>(mac[2 * i + 1]));
    if (!byte) return false;
    given[i] = *byte;
  }
  const auto expected = session_mac(key, label, value, hmac);
  if (!expected) return false;
  return CRYPTO_memcmp(expected->data(), given.data(), MAC_LEN) == 0;
}

}  // namespace nvr::signal
