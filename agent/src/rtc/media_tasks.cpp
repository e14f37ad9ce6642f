// The display list announcer, the chat reader and the video sender of one live session.
#include "rtc/media_tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "json/strict_json.hpp"
#include "log/log.hpp"
#include "signal/protocol.hpp"
#include "util/utf8.hpp"

namespace nvr::rtc {

namespace {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::string screens_message(const ScreensUpdate& update) {
  signal::Json message = signal::Json::object();
  message["cur"] = update.cur;
  message["m"] = "screens";
  message["n"] = update.n;
  return message.dump();
}

std::string chat_message(std::string_view text) {
  signal::Json message = signal::Json::object();
  message["s"] = text;
  return message.dump(-1, ' ', false, signal::Json::error_handler_t::replace);
}

std::optional<std::string> parse_chat_message(std::string_view bytes) {
  if (bytes.size() > MAX_DC_MESSAGE) return std::nullopt;
  // Only "s" is built; other members are checked, at any depth (the size limit bounds it).
  static constexpr std::string_view CHAT_NAMES[] = {"s"};
  static constexpr json::Shape CHAT_SHAPE{CHAT_NAMES, false};
  const std::optional<json::Value> value =
      json::parse_strict(bytes, CHAT_SHAPE, json::NO_DEPTH_LIMIT);
  if (!value || !value->is_object()) return std::nullopt;
  static constexpr json::FieldSpec CHAT_FIELDS[] = {{"s"}};
  const auto fields = json::read_record(*value, CHAT_FIELDS);
  if (!fields || !(*fields)[0]->is_string()) return std::nullopt;
  return std::string(utf8::first_scalar_values((*fields)[0]->string, MAX_CHAT_CHARS));
}

asio::awaitable<void> announce_screens(rt::Receiver<ScreensUpdate> updates,
                                       std::shared_ptr<std::atomic<bool>> stopped,
                                       std::shared_ptr<DataChannel> input,
                                       std::chrono::steady_clock::duration retry_delay) {
  while (auto update = co_await updates.recv()) {
    const std::string text = screens_message(*update);
    for (int attempt = 1;; ++attempt) {
      if (stopped->load()) break;
      if ((co_await input->send_text(text)).ok()) break;
      co_await sleep_for(retry_delay);
      if (attempt >= SCREENS_SEND_ATTEMPTS) break;
    }
  }
}

asio::awaitable<void> run_chat_reader(std::shared_ptr<DataChannel> chat,
                                      rt::Sender<PeerEvent> peer_events) {
  for (;;) {
    DataChannelEvent event = co_await chat->next_event();
    const auto* message = std::get_if<DataChannelMessage>(&event);
    if (!message) co_return;  // the close event or the end of the events
    if (auto text = parse_chat_message(message->bytes))
      peer_events.push(ChatReceived{std::move(*text)});
  }
}

asio::awaitable<void> run_video_sender(VideoSenderContext context, CaptureLauncher launch) {
  while (!context.connected->load()) {
    if (context.stopped->load()) co_return;
    co_await sleep_for(CONNECT_POLL_INTERVAL);
  }

  auto payload_types = context.sender->send_payload_types();
  if (!payload_types) {
    log::warn(log::RTC, "no negotiated codec",
              {log::display("error", payload_types.error().message())});
    co_return;
  }
  if (payload_types->empty()) co_return;
  const std::uint8_t payload_type = payload_types->front();

  const std::vector<std::uint32_t> ssrcs = context.track->ssrcs();
  if (ssrcs.empty()) co_return;
  const std::uint32_t ssrc = ssrcs.front();

  auto [frames_tx, frames] = rt::bounded_queue<EncodedFrame>(FRAME_QUEUE_DEPTH);
  try {
    std::thread(std::move(launch), std::move(frames_tx), std::move(context.stopped),
                std::move(context.capture_rect), std::move(context.requested_display),
                std::move(context.screen_updates), std::move(context.keyframe_request))
        .detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }

  while (auto frame = co_await frames.recv()) {
    VideoSample sample{std::move(frame->bytes), std::chrono::steady_clock::now(), FRAME_INTERVAL};
    if (!(co_await context.track->write_sample(std::move(sample), ssrc, payload_type)).ok())
      co_return;
  }
}

}  // namespace nvr::rtc
