// The password generator: PASSWORD_LENGTH characters, each exactly uniform over the alphabet.
#include "ui/password.hpp"

#include "platform/random.hpp"
#include "ui/ui_shared.hpp"

namespace nvr::ui {

namespace {

__extension__ using Product = unsigned __int128;

// Lemire's multiply-and-reject: hi = floor(r * 56 / 2^64) picks the character; a draw whose low
// half lo falls in the top eighth (lo >= 56 * 2^58) is thrown away, which leaves every character
// with exactly 2^58 accepted draws.
constexpr std::uint64_t REJECT_FROM = std::uint64_t{PASSWORD_ALPHABET.size()} << 58;

}  // namespace

std::string generate_password() {
  return generate_password(platform::random_u64);
}

std::string generate_password(const RandomSource& random) {
  std::string password;
  password.reserve(PASSWORD_LENGTH);
  while (password.size() < PASSWORD_LENGTH) {
    const Product product = Product{random()} * PASSWORD_ALPHABET.size();
    const auto hi = static_cast<std::uint64_t>(product >> 64);
    const auto lo = static_cast<std::uint64_t>(product);
    if (lo >= REJECT_FROM) continue;
    password += PASSWORD_ALPHABET[hi];
  }
  return password;
}

void renew_password(std::string& password, UiShared& ui) {
  password = generate_password();
  ui.set_password(password);
}

}  // namespace nvr::ui
