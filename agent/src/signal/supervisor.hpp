// The top of the agent's asynchronous work: keeps one signalling session running at a time and
// reconnects with a growing wait. It never returns.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "rtc/peer_api.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "signal/device_key.hpp"
#include "signal/session_settings.hpp"
#include "signal/signal_context.hpp"
#include "ui/ui_shared.hpp"

namespace nvr::signal {

inline constexpr std::chrono::seconds BACKOFF_INITIAL{2};
inline constexpr std::chrono::seconds BACKOFF_MAX{30};

inline constexpr std::string_view STATUS_KEY_UNAVAILABLE =
    "기기 키를 읽을 수 없어요. 프로그램을 다시 설치해 주세요.";
inline constexpr std::string_view STATUS_RECONNECTING = "서버에 다시 연결하는 중이에요...";

struct SupervisorSettings {
  std::chrono::steady_clock::duration backoff_initial = BACKOFF_INITIAL;
  std::chrono::steady_clock::duration backoff_max = BACKOFF_MAX;
  SessionSettings session;
};

// The wait after the next ended session: double the last one, at most `max`. Never reset.
std::chrono::steady_clock::duration next_backoff(std::chrono::steady_clock::duration backoff,
                                                 std::chrono::steady_clock::duration max);

// What the supervisor reaches outside the signalling code.
struct SupervisorServices {
  std::function<Result<DeviceKey>()> load_key;  // the device key of this user
  std::shared_ptr<rtc::PeerStarter> peers;
  ConsentPrompt consent;
  boost::asio::any_io_executor blocking;
};

boost::asio::awaitable<void> run_supervisor(SupervisorServices services,
                                            SupervisorSettings settings,
                                            std::shared_ptr<ui::UiShared> ui,
                                            rt::Receiver<ui::UiEvent> ui_events);

// The program's supervisor with the given media side and consent prompt: the key from the data
// folder, the blocking pool of `runtime`, the real timer values.
boost::asio::awaitable<void> run_supervisor(rt::Runtime& runtime, std::shared_ptr<ui::UiShared> ui,
                                            rt::Receiver<ui::UiEvent> ui_events,
                                            std::shared_ptr<rtc::PeerStarter> peers,
                                            ConsentPrompt consent);

}  // namespace nvr::signal
