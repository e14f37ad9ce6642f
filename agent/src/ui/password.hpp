// The password the window shows and the counsellor's controller proves knowledge of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nvr::ui {

class UiShared;

inline constexpr std::size_t PASSWORD_LENGTH = 8;
inline constexpr std::string_view PASSWORD_ALPHABET =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";

// A source of 64 random bits; the operating system's random source unless a test gives another.
using RandomSource = std::function<std::uint64_t()>;

std::string generate_password();
std::string generate_password(const RandomSource& random);

// Makes a new password, stores it in `password` and shows it.
void renew_password(std::string& password, UiShared& ui);

}  // namespace nvr::ui
