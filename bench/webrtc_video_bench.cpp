// The video path's costs on webrtcbin at 1080p: how many encoded frames a second the track takes,
// and how long a frame waits from the capture thread's hand-over to its push into the stack.
// The agent's connection is answered by a plain receiving webrtcbin in this process, over
// loopback, so every frame goes through packetisation, SRTP and the UDP socket.
#define GST_USE_UNSTABLE_API
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "encode/screen_encoder.hpp"
#include "rtc/media_tasks.hpp"
#include "rtc/webrtc_stack.hpp"

namespace {

using namespace nvr;
using namespace nvr::rtc;
namespace asio = boost::asio;

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr int DISTINCT_FRAMES = 30;

// DISTINCT_FRAMES access units of a moving pattern, the first an IDR frame.
std::vector<std::vector<std::uint8_t>> encode_changing_frames() {
  std::vector<std::vector<std::uint8_t>> out;
  auto encoder = encode::create_encoder(WIDTH, HEIGHT);
  if (!encoder.ok()) return out;
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(WIDTH) * HEIGHT * 4);
  for (int n = 0; n < DISTINCT_FRAMES; ++n) {
    for (int row = 0; row < HEIGHT; ++row)
      for (int col = 0; col < WIDTH; ++col) {
        std::uint8_t* pixel = &bgra[(static_cast<std::size_t>(row) * WIDTH + col) * 4];
        pixel[0] = pixel[1] = pixel[2] = static_cast<std::uint8_t>((row * 3 + col + n * 16) & 0xFF);
        pixel[3] = 255;
      }
    auto au = (*encoder)->encode_frame(bgra, WIDTH, HEIGHT);
    if (au.ok() && !au->empty()) out.push_back(std::move(*au));
  }
  return out;
}

// Candidates of the agent's side, and whether it is connected.
class BenchEvents final : public PeerEventHandler {
 public:
  void on_ice_candidate(signal::IceCandidateInit candidate) override {
    std::lock_guard lock(mutex);
    candidates.push_back(std::move(candidate));
  }
  void on_connection_state_change(ConnectionState state) override {
    if (state == ConnectionState::Connected) connected = true;
  }
  void on_peer_unverified(std::string) override {}
  std::vector<signal::IceCandidateInit> take() {
    std::lock_guard lock(mutex);
    return std::exchange(candidates, {});
  }
  std::mutex mutex;
  std::vector<signal::IceCandidateInit> candidates;
  std::atomic<bool> connected{false};
};

// The far end: a webrtcbin that answers and throws the video away.
class Receiver {
 public:
  Receiver() {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added), pipeline_);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_candidate), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Receiver() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  std::string answer(const std::string& offer) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer.data()),
                                 static_cast<guint>(offer.size()), sdp);
    auto* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", description, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);

    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &answer, nullptr);
    gst_promise_unref(promise);
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(answer);
    return out;
  }

  void add_candidate(const signal::IceCandidateInit& c) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(c.sdp_mline_index.value_or(0)),
                          c.candidate.c_str());
  }
  std::vector<signal::IceCandidateInit> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(candidates_, {});
  }

 private:
  static void on_pad_added(GstElement*, GstPad* pad, gpointer pipeline) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sink_pad);
    gst_object_unref(sink_pad);
  }
  static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
    auto* receiver = static_cast<Receiver*>(self);
    std::lock_guard lock(receiver->mutex_);
    receiver->candidates_.push_back(
        {candidate, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt, std::nullopt});
  }

  GstElement* pipeline_;
  GstElement* webrtc_;
  std::mutex mutex_;
  std::vector<signal::IceCandidateInit> candidates_;
};

// The agent's connection with its video track, answered by the receiver and connected.
struct VideoPath {
  asio::thread_pool workers{2};
  std::shared_ptr<BenchEvents> events = std::make_shared<BenchEvents>();
  Receiver receiver;
  std::shared_ptr<StackPeer> peer;
  VideoTrackParts video;
  std::uint32_t ssrc = 0x5eed;

  template <class T>
  T await(asio::awaitable<T> task) {
    return asio::co_spawn(workers, std::move(task), asio::use_future).get();
  }

