// The top of the agent's asynchronous work: keeps one signalling session running at a time and
// reconnects with a growing wait. It never returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "ui/ui_shared.hpp"

namespace nvr::signal {

boost::asio::awaitable<void> run_supervisor(rt::Runtime& runtime, std::shared_ptr<ui::UiShared> ui,
                                            rt::Receiver<ui::UiEvent> ui_events);

}  // namespace nvr::signal
