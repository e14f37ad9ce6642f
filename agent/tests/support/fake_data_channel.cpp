#include "support/fake_data_channel.hpp"

#include <optional>
#include <utility>

namespace nvr::test {

ScriptedDataChannel::ScriptedDataChannel() {
  auto [tx, rx] = rt::unbounded_queue<rtc::DataChannelEvent>();
  feed_ = std::move(tx);
  events_ = std::move(rx);
}

void ScriptedDataChannel::push_message(std::string bytes, bool binary) {
  feed_.push(rtc::DataChannelMessage{std::move(bytes), binary});
}

void ScriptedDataChannel::push_close() {
  feed_.push(rtc::DataChannelClose{});
}

void ScriptedDataChannel::end() {
  feed_ = rt::Sender<rtc::DataChannelEvent>();
}

void ScriptedDataChannel::fail_sends(bool fail) {
  std::lock_guard lock(mutex_);
  fail_sends_ = fail;
}

std::vector<std::string> ScriptedDataChannel::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::size_t ScriptedDataChannel::send_attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

boost::asio::awaitable<Result<void>> ScriptedDataChannel::send_text(std::string text) {
  std::lock_guard lock(mutex_);
  ++attempts_;
  if (fail_sends_) co_return Error("data channel is not open");
  sent_.push_back(std::move(text));
  co_return ok();
}

boost::asio::awaitable<rtc::DataChannelEvent> ScriptedDataChannel::next_event() {
  std::optional<rtc::DataChannelEvent> event = co_await events_.recv();
  if (!event) co_return rtc::DataChannelEnd{};
  co_return std::move(*event);
}

}  // namespace nvr::test
