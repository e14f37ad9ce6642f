// UTF-8 as the agent reads and writes it: well-formed by the Unicode table (no overlong forms, no
// encoded surrogates, nothing above U+10FFFF), ill-formed bytes turned into U+FFFD where text
// must stay printable, the White_Space property, and the UTF-16 units that keyboard records use.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace nvr::utf8 {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
inline constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";

struct Decoded {
  char32_t value;      // U+FFFD when not ok
  std::size_t length;  // bytes taken, at least 1
  bool ok;
};

// The scalar value at the front of `text` (not empty). When the front is ill-formed, `length` is
// that of its maximal ill-formed subpart: the longest start of a well-formed sequence there, or
// one byte when not even the first byte starts one.
Decoded decode_front(std::string_view text);

// The scalar value at the end of `text` (not empty). When the text does not end in a well-formed
// sequence, ok is false and `length` is 1.
Decoded decode_back(std::string_view text);

bool is_valid(std::string_view text);

// How many U+FFFD stand for an ill-formed stretch. Unicode recommends one per maximal ill-formed
// subpart; one per byte keeps every byte visible, which the log and the window's labels want.
enum class Replacement { per_maximal_subpart, per_byte };

// The bytes with each ill-formed stretch replaced by U+FFFD, under `policy`.
void append_lossy(std::string& out, std::string_view bytes,
                  Replacement policy = Replacement::per_maximal_subpart);
std::string to_lossy(std::string_view bytes, Replacement policy = Replacement::per_maximal_subpart);

// `c` (a scalar value) as UTF-8.
void append_code_point(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space at either end; ill-formed bytes count as not White_Space.
std::string_view trim_white_space(std::string_view text);

// The shortest start of `text` that holds `count` scalar values, or all of it. An ill-formed
// stretch counts as the U+FFFD that `policy` would turn it into.
std::string_view first_scalar_values(std::string_view text, std::size_t count,
                                     Replacement policy = Replacement::per_maximal_subpart);

// A scalar value as UTF-16: one unit, or a surrogate pair above U+FFFF.
class Utf16Units {
 public:
  explicit Utf16Units(char32_t c);
  const char16_t* begin() const { return units_.data(); }
  const char16_t* end() const { return units_.data() + size_; }
  std::size_t size() const { return size_; }

 private:
  std::array<char16_t, 2> units_{};
  std::size_t size_ = 0;
};

constexpr bool is_high_surrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool is_low_surrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}
constexpr char32_t from_surrogates(char16_t high, char16_t low) {
  return 0x10000 + ((char32_t{high} - 0xD800) << 10) + (char32_t{low} - 0xDC00);
}

}  // namespace nvr::utf8
