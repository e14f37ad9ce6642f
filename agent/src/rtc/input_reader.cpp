// The input reader task: one message after the other from the "input" data channel into the
// session's injector, until the channel closes.
#include "rtc/input_reader.hpp"

#include <cstddef>
#include <utility>
#include <variant>

#include "input/event.hpp"
#include "input/injector.hpp"
#include "platform/input_sink.hpp"

namespace nvr::rtc {
namespace {

// Longer messages are skipped unread.
constexpr std::size_t MAX_DC_MESSAGE = 4096;

}  // namespace

boost::asio::awaitable<void> run_input_reader(std::shared_ptr<DataChannel> channel,
                                              std::shared_ptr<SharedDisplayRect> capture_rect,
                                              std::shared_ptr<RequestedDisplay> requested_display,
                                              std::shared_ptr<platform::InputSink> sink) {
  // Should the task be dropped mid-await, the injector's destructor still releases what it holds.
  input::InputInjector injector(std::move(sink), std::move(capture_rect),
                                std::move(requested_display));
  for (;;) {
    DataChannelEvent event = co_await channel->next_event();
    if (std::holds_alternative<DataChannelClose>(event) ||
        std::holds_alternative<DataChannelEnd>(event))
      break;
    const auto* message = std::get_if<DataChannelMessage>(&event);
    if (message == nullptr || message->bytes.size() > MAX_DC_MESSAGE) continue;
    if (auto parsed = input::parse_event(message->bytes)) injector.handle(*parsed);
  }
  injector.release_held_input();
}

}  // namespace nvr::rtc
