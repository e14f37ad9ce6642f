// The controller's input messages from arbitrary bytes: the Event reader, and the injector's
// arithmetic and text handling over whatever it accepts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "input/event.hpp"
#include "input/injector.hpp"
#include "platform/input_sink.hpp"

namespace {

class NullSink final : public nvr::platform::InputSink {
 public:
  void send_input(std::span<const nvr::platform::InputRecord>) override {}
  nvr::platform::ScreenSize primary_size() override { return {1920, 1080}; }
  nvr::platform::VirtualDesktop virtual_desktop() override { return {-1920, -300, 5760, 1440}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto event = nvr::input::parse_event(text);
  if (!event) return 0;
  nvr::input::InputInjector injector(
      std::make_shared<NullSink>(),
      std::make_shared<nvr::rtc::SharedDisplayRect>(nvr::rtc::DisplayRect{-1920, 0, 1920, 1080}),
      std::make_shared<nvr::rtc::RequestedDisplay>(0));
  injector.handle(*event);
  return 0;
}
