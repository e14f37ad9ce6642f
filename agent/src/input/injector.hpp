// Turns the controller's events into input records for the local desktop, and remembers what it
// pressed so that nothing stays held when the session's input channel goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "input/event.hpp"
#include "platform/input_sink.hpp"
#include "rtc/session_records.hpp"

namespace nvr::input {

inline constexpr std::size_t MAX_TEXT_CHARS = 200;
inline constexpr std::int32_t WHEEL_LIMIT = 1200;

// Owned by one input reader task and used only on the thread that runs it at the time.
class InputInjector {
 public:
  InputInjector(std::shared_ptr<platform::InputSink> sink,
                std::shared_ptr<const rtc::SharedDisplayRect> capture_rect,
                std::shared_ptr<rtc::RequestedDisplay> requested_display);
  // Releases whatever is still held.
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Injects one event (a Screen event only records the requested display). Each batch of
  // records is in the sink before this returns.
  void handle(const Event& event);

  // Releases every key, then every button, that this injector pressed and has not released, each
  // in its own batch. A second call finds nothing to release.
  void release_held_input();

 private:
  void move(const Move& event);
  void button(const Btn& event);
  void wheel(const Wheel& event);
  void key(const Key& event);
  void text(const Text& event);
  void send(const platform::InputRecord& record);

  std::shared_ptr<platform::InputSink> sink_;
  std::shared_ptr<const rtc::SharedDisplayRect> capture_rect_;
  std::shared_ptr<rtc::RequestedDisplay> requested_display_;
  std::set<std::string, std::less<>> held_keys_;
  std::uint8_t held_buttons_ = 0;  // bit n: button n of the Btn numbering
};

}  // namespace nvr::input
