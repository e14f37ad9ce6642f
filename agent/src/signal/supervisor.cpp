// The supervisor: the device key, the first password, and one signalling session after another
// with the back-off between them. The password and the window's request queue outlive sessions.
#include "signal/supervisor.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "log/log.hpp"
#include "platform/files.hpp"
#include "signal/session.hpp"
#include "ui/password.hpp"

namespace nvr::signal {

namespace asio = boost::asio;

namespace {

// Parks the calling coroutine for the rest of the process; the UI thread ends the process.
asio::awaitable<void> wait_forever() {
  // The latest time point the steady clock can express, so the timer does not expire on its own.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  // A wait that ends with an error only leaves its code in `ignored`, and the loop waits again.
  // Returning would let run_supervisor go on to `*key`, which holds an error instead of a key.
  for (;;) {
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  // An error cuts the pause short instead of throwing, so the reconnect loop simply goes on.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

std::chrono::steady_clock::duration next_backoff(std::chrono::steady_clock::duration backoff,
                                                 std::chrono::steady_clock::duration max) {
  // With the default settings the waits are 2, 4, 8 and 16 seconds, then 30, because 32 is over
  // the limit.
  return std::min(backoff * 2, max);
}

asio::awaitable<void> run_supervisor(SupervisorServices services, SupervisorSettings settings,
                                     std::shared_ptr<ui::UiShared> ui,
                                     rt::Receiver<ui::UiEvent> ui_events) {
  // Loaded once, before the loop: every session gets the same key, and a failed load is not
  // retried.
  auto key = services.load_key();
  if (!key) {
    log::warn(log::SIGNAL, "device key unavailable", {log::error_field(key.error())});
    ui->set_status(STATUS_KEY_UNAVAILABLE);
    { auto discarded = std::move(ui_events); }  // the window's requests go nowhere from now on
    co_await wait_forever();
  }
  std::string password = ui::generate_password();
  ui->set_password(password);

  const SessionServices session_services{services.peers, services.consent, services.blocking};
  auto backoff = settings.backoff_initial;
  for (;;) {
    // Whatever error ends a session is handled the same way: logged, waited out, then followed by
    // a new session.
    Error ended =
        co_await run_session(ui, *key, password, ui_events, session_services, settings.session);
    log::warn(log::SIGNAL, "signaling ended", {log::display("error", ended.message())});
    // Cleared before the wait, so the shared state does not say live during the back-off.
    ui->set_live(false);
    ui->set_status(STATUS_RECONNECTING);
    co_await sleep_for(backoff);
    // Doubled after the sleep, so the first reconnect waits backoff_initial itself.
    backoff = next_backoff(backoff, settings.backoff_max);
  }
}

asio::awaitable<void> run_supervisor(rt::Runtime& runtime, std::shared_ptr<ui::UiShared> ui,
                                     rt::Receiver<ui::UiEvent> ui_events,
                                     std::shared_ptr<rtc::PeerStarter> peers,
                                     ConsentPrompt consent) {
  // The awaitable's body starts only when it is awaited, so `runtime` must still exist then. The
  // lambda looks up the data folder when load_key is called.
  SupervisorServices services{[] { return load_device_key(platform::data_dir()); },
                              std::move(peers), std::move(consent),
                              runtime.blocking().get_executor()};
  co_await run_supervisor(std::move(services), SupervisorSettings{}, std::move(ui),
                          std::move(ui_events));
}

}  // namespace nvr::signal
