#include "input/injector.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <vector>

#include "input/key_table.hpp"
#include "util/utf8.hpp"

namespace nvr::input {
namespace {

using platform::InputRecord;
using platform::KeyboardRecord;
using platform::MouseRecord;

struct ButtonRow {
  std::uint32_t press;
  std::uint32_t release;
  std::uint32_t mouse_data;
};

// Indexed by the Btn numbering.
constexpr std::array<ButtonRow, 5> BUTTONS{{
    {platform::MOUSEEVENTF_LEFTDOWN, platform::MOUSEEVENTF_LEFTUP, 0},
    {platform::MOUSEEVENTF_MIDDLEDOWN, platform::MOUSEEVENTF_MIDDLEUP, 0},
    {platform::MOUSEEVENTF_RIGHTDOWN, platform::MOUSEEVENTF_RIGHTUP, 0},
    {platform::MOUSEEVENTF_XDOWN, platform::MOUSEEVENTF_XUP, platform::XBUTTON1},
    {platform::MOUSEEVENTF_XDOWN, platform::MOUSEEVENTF_XUP, platform::XBUTTON2},
}};

// The pixel of a display span that a 0..65535 coordinate picks: 0 its first, 65535 its last.
std::uint64_t along_span(std::int32_t extent, std::uint16_t coordinate) {
  const std::int64_t span = std::max<std::int64_t>(std::int64_t{extent} - 1, 0);
  return static_cast<std::uint64_t>(span) * coordinate / 65535;
}

// Sums in 32-bit two's complement, as the record's coordinates are kept.
std::int32_t wrapping_sum(std::int32_t origin, std::uint64_t offset, std::int32_t minus) {
  const std::uint32_t sum = static_cast<std::uint32_t>(origin) +
                            static_cast<std::uint32_t>(offset) - static_cast<std::uint32_t>(minus);
  return static_cast<std::int32_t>(sum);
}

std::uint32_t clamp_wheel(std::int32_t amount) {
  return static_cast<std::uint32_t>(std::clamp(amount, -WHEEL_LIMIT, WHEEL_LIMIT));
}

KeyboardRecord key_record(ScanCode code, bool up) {
  std::uint32_t flags = platform::KEYEVENTF_SCANCODE;
  if (up) flags |= platform::KEYEVENTF_KEYUP;
  if (code.extended) flags |= platform::KEYEVENTF_EXTENDEDKEY;
  return {0, code.scan, flags};
}

}  // namespace

InputInjector::InputInjector(std::shared_ptr<platform::InputSink> sink,
                             std::shared_ptr<const rtc::SharedDisplayRect> capture_rect,
                             std::shared_ptr<rtc::RequestedDisplay> requested_display)
    : sink_(std::move(sink)),
      capture_rect_(std::move(capture_rect)),
      requested_display_(std::move(requested_display)) {}

InputInjector::~InputInjector() {
  release_held_input();
}

void InputInjector::handle(const Event& event) {
  struct Dispatch {
    InputInjector& self;
    void operator()(const Move& e) { self.move(e); }
    void operator()(const Btn& e) { self.button(e); }
    void operator()(const Wheel& e) { self.wheel(e); }
    void operator()(const Key& e) { self.key(e); }
    void operator()(const Text& e) { self.text(e); }
    void operator()(const Sas&) {}
    void operator()(const Screen& e) { self.requested_display_->store(e.i); }
  };
  std::visit(Dispatch{*this}, event);
}

void InputInjector::release_held_input() {
  const auto keys = std::exchange(held_keys_, {});
  for (const std::string& code : keys)
    if (const auto scan = scan_code_for(code)) send(key_record(*scan, true));
  for (std::size_t b = 0; b < BUTTONS.size(); ++b) {
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << b);
    if ((held_buttons_ & bit) == 0) continue;
    held_buttons_ &= static_cast<std::uint8_t>(~bit);
    send(MouseRecord{0, 0, BUTTONS[b].mouse_data, BUTTONS[b].release});
  }
}

// An absolute move over the whole virtual desktop, so the point lands on the captured display
// wherever that lies among the others.
void InputInjector::move(const Move& event) {
  const rtc::DisplayRect rect = capture_rect_->load();
  const platform::VirtualDesktop desktop = sink_->virtual_desktop();
  const std::int32_t px = wrapping_sum(rect.left, along_span(rect.width, event.x), desktop.x);
  const std::int32_t py = wrapping_sum(rect.top, along_span(rect.height, event.y), desktop.y);
  send(MouseRecord{platform::normalise_absolute(px, desktop.width),
                   platform::normalise_absolute(py, desktop.height), 0,
                   platform::MOUSEEVENTF_MOVE | platform::MOUSEEVENTF_VIRTUALDESK |
                       platform::MOUSEEVENTF_ABSOLUTE});
}

// The button acts where the pointer is. A press goes out every time; a release only for a button
// that this injector holds.
void InputInjector::button(const Btn& event) {
  if (event.b >= BUTTONS.size()) return;
  const ButtonRow& row = BUTTONS[event.b];
  const std::uint8_t bit = static_cast<std::uint8_t>(1u << event.b);
  if (event.d) {
    held_buttons_ |= bit;
    send(MouseRecord{0, 0, row.mouse_data, row.press});
  } else if ((held_buttons_ & bit) != 0) {
    held_buttons_ &= static_cast<std::uint8_t>(~bit);
    send(MouseRecord{0, 0, row.mouse_data, row.release});
  }
}

void InputInjector::wheel(const Wheel& event) {
  if (event.dy != 0) send(MouseRecord{0, 0, clamp_wheel(event.dy), platform::MOUSEEVENTF_WHEEL});
  if (event.dx != 0) send(MouseRecord{0, 0, clamp_wheel(event.dx), platform::MOUSEEVENTF_HWHEEL});
}

void InputInjector::key(const Key& event) {
  const auto scan = scan_code_for(event.code);
  if (!scan) return;
  if (event.d) {
    held_keys_.insert(event.code);
    send(key_record(*scan, false));
  } else if (const auto held = held_keys_.find(event.code); held != held_keys_.end()) {
    held_keys_.erase(held);
    send(key_record(*scan, true));
  }
}

// Typed as Unicode units, each down and up, all in one batch so that nothing interleaves.
void InputInjector::text(const Text& event) {
  std::vector<InputRecord> records;
  const auto type_unit = [&records](char16_t unit) {
    records.emplace_back(KeyboardRecord{0, unit, platform::KEYEVENTF_UNICODE});
    records.emplace_back(
        KeyboardRecord{0, unit, platform::KEYEVENTF_UNICODE | platform::KEYEVENTF_KEYUP});
  };
  // The JSON reader refuses ill-formed text already; should a bad stretch get here all the same,
  // it types as U+FFFD.
  std::string_view rest = event.s;
  for (std::size_t chars = 0; chars < MAX_TEXT_CHARS && !rest.empty(); ++chars) {
    const utf8::Decoded d = utf8::decode_front(rest);
    rest.remove_prefix(d.length);
    for (const char16_t unit : utf8::Utf16Units(d.value))
      type_unit(unit);
  }
  if (!records.empty()) sink_->send_input(records);
}

void InputInjector::send(const InputRecord& record) {
  sink_->send_input({&record, 1});
}

}  // namespace nvr::input
