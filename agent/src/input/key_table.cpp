// The 111 key codes that the agent can inject. Keys that share a make code differ in the
// extended flag (the E0 prefix of set 1): ControlLeft/ControlRight, Enter/NumpadEnter, the keypad
// digits and the editing and arrow keys, and so on.
#include "input/key_table.hpp"

#include <array>

namespace nvr::input {
namespace {

constexpr KeyTableRow plain(std::string_view code, std::uint16_t scan) {
  return {code, {scan, false}};
}
constexpr KeyTableRow ext(std::string_view code, std::uint16_t scan) {
  return {code, {scan, true}};
}

constexpr std::array KEY_TABLE{
    // Letters
    plain("KeyA", 0x1E),
    plain("KeyB", 0x30),
    plain("KeyC", 0x2E),
    plain("KeyD", 0x20),
    plain("KeyE", 0x12),
    plain("KeyF", 0x21),
    plain("KeyG", 0x22),
    plain("KeyH", 0x23),
    plain("KeyI", 0x17),
    plain("KeyJ", 0x24),
    plain("KeyK", 0x25),
    plain("KeyL", 0x26),
    plain("KeyM", 0x32),
    plain("KeyN", 0x31),
    plain("KeyO", 0x18),
    plain("KeyP", 0x19),
    plain("KeyQ", 0x10),
    plain("KeyR", 0x13),
    plain("KeyS", 0x1F),
    plain("KeyT", 0x14),
    plain("KeyU", 0x16),
    plain("KeyV", 0x2F),
    plain("KeyW", 0x11),
    plain("KeyX", 0x2D),
    plain("KeyY", 0x15),
    plain("KeyZ", 0x2C),
    // Digits of the main block
    plain("Digit0", 0x0B),
    plain("Digit1", 0x02),
    plain("Digit2", 0x03),
    plain("Digit3", 0x04),
    plain("Digit4", 0x05),
    plain("Digit5", 0x06),
    plain("Digit6", 0x07),
    plain("Digit7", 0x08),
    plain("Digit8", 0x09),
    plain("Digit9", 0x0A),
    // Function keys
    plain("F1", 0x3B),
    plain("F2", 0x3C),
    plain("F3", 0x3D),
    plain("F4", 0x3E),
    plain("F5", 0x3F),
    plain("F6", 0x40),
    plain("F7", 0x41),
    plain("F8", 0x42),
    plain("F9", 0x43),
    plain("F10", 0x44),
    plain("F11", 0x57),
    plain("F12", 0x58),
    // Keypad digits
    plain("Numpad0", 0x52),
    plain("Numpad1", 0x4F),
    plain("Numpad2", 0x50),
    plain("Numpad3", 0x51),
    plain("Numpad4", 0x4B),
    plain("Numpad5", 0x4C),
    plain("Numpad6", 0x4D),
    plain("Numpad7", 0x47),
    plain("Numpad8", 0x48),
    plain("Numpad9", 0x49),
    // Other keypad keys
    plain("NumpadAdd", 0x4E),
    plain("NumpadSubtract", 0x4A),
    plain("NumpadMultiply", 0x37),
    ext("NumpadDivide", 0x35),
    plain("NumpadDecimal", 0x53),
    ext("NumpadEnter", 0x1C),
    ext("NumLock", 0x45),
    // Punctuation
    plain("Backquote", 0x29),
    plain("Minus", 0x0C),
    plain("Equal", 0x0D),
    plain("BracketLeft", 0x1A),
    plain("BracketRight", 0x1B),
    plain("Backslash", 0x2B),
    plain("Semicolon", 0x27),
    plain("Quote", 0x28),
    plain("Comma", 0x33),
    plain("Period", 0x34),
    plain("Slash", 0x35),
    plain("IntlBackslash", 0x56),
    plain("IntlRo", 0x73),
    plain("IntlYen", 0x7D),
    // Modifiers
    plain("ShiftLeft", 0x2A),
    plain("ShiftRight", 0x36),
    plain("ControlLeft", 0x1D),
    ext("ControlRight", 0x1D),
    plain("AltLeft", 0x38),
    ext("AltRight", 0x38),
    ext("MetaLeft", 0x5B),
    ext("MetaRight", 0x5C),
    plain("CapsLock", 0x3A),
    // Whitespace and editing
    plain("Escape", 0x01),
    plain("Tab", 0x0F),
    plain("Space", 0x39),
    plain("Enter", 0x1C),
    plain("Backspace", 0x0E),
    ext("Insert", 0x52),
    ext("Delete", 0x53),
    ext("Home", 0x47),
    ext("End", 0x4F),
    ext("PageUp", 0x49),
    ext("PageDown", 0x51),
    // Arrows
    ext("ArrowUp", 0x48),
    ext("ArrowDown", 0x50),
    ext("ArrowLeft", 0x4B),
    ext("ArrowRight", 0x4D),
    // Other keys
    ext("ContextMenu", 0x5D),
    ext("PrintScreen", 0x37),
    plain("ScrollLock", 0x46),
    // Input-method keys
    plain("Convert", 0x79),
    plain("NonConvert", 0x7B),
    plain("KanaMode", 0x70),
    plain("Lang1", 0x72),
    plain("Lang2", 0x71),
};
static_assert(KEY_TABLE.size() == 111);

}  // namespace

std::optional<ScanCode> scan_code_for(std::string_view code) {
  for (const KeyTableRow& row : KEY_TABLE)
    if (row.code == code) return row.scan_code;
  return std::nullopt;
}

std::span<const KeyTableRow> key_table() {
  return KEY_TABLE;
}

}  // namespace nvr::input
