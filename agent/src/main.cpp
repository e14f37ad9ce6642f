// The agent's process start-up, in a fixed order: thread support for the X client library, the
// data folder, logging, the shared UI state, the UI thread, the run time, and the supervisor on
// the main thread. The process ends only when the UI thread ends it.
#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/input_sink.hpp"
#include "platform/process.hpp"
#include "rtc/desktop_media.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "signal/supervisor.hpp"
#include "ui/consent.hpp"
#include "ui/ui_shared.hpp"
#include "ui/window.hpp"

namespace {

std::optional<nvr::rt::Runtime> build_runtime() {
  try {
    return std::optional<nvr::rt::Runtime>(std::in_place);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int main() {
  using namespace nvr;
  platform::prepare_threads();

  const auto data_dir = platform::data_dir();
  // Without the folder, or in one of another user, the log stays off; the device key says why.
  (void)platform::create_private_dirs(data_dir);
  log::init_logging(data_dir);

  auto [ui_tx, ui_rx] = rt::unbounded_queue<ui::UiEvent>();
  auto ui = std::make_shared<ui::UiShared>(std::move(ui_tx), std::string(ui::STATUS_CONNECTING));
  ui::publish_ui_shared(ui);
  std::thread(ui::ui_thread_main).detach();

  auto runtime = build_runtime();
  if (!runtime) {
    std::fputs("runtime\n", stderr);
    std::abort();
  }
  // One input sink for the desktop, shared by every session.
  auto input_sink = platform::open_input_sink();
  auto peers = rtc::make_desktop_peer_starter(
      *runtime, input_sink ? std::move(*input_sink) : std::shared_ptr<platform::InputSink>());
  boost::asio::co_spawn(runtime->main(),
                        signal::run_supervisor(*runtime, std::move(ui), std::move(ui_rx),
                                               std::move(peers), ui::show_consent_prompt),
                        [](std::exception_ptr error) {
                          if (error) std::rethrow_exception(error);
                        });
  runtime->main().run();
  return 0;
}
