// A data channel for tests: the test feeds the events that next_event yields, and every text
// sent on the channel is recorded. Sends succeed unless the test makes them fail.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/peer_api.hpp"
#include "runtime/queue.hpp"

namespace nvr::test {

class ScriptedDataChannel final : public rtc::DataChannel {
 public:
  ScriptedDataChannel();

  // Queues an event for next_event; safe from any thread.
  void push_message(std::string bytes, bool binary = false);
  void push_close();
  // Ends the event sequence once the queued events are taken: next_event then yields
  // DataChannelEnd for ever.
  void end();

  // While set, every send fails (and is still counted as an attempt).
  void fail_sends(bool fail);
  std::vector<std::string> sent() const;
  std::size_t send_attempts() const;

  boost::asio::awaitable<Result<void>> send_text(std::string text) override;
  boost::asio::awaitable<rtc::DataChannelEvent> next_event() override;

 private:
  rt::Sender<rtc::DataChannelEvent> feed_;
  rt::Receiver<rtc::DataChannelEvent> events_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::size_t attempts_ = 0;
  bool fail_sends_ = false;
};

}  // namespace nvr::test
