// The set-up of one session's peer connection, in the order the controller relies on: track and
// channels first, then the offer, the fingerprint MAC, the offer relay, the shared records and
// the media tasks. Also close_peer and send_chat.
#include "rtc/peer_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>
#include <utility>

#include "platform/random.hpp"
#include "rtc/peer_handler.hpp"
#include "rtc/sdp_fingerprint.hpp"
#include "runtime/runtime.hpp"
#include "signal/session_mac.hpp"

namespace nvr::rtc {

std::uint32_t random_ssrc() {
  thread_local std::mt19937 generator(
      static_cast<std::mt19937::result_type>(platform::random_u64()));
  return static_cast<std::uint32_t>(generator());
}

namespace {

// A data channel that carries nothing until the connection is up. The stack reports the
// connection up only once the peer's DTLS certificate has the fingerprint that the controller's
// answer vouched for; before that the peer may be anybody, so nothing it sends is read (no input
// injected, no chat shown) and nothing is sent to it. Reading ends as soon as the session stops:
// what the peer sent and is still queued is not acted on.
class VerifiedPeerChannel final : public DataChannel {
 public:
  VerifiedPeerChannel(std::shared_ptr<DataChannel> channel,
                      std::shared_ptr<std::atomic<bool>> connected,
                      std::shared_ptr<std::atomic<bool>> stopped)
      : channel_(std::move(channel)),
        connected_(std::move(connected)),
        stopped_(std::move(stopped)) {}

  asio::awaitable<Result<void>> send_text(std::string text) override {
    if (!connected_->load()) co_return Error("peer not connected");
    co_return co_await channel_->send_text(std::move(text));
  }

  asio::awaitable<DataChannelEvent> next_event() override {
    if (!connected_->load()) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!connected_->load()) {
        if (stopped_->load()) co_return DataChannelEnd{};
        timer.expires_after(CONNECT_POLL_INTERVAL);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    if (stopped_->load()) co_return DataChannelEnd{};
    DataChannelEvent event = co_await channel_->next_event();
    if (stopped_->load()) co_return DataChannelEnd{};
    co_return event;
  }

