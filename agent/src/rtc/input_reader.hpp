// The task that reads the controller's input events from the "input" data channel and injects
// them into the local desktop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "rtc/peer_api.hpp"
#include "rtc/session_records.hpp"

namespace nvr::platform {
class InputSink;
}

namespace nvr::rtc {

// Ends when the channel reports its close event or the end of its events; everything the task
// still holds pressed is released then.
boost::asio::awaitable<void> run_input_reader(std::shared_ptr<DataChannel> channel,
                                              std::shared_ptr<SharedDisplayRect> capture_rect,
                                              std::shared_ptr<RequestedDisplay> requested_display,
                                              std::shared_ptr<platform::InputSink> sink);

}  // namespace nvr::rtc
