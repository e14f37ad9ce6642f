// The supervisor: loads the device identity and makes the first password. Signalling sessions and
// reconnection come on top of this.
#include "signal/supervisor.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "log/log.hpp"
#include "platform/files.hpp"
#include "signal/device_key.hpp"
#include "ui/password.hpp"

namespace nvr::signal {

namespace {

namespace asio = boost::asio;

constexpr std::string_view STATUS_KEY_UNAVAILABLE =
    "기기 키를 읽을 수 없어요. 프로그램을 다시 설치해 주세요.";

// Parks the calling coroutine for the rest of the process; the UI thread ends the process.
asio::awaitable<void> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  for (;;) {
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

asio::awaitable<void> run_supervisor(rt::Runtime& runtime, std::shared_ptr<ui::UiShared> ui,
                                     rt::Receiver<ui::UiEvent> ui_events) {
  (void)runtime;
  (void)ui_events;  // kept open, so the window's requests wait for a signalling session
  auto key = load_device_key(platform::data_dir());
  if (!key) {
    log::warn(log::SIGNAL, "device key unavailable", {log::error_field(key.error())});
    ui->set_status(STATUS_KEY_UNAVAILABLE);
    co_await wait_forever();
  }
  const std::string password = ui::generate_password();
  ui->set_password(password);
  co_await wait_forever();
}

}  // namespace nvr::signal
