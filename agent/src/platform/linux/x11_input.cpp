// The input sink on Linux: XTest events on the agent's X display, translated from the records
// of the Windows input call that the logic builds.
//
// - Absolute moves are normalised over the virtual desktop, which on X is the root window; they
//   are mapped back to root pixels exactly.
// - Buttons 0..4 (left, middle, right, X1, X2) are X buttons 1, 2, 3, 8, 9; the vertical wheel
//   is buttons 4 (forward) and 5, the horizontal one 6 (left) and 7 (right), one click per
//   WHEEL_DELTA with the remainder kept per axis for the next record.
// - Set-1 scan codes, plain and E0-extended, become evdev key codes; X key codes are evdev + 8.
// - Unicode units (surrogate pairs joined) are typed through spare key codes that are mapped to
//   the character's key symbol for the moment. Spare codes are those the keyboard layout leaves
//   without symbols, looked up again whenever one is claimed, so a layout loaded later frees and
//   takes codes as it likes and the sink never overwrites a key of its own.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/input_sink.hpp"
#include "platform/linux/x11_connection.hpp"
#include "util/utf8.hpp"

namespace nvr::platform {
namespace {

struct ScanRow {
  std::uint16_t scan;
  bool extended;
  unsigned evdev;
};

// Set 1 to evdev for every scan code the key table can produce. NumLock comes with the extended
// flag from the table, as Windows expects it, but is the plain key here.
constexpr ScanRow SCAN_TO_EVDEV[] = {
    {0x01, false, KEY_ESC},        {0x02, false, KEY_1},
    {0x03, false, KEY_2},          {0x04, false, KEY_3},
    {0x05, false, KEY_4},          {0x06, false, KEY_5},
    {0x07, false, KEY_6},          {0x08, false, KEY_7},
    {0x09, false, KEY_8},          {0x0A, false, KEY_9},
    {0x0B, false, KEY_0},          {0x0C, false, KEY_MINUS},
    {0x0D, false, KEY_EQUAL},      {0x0E, false, KEY_BACKSPACE},
    {0x0F, false, KEY_TAB},        {0x10, false, KEY_Q},
    {0x11, false, KEY_W},          {0x12, false, KEY_E},
    {0x13, false, KEY_R},          {0x14, false, KEY_T},
    {0x15, false, KEY_Y},          {0x16, false, KEY_U},
    {0x17, false, KEY_I},          {0x18, false, KEY_O},
    {0x19, false, KEY_P},          {0x1A, false, KEY_LEFTBRACE},
    {0x1B, false, KEY_RIGHTBRACE}, {0x1C, false, KEY_ENTER},
    {0x1C, true, KEY_KPENTER},     {0x1D, false, KEY_LEFTCTRL},
    {0x1D, true, KEY_RIGHTCTRL},   {0x1E, false, KEY_A},
    {0x1F, false, KEY_S},          {0x20, false, KEY_D},
    {0x21, false, KEY_F},          {0x22, false, KEY_G},
    {0x23, false, KEY_H},          {0x24, false, KEY_J},
    {0x25, false, KEY_K},          {0x26, false, KEY_L},
    {0x27, false, KEY_SEMICOLON},  {0x28, false, KEY_APOSTROPHE},
    {0x29, false, KEY_GRAVE},      {0x2A, false, KEY_LEFTSHIFT},
    {0x2B, false, KEY_BACKSLASH},  {0x2C, false, KEY_Z},
    {0x2D, false, KEY_X},          {0x2E, false, KEY_C},
    {0x2F, false, KEY_V},          {0x30, false, KEY_B},
    {0x31, false, KEY_N},          {0x32, false, KEY_M},
    {0x33, false, KEY_COMMA},      {0x34, false, KEY_DOT},
    {0x35, false, KEY_SLASH},      {0x35, true, KEY_KPSLASH},
    {0x36, false, KEY_RIGHTSHIFT}, {0x37, false, KEY_KPASTERISK},
    {0x37, true, KEY_SYSRQ},       {0x38, false, KEY_LEFTALT},
    {0x38, true, KEY_RIGHTALT},    {0x39, false, KEY_SPACE},
    {0x3A, false, KEY_CAPSLOCK},   {0x3B, false, KEY_F1},
    {0x3C, false, KEY_F2},         {0x3D, false, KEY_F3},
    {0x3E, false, KEY_F4},         {0x3F, false, KEY_F5},
    {0x40, false, KEY_F6},         {0x41, false, KEY_F7},
    {0x42, false, KEY_F8},         {0x43, false, KEY_F9},
    {0x44, false, KEY_F10},        {0x45, false, KEY_NUMLOCK},
    {0x45, true, KEY_NUMLOCK},     {0x46, false, KEY_SCROLLLOCK},
    {0x47, false, KEY_KP7},        {0x47, true, KEY_HOME},
    {0x48, false, KEY_KP8},        {0x48, true, KEY_UP},
    {0x49, false, KEY_KP9},        {0x49, true, KEY_PAGEUP},
    {0x4A, false, KEY_KPMINUS},    {0x4B, false, KEY_KP4},
    {0x4B, true, KEY_LEFT},        {0x4C, false, KEY_KP5},
    {0x4D, false, KEY_KP6},        {0x4D, true, KEY_RIGHT},
    {0x4E, false, KEY_KPPLUS},     {0x4F, false, KEY_KP1},
    {0x4F, true, KEY_END},         {0x50, false, KEY_KP2},
    {0x50, true, KEY_DOWN},        {0x51, false, KEY_KP3},
    {0x51, true, KEY_PAGEDOWN},    {0x52, false, KEY_KP0},
    {0x52, true, KEY_INSERT},      {0x53, false, KEY_KPDOT},
    {0x53, true, KEY_DELETE},      {0x56, false, KEY_102ND},
    {0x57, false, KEY_F11},        {0x58, false, KEY_F12},
    {0x5B, true, KEY_LEFTMETA},    {0x5C, true, KEY_RIGHTMETA},
    {0x5D, true, KEY_COMPOSE},     {0x70, false, KEY_KATAKANAHIRAGANA},
    {0x71, false, KEY_HANJA},      {0x72, false, KEY_HANGEUL},
    {0x73, false, KEY_RO},         {0x79, false, KEY_HENKAN},
    {0x7B, false, KEY_MUHENKAN},   {0x7D, false, KEY_YEN},
};

// X key codes are the kernel's evdev codes moved up by 8.
constexpr unsigned EVDEV_TO_X_KEYCODE = 8;

std::optional<unsigned> evdev_code_for(std::uint16_t scan, bool extended) {
  for (const ScanRow& row : SCAN_TO_EVDEV)
    if (row.scan == scan && row.extended == extended) return row.evdev;
  return std::nullopt;
}

// The key symbol that stands for one Unicode character. Control characters that have keys of
// their own are typed as those keys, as applications expect Return rather than U+000A.
KeySym keysym_for(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  // Latin-1 characters are their own key symbols; every other one has the Unicode form.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

// X buttons of the Btn numbering's buttons and of the wheels.
constexpr unsigned X_BUTTON_LEFT = 1;
constexpr unsigned X_BUTTON_MIDDLE = 2;
constexpr unsigned X_BUTTON_RIGHT = 3;
constexpr unsigned X_BUTTON_WHEEL_UP = 4;
constexpr unsigned X_BUTTON_WHEEL_DOWN = 5;
constexpr unsigned X_BUTTON_WHEEL_LEFT = 6;
constexpr unsigned X_BUTTON_WHEEL_RIGHT = 7;
constexpr unsigned X_BUTTON_BACK = 8;
constexpr unsigned X_BUTTON_FORWARD = 9;

// How long a spare key code keeps the character last typed on it before it may be mapped to
// another one. An application reads the symbol of a key event from the server's keyboard map
// when it gets round to the event, not when the event was sent; remapping the code before then
// makes it read the new character. Codes are reused oldest first, so this holds up typing only
// when one text has more distinct characters than there are spare codes.
constexpr std::chrono::milliseconds SPARE_REUSE_DELAY{100};

class X11InputSink final : public InputSink {
 public:
  explicit X11InputSink(XDisplayPtr display)
      : display_(std::move(display)), root_(DefaultRootWindow(display_.get())) {
    Display* d = display_.get();
    int event_base = 0;
    int error_base = 0;
    has_randr_ = XRRQueryExtension(d, &event_base, &error_base) != 0;
    // Synthesised input must reach the desktop even while another client grabs the server.
    XTestGrabControl(d, True);
    XDisplayKeycodes(d, &min_keycode_, &max_keycode_);
    find_spare_keycodes();
  }

  ~X11InputSink() override {
    std::lock_guard lock(mutex_);
    XGrabServer(display_.get());
    for (const Spare& spare : spares_)
      if (spare.keysym != NoSymbol && holds(spare.keycode, spare.keysym))
        map_keycode(spare.keycode, NoSymbol);
    XUngrabServer(display_.get());
    XSync(display_.get(), False);
  }

  void send_input(std::span<const InputRecord> records) override {
    std::lock_guard lock(mutex_);
    for (const InputRecord& record : records) {
      if (const auto* mouse = std::get_if<MouseRecord>(&record))
        inject_mouse(*mouse);
      else
        inject_keyboard(std::get<KeyboardRecord>(record));
    }
    XSync(display_.get(), False);
    discard_events();
  }

  ScreenSize primary_size() override {
    std::lock_guard lock(mutex_);
    const auto primary = primary_monitor();
    if (primary) return {primary->width, primary->height};
    const VirtualDesktop root = root_geometry();
    return {root.width, root.height};
  }

  VirtualDesktop virtual_desktop() override {
    std::lock_guard lock(mutex_);
    return root_geometry();
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Spare {
    KeyCode keycode;
    KeySym keysym = NoSymbol;        // what this sink mapped it to; NoSymbol while it holds nothing
    Clock::time_point last_typed{};  // the last key event on it; the epoch when never used
  };

  // Asked afresh, as the root window grows and shrinks with RandR changes.
  VirtualDesktop root_geometry() {
    Window root_return = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    if (!XGetGeometry(display_.get(), root_, &root_return, &x, &y, &width, &height, &border,
                      &depth))
      return {};
    return {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  }

  std::optional<VirtualDesktop> primary_monitor() {
    if (!has_randr_) return std::nullopt;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_.get(), root_, True, &count);
    if (monitors == nullptr) return std::nullopt;
    std::optional<VirtualDesktop> primary;
    for (int i = 0; i < count; ++i)
      if (monitors[i].primary)
        primary =
            VirtualDesktop{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
    XRRFreeMonitors(monitors);
    return primary;
  }

  void inject_mouse(const MouseRecord& record) {
    Display* display = display_.get();
    const std::uint32_t flags = record.dwFlags;
    if (flags & MOUSEEVENTF_MOVE) {
      if (flags & MOUSEEVENTF_ABSOLUTE) {
        // Without the virtual-desktop flag an absolute move spans the primary display only.
        VirtualDesktop area = root_geometry();
        if (!(flags & MOUSEEVENTF_VIRTUALDESK))
          if (const auto primary = primary_monitor()) area = *primary;
        XTestFakeMotionEvent(display, DefaultScreen(display),
                             area.x + denormalise_absolute(record.dx, area.width),
                             area.y + denormalise_absolute(record.dy, area.height), CurrentTime);
      } else {
        XTestFakeRelativeMotionEvent(display, record.dx, record.dy, CurrentTime);
      }
    }
    const auto button = [display, flags](std::uint32_t down, std::uint32_t up, unsigned x_button) {
      if (flags & down) XTestFakeButtonEvent(display, x_button, True, CurrentTime);
      if (flags & up) XTestFakeButtonEvent(display, x_button, False, CurrentTime);
    };
    button(MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, X_BUTTON_LEFT);
    button(MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, X_BUTTON_RIGHT);
    button(MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP, X_BUTTON_MIDDLE);
    if (record.mouseData & XBUTTON1) button(MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, X_BUTTON_BACK);
    if (record.mouseData & XBUTTON2) button(MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, X_BUTTON_FORWARD);
    const auto amount = static_cast<std::int32_t>(record.mouseData);
    if (flags & MOUSEEVENTF_WHEEL)
      turn_wheel(vertical_remainder_, amount, X_BUTTON_WHEEL_UP, X_BUTTON_WHEEL_DOWN);
    if (flags & MOUSEEVENTF_HWHEEL)
      turn_wheel(horizontal_remainder_, amount, X_BUTTON_WHEEL_RIGHT, X_BUTTON_WHEEL_LEFT);
  }

  // X wheels move in whole clicks; what is left of a partial turn waits for the next one.
  void turn_wheel(std::int64_t& remainder, std::int32_t amount, unsigned positive,
                  unsigned negative) {
    remainder += amount;
    while (remainder >= WHEEL_DELTA) {
      click(positive);
      remainder -= WHEEL_DELTA;
    }
    while (remainder <= -WHEEL_DELTA) {
      click(negative);
      remainder += WHEEL_DELTA;
    }
  }

  void click(unsigned x_button) {
    XTestFakeButtonEvent(display_.get(), x_button, True, CurrentTime);
    XTestFakeButtonEvent(display_.get(), x_button, False, CurrentTime);
  }

  void inject_keyboard(const KeyboardRecord& record) {
    const bool up = (record.dwFlags & KEYEVENTF_KEYUP) != 0;
    if (record.dwFlags & KEYEVENTF_UNICODE) {
      // A character is typed whole when its down record arrives; the up records that follow
      // have nothing left to do.
      if (!up) type_unit(record.wScan);
      return;
    }
    const auto evdev = evdev_code_for(record.wScan, (record.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0);
    if (!evdev) return;
    const unsigned keycode = *evdev + EVDEV_TO_X_KEYCODE;
    if (keycode < static_cast<unsigned>(min_keycode_) ||
        keycode > static_cast<unsigned>(max_keycode_))
      return;
    XTestFakeKeyEvent(display_.get(), keycode, up ? False : True, CurrentTime);
  }

  void type_unit(char16_t unit) {
    if (utf8::is_high_surrogate(unit)) {
      pending_high_surrogate_ = unit;
      return;
    }
    char32_t c = unit;
    if (utf8::is_low_surrogate(unit)) {
      if (!pending_high_surrogate_) return;  // a low half without its high half
      c = utf8::from_surrogates(*pending_high_surrogate_, unit);
    }
    pending_high_surrogate_.reset();
    type_character(c);
  }

  // Maps a spare key code to the character's key symbol and presses it. The mapping stays until
  // the key code is needed for another character or the sink closes: a client may fetch the new
  // keyboard map only when it gets round to the key event, and it must still find the symbol.
  void type_character(char32_t c) {
    const KeySym keysym = keysym_for(c);
    auto spare = std::find_if(spares_.begin(), spares_.end(),
                              [keysym](const Spare& s) { return s.keysym == keysym; });
    if (spare == spares_.end() || !holds(spare->keycode, keysym)) {
      spare = map_spare(keysym);
      if (spare == spares_.end()) return;
    }
    XTestFakeKeyEvent(display_.get(), spare->keycode, True, CurrentTime);
    XTestFakeKeyEvent(display_.get(), spare->keycode, False, CurrentTime);
    spare->last_typed = Clock::now();
  }

  // Maps the spare code used longest ago to `keysym`, once the character last typed on it can no
  // longer be misread; the end of spares_ when the layout leaves no code free.
  std::vector<Spare>::iterator map_spare(KeySym keysym) {
    Display* display = display_.get();
    // A layout loaded meanwhile may have taken codes that were spare, or freed others; after a
    // code was found taken at the last moment the pool is looked up again, a bounded number
    // of times.
    for (int attempt = 0; attempt < 3; ++attempt) {
      find_spare_keycodes();
      if (spares_.empty()) return spares_.end();
      auto oldest = std::min_element(
          spares_.begin(), spares_.end(),
          [](const Spare& a, const Spare& b) { return a.last_typed < b.last_typed; });
      const auto free_at = oldest->last_typed + SPARE_REUSE_DELAY;
      if (Clock::now() < free_at) {
        XSync(display, False);
        std::this_thread::sleep_until(free_at);
      }
      // Checked and changed under a grab, so a layout cannot give the code symbols in between.
      XGrabServer(display);
      const bool still_ours = holds(oldest->keycode, oldest->keysym);
      if (still_ours) map_keycode(oldest->keycode, keysym);
      XUngrabServer(display);
      if (!still_ours) continue;
      oldest->keysym = keysym;
      // Every client has been told of the new map before the key event reaches it.
      XSync(display, False);
      return oldest;
    }
    return spares_.end();
  }

  // Whether the server maps `keycode` to `keysym` and nothing else, or to nothing at all when
  // `keysym` is NoSymbol.
  bool holds(KeyCode keycode, KeySym keysym) {
    int per_keycode = 0;
    KeySym* syms = XGetKeyboardMapping(display_.get(), keycode, 1, &per_keycode);
    if (syms == nullptr) return false;
    const bool only = row_holds_only(syms, per_keycode, keysym);
    XFree(syms);
    return only;
  }

  static bool row_holds_only(const KeySym* syms, int count, KeySym keysym) {
    return std::all_of(syms, syms + count,
                       [keysym](KeySym s) { return s == NoSymbol || s == keysym; });
  }

  // Both levels carry the symbol, so a held Shift does not change what is typed.
  void map_keycode(KeyCode keycode, KeySym keysym) {
    KeySym both[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_.get(), keycode, 2, both, 1);
  }

  // The pool, from the keyboard map as it is now: codes with no symbol at all, and codes that
  // still hold exactly what this sink mapped them to. A code a layout has given symbols of its
  // own leaves the pool; one it has emptied joins it again, remembering when it was last typed.
  void find_spare_keycodes() {
    const int count = max_keycode_ - min_keycode_ + 1;
    int per_keycode = 0;
    KeySym* map = XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(min_keycode_), count,
                                      &per_keycode);
    if (map == nullptr) return;
    std::vector<Spare> pool;
    for (int i = 0; i < count; ++i) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(i) * per_keycode;
      const auto keycode = static_cast<KeyCode>(min_keycode_ + i);
      const auto known = std::find_if(spares_.begin(), spares_.end(),
                                      [keycode](const Spare& s) { return s.keycode == keycode; });
      Spare spare{keycode};
      if (known != spares_.end()) spare.last_typed = known->last_typed;
      if (row_holds_only(syms, per_keycode, NoSymbol)) {
        pool.push_back(spare);
      } else if (known != spares_.end() && known->keysym != NoSymbol &&
                 row_holds_only(syms, per_keycode, known->keysym)) {
        spare.keysym = known->keysym;
        pool.push_back(spare);
      }
    }
    XFree(map);
    spares_ = std::move(pool);
  }

  // Nothing is selected, but every client gets MappingNotify; do not let them pile up.
  void discard_events() {
    XEvent event;
    while (XPending(display_.get()) > 0)
      XNextEvent(display_.get(), &event);
  }

  std::mutex mutex_;
  XDisplayPtr display_;
  Window root_;
  bool has_randr_ = false;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  std::vector<Spare> spares_;  // ordered by key code
  std::optional<char16_t> pending_high_surrogate_;
  std::int64_t vertical_remainder_ = 0;
  std::int64_t horizontal_remainder_ = 0;
};

}  // namespace

Result<std::shared_ptr<InputSink>> open_input_sink(const std::optional<std::string>& display_name) {
  auto display = connect_x_display(display_name.value_or(""));
  if (!display) return std::move(display).error();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor)) {
    return Error("the X display has no XTest extension");
  }
  return std::shared_ptr<InputSink>(std::make_shared<X11InputSink>(std::move(display).value()));
}

}  // namespace nvr::platform