 private:
  const std::shared_ptr<DataChannel> channel_;
  const std::shared_ptr<std::atomic<bool>> connected_;
  const std::shared_ptr<std::atomic<bool>> stopped_;
};

// Starts the four media tasks; nobody keeps a handle to them.
void spawn_media_tasks(const asio::any_io_executor& tasks, const PeerSessionDeps& deps,
                       rt::Receiver<ScreensUpdate> screens_rx, rt::Sender<ScreensUpdate> screens_tx,
                       const std::shared_ptr<std::atomic<bool>>& stopped,
                       std::shared_ptr<std::atomic<bool>> connected,
                       std::shared_ptr<SharedDisplayRect> capture_rect,
                       std::shared_ptr<RequestedDisplay> requested_display,
                       const std::shared_ptr<DataChannel>& input,
                       const std::shared_ptr<DataChannel>& chat,
                       const rt::Sender<PeerEvent>& peer_events, VideoTrackParts video,
                       std::shared_ptr<KeyframeRequest> keyframe_request) {
  asio::co_spawn(tasks,
                 announce_screens(std::move(screens_rx), stopped, input, deps.screens_retry_delay),
                 asio::detached);
  asio::co_spawn(tasks, deps.input_task(input, capture_rect, requested_display), asio::detached);
  asio::co_spawn(tasks, run_chat_reader(chat, peer_events), asio::detached);
  asio::co_spawn(
      tasks,
      run_video_sender(VideoSenderContext{std::move(video.sender), std::move(connected), stopped,
                                          std::move(video.track), std::move(capture_rect),
                                          std::move(requested_display), std::move(screens_tx),
                                          std::move(keyframe_request)},
                       deps.capture),
      asio::detached);
}

}  // namespace

// GCC 12 reports a mismatched delete for this coroutine's frame that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<PeerSessionPtr>> start_peer_session(
    WebRtcStack& stack, asio::any_io_executor tasks, const PeerSessionDeps& deps,
    std::string session, std::vector<signal::IceServer> ice_servers, SessionKeyPtr session_key,
    signal::OutgoingSender outgoing, rt::Sender<PeerEvent> peer_events) {
  auto connected = std::make_shared<std::atomic<bool>>(false);
  const PeerId peer_id = platform::random_u64();
  auto handler = std::make_shared<PeerHandler>(session, peer_id, outgoing, peer_events, connected);

  // Arguments of co_await calls are named first: GCC 12 mishandles brace-initialised
  // temporaries there.
  PeerConfig config{std::move(ice_servers)};
  auto built = co_await stack.build_peer(std::move(config), handler);
  if (!built) co_return std::move(built).error();
  std::shared_ptr<StackPeer> peer = std::move(*built);

  auto keyframe_request = std::make_shared<KeyframeRequest>(false);
  const VideoTrackConfig track_config{random_ssrc(), keyframe_request};
  auto video = co_await peer->add_video_track(track_config);
  if (!video) co_return std::move(video).error();

  std::string input_label(INPUT_CHANNEL_LABEL), chat_label(CHAT_CHANNEL_LABEL);
  auto input = co_await peer->create_data_channel(std::move(input_label));
  if (!input) co_return std::move(input).error();
  auto chat = co_await peer->create_data_channel(std::move(chat_label));
  if (!chat) co_return std::move(chat).error();

  auto offer = co_await peer->create_offer();
  if (!offer) co_return std::move(offer).error();
  if (auto set = co_await peer->set_local_offer(std::move(*offer)); !set)
    co_return std::move(set).error();
  std::optional<std::string> sdp = co_await peer->local_description();
  if (!sdp) co_return Error("no local description");

  const std::optional<std::string> fingerprint = sdp_fingerprint(*sdp);
  if (!fingerprint) co_return Error("local sdp has no fingerprint");
  std::optional<std::string> mac = signal::session_mac_hex(
      *session_key, signal::AGENT_FINGERPRINT_LABEL, *fingerprint, deps.hmac);
  if (!mac) co_return Error("offer mac failed");

  signal::Json payload = signal::Json::object();
  payload["k"] = "offer";
  payload["sdp"] = std::move(*sdp);
  payload["mac"] = std::move(*mac);
  outgoing.push(signal::to_server::Relay{session, std::move(payload)});

  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DataChannel> input_channel =
      std::make_shared<VerifiedPeerChannel>(std::move(*input), connected, stopped);
  std::shared_ptr<DataChannel> chat_channel =
      std::make_shared<VerifiedPeerChannel>(std::move(*chat), connected, stopped);
  auto capture_rect = std::make_shared<SharedDisplayRect>(deps.primary_display());
  auto requested_display = std::make_shared<RequestedDisplay>(0);
  auto screen_updates = rt::unbounded_queue<ScreensUpdate>();

  spawn_media_tasks(tasks, deps, std::move(screen_updates.second), std::move(screen_updates.first),
                    stopped, std::move(connected), std::move(capture_rect),
                    std::move(requested_display), input_channel, chat_channel, peer_events,
                    std::move(*video), std::move(keyframe_request));

  co_return std::make_shared<PeerSession>(PeerSession{std::move(peer), std::move(chat_channel),
                                                      std::move(stopped), std::move(session_key),
                                                      peer_id});
}
#pragma GCC diagnostic pop

asio::awaitable<void> close_peer(const PeerSession& peer) {
  peer.stopped->store(true);
  auto connection = peer.peer_connection;
  (void)co_await connection->close();
}

asio::awaitable<void> send_chat(const PeerSession& peer, std::string text) {
  auto channel = peer.chat_channel;
  (void)co_await channel->send_text(chat_message(text));
}

namespace {

class StackPeerStarter final : public PeerStarter {
 public:
  StackPeerStarter(std::shared_ptr<WebRtcStack> stack, asio::any_io_executor tasks,
                   PeerSessionDeps deps)
      : stack_(std::move(stack)), tasks_(std::move(tasks)), deps_(std::move(deps)) {}

  asio::awaitable<Result<PeerSessionPtr>> start_peer_session(
      std::string session, std::vector<signal::IceServer> ice_servers, SessionKeyPtr session_key,
      signal::OutgoingSender outgoing, rt::Sender<PeerEvent> peer_events) override {
    co_return co_await rtc::start_peer_session(*stack_, tasks_, deps_, std::move(session),
                                               std::move(ice_servers), std::move(session_key),
                                               std::move(outgoing), std::move(peer_events));
  }

 private:
  std::shared_ptr<WebRtcStack> stack_;
  asio::any_io_executor tasks_;
  PeerSessionDeps deps_;
};

}  // namespace

std::shared_ptr<PeerStarter> make_peer_starter(std::shared_ptr<WebRtcStack> stack,
                                               asio::any_io_executor tasks, PeerSessionDeps deps) {
  return std::make_shared<StackPeerStarter>(std::move(stack), std::move(tasks), std::move(deps));
}

std::shared_ptr<PeerStarter> make_webrtc_peer_starter(rt::Runtime& runtime, PeerSessionDeps deps) {
  auto executor = runtime.workers().get_executor();
  return make_peer_starter(make_gst_webrtc_stack(executor), executor, std::move(deps));
}

}  // namespace nvr::rtc