  bool open() {
    auto stack = make_gst_webrtc_stack(workers.get_executor());
    const bool offered = await([&]() -> asio::awaitable<bool> {
      auto p = co_await stack->build_peer(PeerConfig{}, events);
      if (!p) co_return false;
      peer = *p;
      const VideoTrackConfig config{ssrc, nullptr};
      auto v = co_await peer->add_video_track(config);
      if (!v) co_return false;
      video = *v;
      auto offer = co_await peer->create_offer();
      if (!offer) co_return false;
      co_return (co_await peer->set_local_offer(std::move(*offer))).ok();
    }());
    if (!offered) return false;
    auto offer = await(peer->local_description());
    if (!offer) return false;
    std::string answer = receiver.answer(*offer);
    if (!await(peer->set_remote_answer(std::move(answer))).ok()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!events->connected && std::chrono::steady_clock::now() < deadline) {
      for (auto& c : events->take())
        receiver.add_candidate(c);
      for (auto& c : receiver.take())
        (void)await(peer->add_ice_candidate(c));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return events->connected;
  }
  ~VideoPath() {
    if (peer) (void)await(peer->close());
    workers.join();
  }
};

void BM_WriteSample1080p(benchmark::State& state) {
  const auto frames = encode_changing_frames();
  VideoPath path;
  if (frames.empty() || !path.open()) {
    state.SkipWithError("no encoder, or the loopback connection did not come up");
    return;
  }
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VideoSample sample{frames[i % frames.size()], std::chrono::steady_clock::now(), FRAME_INTERVAL};
    bytes += sample.bytes.size();
    ++i;
    state.ResumeTiming();
    if (!path.await(path.video.track->write_sample(std::move(sample), path.ssrc, H264_PAYLOAD_TYPE))
             .ok()) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteSample1080p)->UseRealTime();

// Forwards to the real track and records how long each frame waited since its hand-over.
class TimedTrack final : public VideoTrack, public RtpSender {
 public:
  TimedTrack(std::shared_ptr<VideoTrack> inner, std::atomic<std::int64_t>& handed_over,
             std::atomic<std::int64_t>& waited)
      : inner_(std::move(inner)), handed_over_(handed_over), waited_(waited) {}
  std::vector<std::uint32_t> ssrcs() const override { return inner_->ssrcs(); }
  Result<std::vector<std::uint8_t>> send_payload_types() override {
    return std::vector<std::uint8_t>{H264_PAYLOAD_TYPE};
  }
  asio::awaitable<Result<void>> write_sample(VideoSample sample, std::uint32_t ssrc,
                                             std::uint8_t pt) override {
    auto result = co_await inner_->write_sample(std::move(sample), ssrc, pt);
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    waited_.store(now - handed_over_.load());
    co_return result;
  }

 private:
  std::shared_ptr<VideoTrack> inner_;
  std::atomic<std::int64_t>& handed_over_;
  std::atomic<std::int64_t>& waited_;
};

void BM_HandOverToPush1080p(benchmark::State& state) {
  const auto frames = encode_changing_frames();
  VideoPath path;
  if (frames.empty() || !path.open()) {
    state.SkipWithError("no encoder, or the loopback connection did not come up");
    return;
  }
  std::atomic<std::int64_t> handed_over{0}, waited{-1};
  auto timed = std::make_shared<TimedTrack>(path.video.track, handed_over, waited);
  std::atomic<bool> launched{false};
  rt::Sender<EncodedFrame> capture_end;
  CaptureLauncher launch = [&](rt::Sender<EncodedFrame> out, auto, auto, auto, auto, auto) {
    capture_end = std::move(out);
    launched = true;
  };
  auto [screens_tx, screens_rx] = rt::unbounded_queue<ScreensUpdate>();
  VideoSenderContext context{timed,
                             std::make_shared<std::atomic<bool>>(true),
                             std::make_shared<std::atomic<bool>>(false),
                             timed,
                             std::make_shared<SharedDisplayRect>(DisplayRect{0, 0, WIDTH, HEIGHT}),
                             std::make_shared<RequestedDisplay>(0),
                             std::move(screens_tx)};
  asio::co_spawn(path.workers, run_video_sender(std::move(context), launch), asio::detached);
  while (!launched)
    std::this_thread::yield();

  std::size_t i = 0;
  for (auto _ : state) {
    EncodedFrame frame{frames[i++ % frames.size()]};
    waited = -1;
    handed_over = std::chrono::steady_clock::now().time_since_epoch().count();
    capture_end.try_send(std::move(frame));
    while (waited.load() < 0) {
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::nanoseconds(waited.load())).count());
  }
  capture_end = {};
}
BENCHMARK(BM_HandOverToPush1080p)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
