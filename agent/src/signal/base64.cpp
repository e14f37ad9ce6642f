// Base64 of RFC 4648 with the standard alphabet and padding. The decoder accepts exactly the texts
// the encoder can produce, so every value has one spelling on the wire.
#include "signal/base64.hpp"

#include <array>

namespace nvr::signal {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PAD = '=';
constexpr std::uint8_t INVALID = 0xFF;

// Inverts ALPHABET at compile time: the index is a character's byte, the entry its 6-bit value, so
// 'A' gives 0 and '/' gives 63. PAD keeps INVALID like every other byte outside the alphabet,
// which is how the decoder rejects a pad in a data position.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(INVALID);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i)
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto DECODE = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes fill 24 bits, so the top shift by 18 stays below 64 and needs no mask.
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += ALPHABET[group >> 18];
    out += ALPHABET[(group >> 12) & 0x3F];
    out += ALPHABET[(group >> 6) & 0x3F];
    out += ALPHABET[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  // A lone byte fills the first character and two bits of the second, whose low four bits stay
  // zero: 0x4D becomes "TQ==".
  if (rest == 1) {
    const std::uint32_t group = bytes[i] << 16;
    out += ALPHABET[group >> 18];
    out += ALPHABET[(group >> 12) & 0x3F];
    out += PAD;
    out += PAD;
  } else if (rest == 2) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += ALPHABET[group >> 18];
    out += ALPHABET[(group >> 12) & 0x3F];
    out += ALPHABET[(group >> 6) & 0x3F];
    out += PAD;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    // Only the last group may end in one or two pad characters.
    std::size_t data = 4;
    // "TQ==" gives 2 data characters and "TWE=" gives 3. In "A=B=" the count is 3, and the inner
    // pad then fails the table lookup.
    if (last && text[at + 3] == PAD) data = text[at + 2] == PAD ? 2 : 3;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k >= data) {
        if (text[at + k] != PAD) return std::nullopt;
        // The shift leaves the data bits where a full group has them, so the byte extraction below
        // is the same for each length.
        group <<= 6;
        continue;
      }
      const std::uint8_t value = DECODE[static_cast<unsigned char>(text[at + k])];
      if (value == INVALID) return std::nullopt;
      group = (group << 6) | value;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    // "TR==" would also yield 0x4D, but its group has bit 12 set and is refused.
    if (data == 2) {
      if ((group & 0xFFFF) != 0) return std::nullopt;  // unused low bits must be zero
      break;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (data == 3) {
      if ((group & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace nvr::signal
