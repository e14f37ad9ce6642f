// The seam through which synthesised mouse and keyboard input reaches the desktop.
//
// The logic describes input as the records of the Windows input call, because that is the form
// in which the controller's events are defined: mouse records {dx, dy, mouseData, dwFlags} and
// keyboard records {wVk, wScan, dwFlags} with the documented flag values below. One call of
// `send_input` is one batch, injected in order. The platform implementation translates the
// records into its own input events (on Linux, XTest events on the agent's X display).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "util/error.hpp"

namespace nvr::platform {

// Mouse record flags (dwFlags).
inline constexpr std::uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr std::uint32_t MOUSEEVENTF_XDOWN = 0x0080;
inline constexpr std::uint32_t MOUSEEVENTF_XUP = 0x0100;
inline constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr std::uint32_t MOUSEEVENTF_HWHEEL = 0x1000;
inline constexpr std::uint32_t MOUSEEVENTF_VIRTUALDESK = 0x4000;
inline constexpr std::uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;

// mouseData of the X button records.
inline constexpr std::uint32_t XBUTTON1 = 1;
inline constexpr std::uint32_t XBUTTON2 = 2;

// One detent of a wheel, in mouseData units.
inline constexpr std::int32_t WHEEL_DELTA = 120;

// Keyboard record flags (dwFlags).
inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x1;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x2;
inline constexpr std::uint32_t KEYEVENTF_UNICODE = 0x4;
inline constexpr std::uint32_t KEYEVENTF_SCANCODE = 0x8;

// Absolute coordinates span the whole virtual desktop: 0 is its first pixel and 65535 its last.
inline constexpr std::int64_t ABSOLUTE_SPAN = 65535;

struct MouseRecord {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  // Signed wheel amounts travel here as their two's complement bits.
  std::uint32_t mouseData = 0;
  std::uint32_t dwFlags = 0;
  bool operator==(const MouseRecord&) const = default;
};

struct KeyboardRecord {
  std::uint16_t wVk = 0;  // always 0: keys go by scan code or as Unicode units
  // A set-1 make code without the E0 prefix, or a UTF-16 code unit with KEYEVENTF_UNICODE.
  std::uint16_t wScan = 0;
  std::uint32_t dwFlags = 0;
  bool operator==(const KeyboardRecord&) const = default;
};

using InputRecord = std::variant<MouseRecord, KeyboardRecord>;

struct ScreenSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenSize&) const = default;
};

// The rectangle that holds every display, in desktop coordinates.
struct VirtualDesktop {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const VirtualDesktop&) const = default;
};

// The divisor of the absolute normalisation along an axis of `extent` pixels: the last pixel
// maps to 65535. Tiny desktops divide by 1 rather than by 0 or a negative number.
inline std::int64_t absolute_divisor(std::int32_t extent) {
  return extent < 3 ? 1 : std::int64_t{extent} - 1;
}

// A pixel offset from the virtual desktop's origin in the normalised form of an absolute move,
// truncated toward zero; the record keeps the low 32 bits.
inline std::int32_t normalise_absolute(std::int32_t offset, std::int32_t extent) {
  const std::int64_t scaled = std::int64_t{offset} * ABSOLUTE_SPAN / absolute_divisor(extent);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(scaled & 0xFFFFFFFF));
}

// The inverse of normalise_absolute: the pixel offset that a normalised coordinate came from,
// kept inside the desktop. Exact for every offset of a desktop narrower than 65536 pixels: the
// truncated quotient n of offset*65535/d satisfies offset in [n*d/65535, (n+1)*d/65535), an
// interval shorter than one pixel, so its ceiling is the offset.
inline std::int32_t denormalise_absolute(std::int32_t normalised, std::int32_t extent) {
  const std::int64_t product = std::int64_t{normalised} * absolute_divisor(extent);
  if (product <= 0) return 0;
  std::int64_t offset = (product + ABSOLUTE_SPAN - 1) / ABSOLUTE_SPAN;
  if (extent > 0 && offset > extent - 1) offset = extent - 1;
  return static_cast<std::int32_t>(offset);
}

// Receives synthesised input for the local desktop.
//
// Called from the input reader task on a worker thread of the run time; an implementation may be
// shared by several sessions and is safe to call from several threads. Failures are not reported:
// input that cannot be injected is lost, as the controller cannot be told anyway.
class InputSink {
 public:
  virtual ~InputSink() = default;

  // Injects one batch of records, in order, before it returns.
  virtual void send_input(std::span<const InputRecord> records) = 0;

  // The primary display's size in pixels.
  virtual ScreenSize primary_size() = 0;

  // The virtual desktop, read afresh on every call (displays come and go).
  virtual VirtualDesktop virtual_desktop() = 0;
};

// Opens the platform's input sink on the named display, or on the default one (on Linux the X
// display that DISPLAY names). Fails when there is no display or it cannot synthesise input.
Result<std::shared_ptr<InputSink>> open_input_sink(
    const std::optional<std::string>& display_name = std::nullopt);

}  // namespace nvr::platform
