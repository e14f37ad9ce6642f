#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "input/key_table.hpp"

using nvr::input::key_table;
using nvr::input::scan_code_for;
using nvr::input::ScanCode;

namespace {

// Every key as "code scan" in hexadecimal, with a trailing E for the extended ones, written out
// independently of the table so that a typo on either side shows.
constexpr const char* EXPECTED_KEYS = R"(
KeyA 1E KeyB 30 KeyC 2E KeyD 20 KeyE 12 KeyF 21 KeyG 22 KeyH 23 KeyI 17 KeyJ 24 KeyK 25
KeyL 26 KeyM 32 KeyN 31 KeyO 18 KeyP 19 KeyQ 10 KeyR 13 KeyS 1F KeyT 14 KeyU 16 KeyV 2F
KeyW 11 KeyX 2D KeyY 15 KeyZ 2C
Digit0 0B Digit1 02 Digit2 03 Digit3 04 Digit4 05 Digit5 06 Digit6 07 Digit7 08 Digit8 09
Digit9 0A
F1 3B F2 3C F3 3D F4 3E F5 3F F6 40 F7 41 F8 42 F9 43 F10 44 F11 57 F12 58
Numpad0 52 Numpad1 4F Numpad2 50 Numpad3 51 Numpad4 4B Numpad5 4C Numpad6 4D Numpad7 47
Numpad8 48 Numpad9 49
NumpadAdd 4E NumpadSubtract 4A NumpadMultiply 37 NumpadDivide 35E NumpadDecimal 53
NumpadEnter 1CE NumLock 45E
Backquote 29 Minus 0C Equal 0D BracketLeft 1A BracketRight 1B Backslash 2B Semicolon 27
Quote 28 Comma 33 Period 34 Slash 35 IntlBackslash 56 IntlRo 73 IntlYen 7D
ShiftLeft 2A ShiftRight 36 ControlLeft 1D ControlRight 1DE AltLeft 38 AltRight 38E
MetaLeft 5BE MetaRight 5CE CapsLock 3A
Escape 01 Tab 0F Space 39 Enter 1C Backspace 0E Insert 52E Delete 53E Home 47E End 4FE
PageUp 49E PageDown 51E
ArrowUp 48E ArrowDown 50E ArrowLeft 4BE ArrowRight 4DE
ContextMenu 5DE PrintScreen 37E ScrollLock 46
Convert 79 NonConvert 7B KanaMode 70 Lang1 72 Lang2 71
)";

std::vector<std::pair<std::string, ScanCode>> expected_keys() {
  std::vector<std::pair<std::string, ScanCode>> keys;
  std::istringstream in(EXPECTED_KEYS);
  std::string code;
  std::string scan;
  while (in >> code >> scan) {
    const bool extended = scan.size() == 3 && scan.back() == 'E';
    if (extended) scan.pop_back();
    keys.emplace_back(
        code, ScanCode{static_cast<std::uint16_t>(std::stoul(scan, nullptr, 16)), extended});
  }
  return keys;
}

}  // namespace

TEST(KeyTable, HoldsExactlyTheExpectedKeys) {
  const auto expected = expected_keys();
  ASSERT_EQ(expected.size(), 111u);
  for (const auto& [code, scan] : expected)
    EXPECT_EQ(scan_code_for(code), scan) << code;

  std::set<std::string_view> codes;
  for (const auto& row : key_table())
    EXPECT_TRUE(codes.insert(row.code).second) << row.code;
  EXPECT_EQ(codes.size(), 111u);
}

TEST(KeyTable, SharedScanCodesDifferOnlyInTheExtendedFlag) {
  const std::pair<const char*, const char*> pairs[] = {
      {"ControlLeft", "ControlRight"},
      {"AltLeft", "AltRight"},
      {"Enter", "NumpadEnter"},
      {"Slash", "NumpadDivide"},
      {"NumpadMultiply", "PrintScreen"},
      {"Numpad0", "Insert"},
      {"NumpadDecimal", "Delete"},
      {"Numpad7", "Home"},
      {"Numpad1", "End"},
      {"Numpad9", "PageUp"},
      {"Numpad3", "PageDown"},
      {"Numpad8", "ArrowUp"},
      {"Numpad2", "ArrowDown"},
      {"Numpad4", "ArrowLeft"},
      {"Numpad6", "ArrowRight"},
  };
  for (const auto& [a, b] : pairs) {
    const auto first = scan_code_for(a);
    const auto second = scan_code_for(b);
    ASSERT_TRUE(first && second) << a << " " << b;
    EXPECT_EQ(first->scan, second->scan) << a << " " << b;
    EXPECT_NE(first->extended, second->extended) << a << " " << b;
  }
}

TEST(KeyTable, UnknownOrInexactCodesGiveNothing) {
  const char* const missing[] = {
      "keya",
      "KEYA",
      "KeyA ",
      " KeyA",
      "Key",
      "",
      "KeyAA",
      "Pause",
      "F13",
      "F14",
      "F15",
      "F16",
      "F17",
      "F18",
      "F19",
      "F20",
      "F21",
      "F22",
      "F23",
      "F24",
      "Lang3",
      "Lang4",
      "Lang5",
      "NumpadEqual",
      "NumpadComma",
      "IntlHash",
      "Fn",
      "FnLock",
      "MediaPlayPause",
      "MediaStop",
      "MediaTrackNext",
      "MediaTrackPrevious",
      "MediaSelect",
      "AudioVolumeUp",
      "AudioVolumeDown",
      "AudioVolumeMute",
      "BrowserBack",
      "BrowserForward",
      "BrowserHome",
      "BrowserRefresh",
      "BrowserSearch",
      "BrowserStop",
      "BrowserFavorites",
      "LaunchMail",
      "LaunchApp1",
      "LaunchApp2",
      "Power",
      "Sleep",
      "WakeUp",
      "Eject",
      "Help",
      "Select",
      "Copy",
      "Paste",
      "Cut",
      "Undo",
      "Again",
      "Find",
      "Open",
      "Props",
      "Hiragana",
      "Katakana",
      "OSLeft",
      "OSRight",
  };
  for (const char* code : missing)
    EXPECT_EQ(scan_code_for(code), std::nullopt) << code;
  // Embedded NUL: the whole text is compared, not a C string prefix.
  EXPECT_EQ(scan_code_for(std::string_view("KeyA\0", 5)), std::nullopt);
}
