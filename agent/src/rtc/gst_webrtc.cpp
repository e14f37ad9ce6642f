// The WebRTC stack on GStreamer's webrtcbin: one pipeline per connection,
//   appsrc (H.264 access units) ! rtph264pay ! webrtcbin
// with the two data channels on webrtcbin. This is the only file of the program that talks to
// GStreamer. Every callback that webrtcbin makes on its own threads returns at once: it pushes onto
// a queue or posts to the executor; promises complete into the executor and are never waited on.
//
// webrtcbin reports no end of a connection whose peer went away (it stays "connected") and never
// reports "closed" after our own close, so this file builds those states itself: "disconnected"
// when the peer stopped answering (see watch_silence), "closed" when the SCTP association ends or
// our close has completed.
//
// webrtcbin does not compare the peer's DTLS certificate with the answer's fingerprint either:
// "connected" is reported only once every DTLS transport's remote certificate has the fingerprint
// that the (MAC-checked) answer vouched for; a mismatch is reported instead, and never connected.
#define GST_USE_UNSTABLE_API
#include <arpa/inet.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sctp/sctpreceivemeta.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nice/agent.h>

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "log/log.hpp"
#include "rtc/certificate_fingerprint.hpp"
#include "rtc/h264_access_unit.hpp"
#include "rtc/media_tasks.hpp"
#include "rtc/sdp_fingerprint.hpp"
#include "rtc/session_records.hpp"
#include "rtc/webrtc_stack.hpp"

namespace nvr::rtc {

namespace {

// A receiver answers our video with RTCP (receiver reports, transport-wide feedback) within about
// a second; one that has been sent video for this long without a packet coming back is gone.
constexpr std::chrono::seconds SILENCE_TIMEOUT{5};
constexpr std::chrono::seconds SILENCE_CHECK_INTERVAL{1};
constexpr unsigned RTP_MTU = 1200;
constexpr std::uint64_t APPSRC_MAX_BUFFERS = FRAME_QUEUE_DEPTH;
constexpr std::string_view DEFAULT_STUN_PORT = "3478";
constexpr std::string_view DEFAULT_TURNS_PORT = "5349";

constexpr const char* H264_FEED_CAPS =
    "video/"
    "x-h264,stream-format=byte-stream,alignment=au,profile=(string)constrained-baseline,level=("
    "string)3.1";

// The codec as the offer lists it: payload, clock, the fmtp keys, the three feedbacks and the four
// header extensions.
constexpr const char* H264_CODEC_PREFERENCES =
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
    "level-asymmetry-allowed=(string)1,packetization-mode=(string)1,"
    "profile-level-id=(string)42e01f,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-transport-cc=(boolean)true,"
    "extmap-1=(string)urn:ietf:params:rtp-hdrext:sdes:mid,"
    "extmap-2=(string)urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id,"
    "extmap-3=(string)urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id,"
    "extmap-4=(string)http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// ---- small owners of GLib and GStreamer values ----

template <class T>
struct GObjectRef {
  T* ptr = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* adopted) : ptr(adopted) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  GObjectRef(GObjectRef&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
  ~GObjectRef() {
    if (ptr) g_object_unref(ptr);
  }
  T* get() const { return ptr; }
  explicit operator bool() const { return ptr != nullptr; }
};

struct SdpMessageDeleter {
  void operator()(GstSDPMessage* message) const { gst_sdp_message_free(message); }
};
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageDeleter>;

struct DescriptionDeleter {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionDeleter>;

struct StructureDeleter {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureDeleter>;

SdpMessagePtr parse_sdp(std::string_view text) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new(&message) != GST_SDP_OK) return nullptr;
  SdpMessagePtr owned(message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                   static_cast<guint>(text.size()), message) != GST_SDP_OK)
    return nullptr;
  return owned;
}

std::string sdp_text(const GstSDPMessage* message) {
  gchar* text = gst_sdp_message_as_text(message);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

bool has_property(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

void ensure_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    log::install_platform_bridge();
  });
}

// ---- promises completed into the executor ----

struct PromiseWaiter {
  asio::any_completion_handler<void(Result<StructurePtr>)> handler;
  asio::any_io_executor executor;
};

void on_promise_changed(GstPromise* promise, gpointer data) {
  std::unique_ptr<PromiseWaiter> waiter(static_cast<PromiseWaiter*>(data));
  Result<StructurePtr> result = Error("webrtc operation interrupted");
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
    const GstStructure* reply = gst_promise_get_reply(promise);
    GError* error = nullptr;
    if (reply && gst_structure_has_field(reply, "error") &&
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr) && error) {
      result = Error(error->message ? error->message : "webrtc operation failed");
      g_error_free(error);
    } else {
      result = StructurePtr(reply ? gst_structure_copy(reply) : nullptr);
    }
  }
  asio::post(waiter->executor, [h = std::move(waiter->handler), r = std::move(result)]() mutable {
    std::move(h)(std::move(r));
  });
}

// Emits an action signal that takes a promise as its last argument, and completes with the reply.
template <class Emit>
asio::awaitable<Result<StructurePtr>> run_promise(asio::any_io_executor executor, Emit emit) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<StructurePtr>)>(
      [executor, emit = std::move(emit)](auto handler) mutable {
        auto target = asio::get_associated_executor(handler, executor);
        auto* waiter = new PromiseWaiter{std::move(handler), std::move(target)};
        GstPromise* promise = gst_promise_new_with_change_func(on_promise_changed, waiter, nullptr);
        emit(promise);
        gst_promise_unref(promise);
      },
      asio::use_awaitable);
}

// Runs `job` on a thread of its own and completes when it is done: used for the state changes
// that join GStreamer's streaming threads, which must never run on one of them. The completion
// joins the thread before it resumes the caller: once the caller goes on (and may destroy the
// executor), no part of the thread is left that could still be inside the post to it.
template <class Job>
asio::awaitable<void> run_on_own_thread(asio::any_io_executor executor, Job job) {
  struct OwnThread {
    std::mutex mutex;  // held while `thread` is assigned, so the completion never joins early
    std::thread thread;
    ~OwnThread() {
      // Only when the executor dropped the completion unrun: nothing can join it then.
      if (thread.joinable()) thread.detach();
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [executor, job = std::move(job)](auto handler) mutable {
        auto target = asio::get_associated_executor(handler, executor);
        auto own = std::make_shared<OwnThread>();
        std::lock_guard lock(own->mutex);
        own->thread =
            std::thread([own, target, job = std::move(job), h = std::move(handler)]() mutable {
              job();
              asio::post(target, [own, h = std::move(h)]() mutable {
                {
                  std::lock_guard joining(own->mutex);
                  own->thread.join();
                }
                std::move(h)();
              });
            });
      },
      asio::use_awaitable);
}

// ---- ICE servers ----

struct ParsedUrl {
  std::string scheme;
  std::string host_port;  // host, then ":port" when given
  std::string query;      // with its "?" when given
};

std::optional<ParsedUrl> parse_ice_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  ParsedUrl out;
  out.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q));
    rest = rest.substr(0, q);
  }
  if (rest.empty()) return std::nullopt;
  out.host_port = std::string(rest);
  return out;
}

bool has_port(std::string_view host_port) {
  const auto bracket = host_port.rfind(']');
  const auto colon = host_port.rfind(':');
  return colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
}

std::string uri_escape(const std::string& text) {
  gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = escaped;
  g_free(escaped);
  return out;
}

// ---- candidates ----

// What a local candidate needs from its m-line of the local description.
struct MediaLine {
  std::optional<std::string> mid;
  std::optional<std::string> ufrag;
};

std::vector<MediaLine> media_lines(const GstSDPMessage* sdp) {
  std::vector<MediaLine> lines;
  const char* session_ufrag = gst_sdp_message_get_attribute_val(sdp, "ice-ufrag");
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    MediaLine line;
    if (const char* mid = gst_sdp_media_get_attribute_val(media, "mid")) line.mid = mid;
    const char* ufrag = gst_sdp_media_get_attribute_val(media, "ice-ufrag");
    if (!ufrag) ufrag = session_ufrag;
    if (ufrag) line.ufrag = ufrag;
    lines.push_back(std::move(line));
  }
  return lines;
}

// "typ relay" -> "relay"
std::string candidate_type(std::string_view candidate) {
  const auto at = candidate.find(" typ ");
  if (at == std::string_view::npos) return {};
  std::string_view rest = candidate.substr(at + 5);
  return std::string(rest.substr(0, rest.find(' ')));
}

// True when the candidate's connection address (its fifth field) is a multicast-DNS name, as
// browsers give their host candidates: "candidate:1 1 udp 2122260223 1f0c...e2.local 51234 typ
// host".
bool is_mdns_candidate(std::string_view candidate) {
  std::size_t at = 0;
  for (int field = 0; field < 4; ++field) {
    at = candidate.find(' ', at);
    if (at == std::string_view::npos) return false;
    at = candidate.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return false;
  }
  std::string_view address = candidate.substr(at, candidate.find(' ', at) - at);
  constexpr std::string_view SUFFIX = ".local";
  if (address.ends_with('.')) address.remove_suffix(1);
  return address.size() > SUFFIX.size() &&
         g_ascii_strncasecmp(address.data() + address.size() - SUFFIX.size(), SUFFIX.data(),
                             SUFFIX.size()) == 0;
}

ConnectionState to_connection_state(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return ConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return ConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return ConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return ConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return ConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return ConnectionState::Closed;
  }
  return ConnectionState::New;
}

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- data channels ----

// The events of one data channel, from the stack's threads to the channel's one reader.
//
// The queue is bounded, and a message that finds it full is dropped: the stack hands messages
// over on its own threads, which must not wait, and webrtcbin gives no way to hold the peer back
// (its receive path queues without bound ahead of us), so waiting here would only move the
// backlog into GStreamer. A counsellor typing or moving the mouse stays far below the bound; only
// a flood reaches it. At most CHANNEL_QUEUE_DEPTH messages of at most MAX_DC_MESSAGE + 1 bytes
// wait, about 2 MiB per channel.
constexpr std::size_t CHANNEL_QUEUE_DEPTH = 512;

class ChannelEvents {
 public:
  explicit ChannelEvents(rt::Sender<DataChannelEvent> tx) : tx_(std::move(tx)) {}

  // Never waits. Of a message longer than the readers take, only MAX_DC_MESSAGE + 1 bytes are
  // kept: enough for the reader to see that it is too long.
  void push(const char* data, std::size_t size, bool binary) {
    if (closed_.load()) return;
    DataChannelMessage message{
        std::string(data ? data : "", data ? std::min(size, MAX_DC_MESSAGE + 1) : 0), binary};
    std::lock_guard lock(mutex_);
    (void)tx_.try_send(std::move(message));
  }

  // From here on the reader's next event is the close, whatever is still queued.
  void close() {
    closed_.store(true);
    std::lock_guard lock(mutex_);
    (void)tx_.try_send(DataChannelClose{});  // wakes a reader that waits on an empty queue
    tx_ = rt::Sender<DataChannelEvent>();
  }

  bool closed() const { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  rt::Sender<DataChannelEvent> tx_;
};

class GstDataChannel final : public DataChannel {
 public:
  GstDataChannel(GstWebRTCDataChannel* channel, std::shared_ptr<ChannelEvents> events,
                 rt::Receiver<DataChannelEvent> rx)
      : channel_(channel), events_(std::move(events)), rx_(std::move(rx)) {}

  asio::awaitable<Result<void>> send_text(std::string text) override {
    GError* error = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), &error)) {
      Error out(error && error->message ? error->message : "data channel send failed");
      if (error) g_error_free(error);
      co_return out;
    }
    co_return ok();
  }

  asio::awaitable<DataChannelEvent> next_event() override {
    if (ended_) co_return DataChannelEnd{};
    std::optional<DataChannelEvent> event;
    if (!events_->closed()) event = co_await rx_.recv();
    if (event && std::holds_alternative<DataChannelMessage>(*event) && !events_->closed())
      co_return std::move(*event);
    // Closed (or the events ended): what is still queued is dropped unread.
    const bool closed = events_->closed() || event.has_value();
    ended_ = true;
    rx_ = rt::Receiver<DataChannelEvent>();
    if (closed) co_return DataChannelClose{};
    co_return DataChannelEnd{};
  }

 private:
  GObjectRef<GstWebRTCDataChannel> channel_;
  std::shared_ptr<ChannelEvents> events_;
  rt::Receiver<DataChannelEvent> rx_;
  bool ended_ = false;
};

// ---- room in the video feed ----

// Whether the appsrc can take another buffer, awaited: the bound of APPSRC_MAX_BUFFERS holds
// without holding the writer's worker thread. The appsrc's streaming thread wakes a waiting
// writer when a buffer leaves; the connection's close wakes it for good.
class FeedRoom {
 public:
  explicit FeedRoom(GstElement* appsrc) : appsrc_(appsrc) {}

  // True once there is room; false when the feed is closed.
  asio::awaitable<bool> wait(asio::any_io_executor executor) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this, executor](auto handler) {
          auto target = asio::get_associated_executor(handler, executor);
          std::lock_guard lock(mutex_);
          if (closed_ || has_room()) {
            asio::post(target,
                       [h = std::move(handler), open = !closed_]() mutable { std::move(h)(open); });
            return;
          }
          waiter_.emplace(std::move(handler));
          waiter_executor_ = target;
        },
        asio::use_awaitable);
  }

  // From the streaming thread, after a buffer has left the appsrc's queue.
  void buffer_left() { wake(true); }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake(false);
  }

 private:
  bool has_room() const {
    return gst_app_src_get_current_level_buffers(GST_APP_SRC(appsrc_)) < APPSRC_MAX_BUFFERS;
  }

  void wake(bool open) {
    std::lock_guard lock(mutex_);
    if (!waiter_) return;
    asio::post(waiter_executor_, [h = std::move(*waiter_), open]() mutable { std::move(h)(open); });
    waiter_.reset();
  }

  GstElement* appsrc_;  // the track keeps a reference
  std::mutex mutex_;
  bool closed_ = false;
  std::optional<asio::any_completion_handler<void(bool)>> waiter_;
  asio::any_io_executor waiter_executor_;
};

GstPadProbeReturn on_feed_buffer_left(GstPad*, GstPadProbeInfo*, gpointer data) {
  (*static_cast<std::shared_ptr<FeedRoom>*>(data))->buffer_left();
  return GST_PAD_PROBE_OK;
}

void free_feed_room(gpointer data) {
  delete static_cast<std::shared_ptr<FeedRoom>*>(data);
}

// ---- the ICE agent's end ----

// webrtcbin's ICE agent outlives the pipeline's release: its own thread goes on gathering and
// checking the pipeline's streams and signals their events to handlers that look up the streams'
// transports, which the release frees (one such handler then walks a freed transport list).
// Once the pipeline is stopped, its streams are taken off the agent, and the agent's thread is
// waited for until no event it took before is still being signalled.
constexpr std::chrono::seconds ICE_THREAD_FENCE_TIMEOUT{5};

GObjectRef<NiceAgent> nice_agent_of(GstElement* webrtc) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return {};
  GObjectRef<GstWebRTCICE> ice_ref(ice);
  if (!has_property(ice, "agent")) return {};
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  return GObjectRef<NiceAgent>(agent);
}

// The agent's streams that this pipeline's ICE sources receive on.
std::vector<guint> nice_stream_ids(GstElement* pipeline) {
  std::vector<guint> ids;
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") == 0 &&
            has_property(element, "stream")) {
          guint id = 0;
          g_object_get(element, "stream", &id, nullptr);
          if (id != 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        ids.clear();
        gst_iterator_resync(elements);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
  return ids;
}

struct ContextFence {
  std::mutex mutex;
  std::condition_variable passed_cv;
  bool passed = false;
};

gboolean pass_context_fence(gpointer data) {
  auto& fence = **static_cast<std::shared_ptr<ContextFence>*>(data);
  {
    std::lock_guard lock(fence.mutex);
    fence.passed = true;
  }
  fence.passed_cv.notify_all();
  return G_SOURCE_REMOVE;
}

void free_context_fence(gpointer data) {
  delete static_cast<std::shared_ptr<ContextFence>*>(data);
}

// Waits until the context's thread has finished what it was dispatching. Bounded: a thread that
// no longer runs its loop never passes, and a teardown must not hang on it.
void wait_for_context(GMainContext* context) {
  auto fence = std::make_shared<ContextFence>();
  g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, pass_context_fence,
                             new std::shared_ptr<ContextFence>(fence), free_context_fence);
  std::unique_lock lock(fence->mutex);
  fence->passed_cv.wait_for(lock, ICE_THREAD_FENCE_TIMEOUT, [&] { return fence->passed; });
}

// On a thread of its own, with the pipeline stopped (its ICE sources no longer read the agent).
void end_ice_streams(GstElement* pipeline, GstElement* webrtc) {
  GObjectRef<NiceAgent> agent = nice_agent_of(webrtc);
  if (!agent) return;
  for (guint id : nice_stream_ids(pipeline))
    nice_agent_remove_stream(agent.get(), id);
  GMainContext* context = nullptr;
  if (has_property(agent.get(), "main-context"))
    g_object_get(agent.get(), "main-context", &context, nullptr);
  if (context) wait_for_context(context);
}

// ---- the connection ----

class PeerCore;

// A weak reference to the connection as the user data of GLib callbacks.
using WeakCore = std::weak_ptr<PeerCore>;
void free_weak_core(gpointer data, GClosure*) {
  delete static_cast<WeakCore*>(data);
}
void free_weak_core_notify(gpointer data) {
  delete static_cast<WeakCore*>(data);
}

class PeerCore : public std::enable_shared_from_this<PeerCore> {
 public:
  PeerCore(asio::any_io_executor executor, std::shared_ptr<PeerEventHandler> handler,
           StackIceServers ice)
      : executor_(executor),
        strand_(asio::make_strand(executor)),
        handler_(std::move(handler)),
        ice_(std::move(ice)) {}

  ~PeerCore() {
    // Dropping the pipeline joins streaming threads: never on one of them, never waited for.
    if (pipeline_) {
      GstElement* pipeline = std::exchange(pipeline_, nullptr);
      std::thread([pipeline, webrtc = webrtc_] {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        end_ice_streams(pipeline, webrtc);
        gst_object_unref(pipeline);
      }).detach();
    }
  }

  Result<void> build() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) return Error("webrtcbin unavailable");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline_), clock);
    gst_object_unref(clock);

    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    if (ice_.stun_server) g_object_set(webrtc_, "stun-server", ice_.stun_server->c_str(), nullptr);
    for (const std::string& turn : ice_.turn_servers) {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
    }
    restrict_to_ipv4();
    enable_keepalive_checks();

    connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_ice_candidate));
    connect(webrtc_, "notify::connection-state", G_CALLBACK(on_state_notify));
    connect(webrtc_, "notify::sctp-transport", G_CALLBACK(on_sctp_transport_notify));
    connect(pipeline_, "deep-element-added", G_CALLBACK(on_deep_element_added));

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, on_bus_message, new WeakCore(weak_from_this()),
                             free_weak_core_notify);
    gst_object_unref(bus);
    return ok();
  }

  Result<VideoTrackParts> add_video_track(VideoTrackConfig config);

  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) {
    GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                              TRUE, "negotiated", G_TYPE_BOOLEAN, FALSE, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    {
      // The channel's sink is added to webrtcbin during the emission, on this thread.
      std::lock_guard lock(mutex_);
      creating_channel_on_ = std::this_thread::get_id();
    }
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (!channel) {
      std::lock_guard lock(mutex_);
      if (created_channel_sink_) gst_object_unref(std::exchange(created_channel_sink_, nullptr));
      creating_channel_on_ = std::thread::id();
      return Error("cannot create data channel " + label);
    }

    auto [tx, rx] = rt::bounded_queue<DataChannelEvent>(CHANNEL_QUEUE_DEPTH);
    auto events = std::make_shared<ChannelEvents>(std::move(tx));
    GstElement* receiver = nullptr;
    {
      std::lock_guard lock(mutex_);
      receiver = std::exchange(created_channel_sink_, nullptr);
      creating_channel_on_ = std::thread::id();
    }
    // The messages are taken off the channel's own sink, where their length is still known:
    // webrtcbin's "on-message-string" hands a text over cut at its first NUL byte, and queues every
    // message without bound on its own thread before it emits it.
    bool taken_at_sink = false;
    if (receiver) {
      if (GstPad* pad = gst_element_get_static_pad(receiver, "sink")) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_channel_buffer,
                          new std::weak_ptr<ChannelEvents>(events), free_channel_events_notify);
        gst_object_unref(pad);
        taken_at_sink = true;
      }
      gst_object_unref(receiver);
    }
    auto connect_events = [&](const char* signal, GCallback callback) {
      g_signal_connect_data(channel, signal, callback, new std::weak_ptr<ChannelEvents>(events),
                            free_channel_events, GConnectFlags(0));
    };
    if (!taken_at_sink) {
      connect_events("on-message-string", G_CALLBACK(on_message_string));
      connect_events("on-message-data", G_CALLBACK(on_message_data));
    }
    connect_events("on-close", G_CALLBACK(on_channel_close));
    {
      std::lock_guard lock(mutex_);
      channels_.push_back(events);
    }
    return std::shared_ptr<DataChannel>(
        std::make_shared<GstDataChannel>(channel, std::move(events), std::move(rx)));
  }

  asio::awaitable<Result<std::string>> create_offer() {
    auto reply = co_await run_promise(executor_, [webrtc = webrtc_](GstPromise* promise) {
      g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    });
    if (!reply) co_return std::move(reply).error();
    GstWebRTCSessionDescription* offer = nullptr;
    if (!*reply ||
        !gst_structure_get(reply->get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
                           nullptr) ||
        !offer)
      co_return Error("no offer");
    DescriptionPtr owned(offer);
    co_return sdp_text(offer->sdp);
  }

  asio::awaitable<Result<void>> set_description(std::string sdp, GstWebRTCSDPType type,
                                                const char* signal) {
    SdpMessagePtr message = parse_sdp(sdp);
    if (!message) co_return Error("cannot parse sdp");
    if (type == GST_WEBRTC_SDP_TYPE_OFFER) {
      // Candidates are gathered once the description is set; they read their m-line from here.
      std::lock_guard lock(mutex_);
      local_lines_ = media_lines(message.get());
    }
    GstWebRTCSessionDescription* description =
        gst_webrtc_session_description_new(type, message.release());
    auto reply =
        co_await run_promise(executor_, [webrtc = webrtc_, description, signal](GstPromise* p) {
          g_signal_emit_by_name(webrtc, signal, description, p);
        });
    gst_webrtc_session_description_free(description);
    if (!reply) co_return std::move(reply).error();
    co_return ok();
  }

  std::optional<std::string> description_text(const char* property) {
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(webrtc_, property, &description, nullptr);
    if (!description) return std::nullopt;
    DescriptionPtr owned(description);
    return sdp_text(description->sdp);
  }

  Result<void> add_ice_candidate(const signal::IceCandidateInit& candidate) {
    std::string line = candidate.candidate;
    if (line.starts_with("a=")) line.erase(0, 2);
    if (line.empty()) return ok();  // the end of the peer's candidates
    // webrtcbin resolves such a name with a completion queued on GLib's global default main
    // context, and until that context is next iterated the completion holds the ICE agent: its
    // thread, its sockets and the UPnP thread under it outlive the session. That context is not
    // this stack's (only the UI's loop, where there is one, iterates it), so these candidates
    // are not handed over. The peer is reached all the same: its connectivity checks to our
    // candidates make its address known to the agent as a peer-reflexive candidate.
    if (is_mdns_candidate(line)) return ok();
    guint mline = 0;
    if (candidate.sdp_mline_index) {
      mline = *candidate.sdp_mline_index;
    } else if (candidate.sdp_mid) {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < local_lines_.size(); ++i)
        if (local_lines_[i].mid == candidate.sdp_mid) mline = static_cast<guint>(i);
    }
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, line.c_str());
    return ok();
  }

  asio::awaitable<Result<void>> close() {
    if (closing_.exchange(true)) co_return ok();
    // The readers learn of the close first: nothing they still hold queued is acted on while the
    // pipeline winds down. A writer waiting for room in the feed is woken for good.
    close_channels();
    if (feed_room_) feed_room_->close();
    GstElement* pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
    co_await run_on_own_thread(executor_, [pipeline, webrtc = webrtc_] {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      end_ice_streams(pipeline, webrtc);
      gst_object_unref(pipeline);
    });
    asio::post(strand_, [self = shared_from_this()] { self->report(ConnectionState::Closed); });
    co_return ok();
  }

  Result<std::vector<std::uint8_t>> remote_payload_types() {
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(webrtc_, "remote-description", &description, nullptr);
    if (!description) return Error("no remote description");
    DescriptionPtr owned(description);
    for (guint i = 0; i < gst_sdp_message_medias_len(description->sdp); ++i) {
      const GstSDPMedia* media = gst_sdp_message_get_media(description->sdp, i);
      if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
      if (gst_sdp_media_formats_len(media) == 0) return std::vector<std::uint8_t>{};
      const int pt = std::atoi(gst_sdp_media_get_format(media, 0));
      if (pt < 0 || pt > 127) return Error("bad payload type");
      return std::vector<std::uint8_t>{static_cast<std::uint8_t>(pt)};
    }
    return std::vector<std::uint8_t>{};
  }

  GstElement* pipeline() const { return pipeline_; }

  // The fingerprint of the answer that the controller's MAC covers: the peer's certificate must
  // have it. Nothing (an answer without one) fails every check.
  void vouch(std::optional<std::string> fingerprint) {
    std::lock_guard lock(mutex_);
    vouched_fingerprint_ = std::move(fingerprint);
  }

  void note_video_sent() { last_tx_->store(monotonic_ns()); }

 private:
  void connect(gpointer instance, const char* signal, GCallback callback) {
    g_signal_connect_data(instance, signal, callback, new WeakCore(weak_from_this()),
                          free_weak_core, GConnectFlags(0));
  }

  static std::shared_ptr<PeerCore> lock(gpointer data) {
    return static_cast<WeakCore*>(data)->lock();
  }

  // With binding requests rather than indications as keepalives, libnice learns that the peer
  // stopped answering on the selected pair and fails the connection: the liveness of a session
  // that sends no video. (Its consent freshness would be the same, but it can only be chosen
  // when the agent is made, and webrtcbin makes it.)
  void enable_keepalive_checks() {
    GObjectRef<NiceAgent> agent = nice_agent_of(webrtc_);
    if (agent && has_property(agent.get(), "keepalive-conncheck"))
      g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
  }

  // libnice gathers on every interface it finds, IPv6 too; given addresses it uses only those.
  void restrict_to_ipv4() {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice) return;
    GObjectRef<GstWebRTCICE> ice_ref(ice);
    if (has_property(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    GObjectRef<NiceAgent> agent_ref = nice_agent_of(webrtc_);
    NiceAgent* agent = agent_ref.get();
    if (!agent) return;
    if (has_property(agent, "ice-tcp")) g_object_set(agent, "ice-tcp", FALSE, nullptr);
    ifaddrs* addresses = nullptr;
    if (getifaddrs(&addresses) != 0) return;
    for (ifaddrs* a = addresses; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
      NiceAddress address;
      nice_address_init(&address);
      nice_address_set_from_sockaddr(&address, a->ifa_addr);
      nice_agent_add_local_address(agent, &address);
    }
    freeifaddrs(addresses);
  }

  // ---- callbacks on webrtcbin's threads: they only post or push ----

  static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto self = lock(data);
    if (!self || !candidate) return;
    signal::IceCandidateInit init;
    init.candidate = candidate;
    if (init.candidate.starts_with("a=")) init.candidate.erase(0, 2);
    init.sdp_mline_index = static_cast<std::uint16_t>(mline);
    {
      std::lock_guard guard(self->mutex_);
      if (mline < self->local_lines_.size()) {
        init.sdp_mid = self->local_lines_[mline].mid;
        init.username_fragment = self->local_lines_[mline].ufrag;
      }
    }
    const std::string type = candidate_type(init.candidate);
    if (type == "srflx" && self->ice_.stun_server) init.url = self->stun_url_;
    if (type == "relay" && self->turn_urls_.size() == 1) init.url = self->turn_urls_.front();
    self->handler_->on_ice_candidate(std::move(init));
  }

  static void on_state_notify(GstElement*, GParamSpec*, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    asio::post(self->strand_, [self] {
      GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
      g_object_get(self->webrtc_, "connection-state", &state, nullptr);
      self->report(to_connection_state(state));
    });
  }

  static void on_state_notify_dtls(GObject*, GParamSpec*, gpointer data) {
    on_state_notify(nullptr, nullptr, data);
  }

  static void on_sctp_transport_notify(GstElement*, GParamSpec*, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    asio::post(self->strand_, [self] {
      GstWebRTCSCTPTransport* sctp = nullptr;
      g_object_get(self->webrtc_, "sctp-transport", &sctp, nullptr);
      if (!sctp || self->sctp_watched_) {
        if (sctp) gst_object_unref(sctp);
        return;
      }
      self->sctp_watched_ = true;
      self->connect(sctp, "notify::state", G_CALLBACK(on_sctp_state_notify));
      gst_object_unref(sctp);
    });
  }

  static void on_sctp_state_notify(GObject* sctp, GParamSpec*, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    GstWebRTCSCTPTransportState state = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
    g_object_get(sctp, "state", &state, nullptr);
    if (state != GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) return;
    asio::post(self->strand_, [self] { self->report(ConnectionState::Closed); });
  }

  // Every packet from the peer comes out of a nicesrc: stamp its arrival.
  static void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "appsink") == 0) {
      std::lock_guard guard(self->mutex_);
      if (self->creating_channel_on_ == std::this_thread::get_id() && !self->created_channel_sink_)
        self->created_channel_sink_ = GST_ELEMENT(gst_object_ref(element));
      return;
    }
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") != 0) return;
    GstPad* pad = gst_element_get_static_pad(element, "src");
    if (!pad) return;
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        on_received, new std::shared_ptr<std::atomic<std::int64_t>>(self->last_rx_), free_last_rx);
    gst_object_unref(pad);
  }

  static GstPadProbeReturn on_received(GstPad*, GstPadProbeInfo*, gpointer data) {
    (*static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(data))->store(monotonic_ns());
    return GST_PAD_PROBE_OK;
  }
  static void free_last_rx(gpointer data) {
    delete static_cast<std::shared_ptr<std::atomic<std::int64_t>>*>(data);
  }

  static GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    // Elements whose latency changes ask the application to distribute it again; the query that
    // does it must not run on the posting streaming thread.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
      if (auto self = lock(data); self && !self->closing_.load())
        asio::post(self->executor_, [self] {
          if (!self->closing_.load()) gst_bin_recalculate_latency(GST_BIN(self->pipeline_));
        });
    }
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      if (auto self = lock(data); self && !self->closing_.load()) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        // GStreamer's own error report, as a record of its error category.
        const char* source = GST_MESSAGE_SRC_NAME(message);
        log::platform_record(log::Level::Error, "GST_ERROR_SYSTEM",
                             std::string(source ? source : "pipeline") + ": " +
                                 (error && error->message ? error->message : ""));
        if (error) g_error_free(error);
        asio::post(self->strand_, [self] { self->report(ConnectionState::Failed); });
      }
    }
    // A message the sync handler drops is its to release: each one holds its source element, so
    // one kept message keeps the whole pipeline, its threads and its sockets alive.
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  // The payload protocol ids of data-channel messages (RFC 8831): text, binary, their deprecated
  // partial forms, and the empty ones.
  static constexpr guint32 PPID_STRING = 51, PPID_BINARY_PARTIAL = 52, PPID_BINARY = 53,
                           PPID_STRING_PARTIAL = 54, PPID_BINARY_EMPTY = 56, PPID_STRING_EMPTY = 57;

  // On the SCTP streaming thread: takes every message whole off the channel's sink; control
  // messages (the channel's open and its acknowledgement) go on to webrtcbin.
  static GstPadProbeReturn on_channel_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    // Registered by the SCTP library once its decoder tags a buffer; not linked in by us.
    const GType receive_meta = g_type_from_name("GstSctpReceiveMetaAPI");
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || receive_meta == 0) return GST_PAD_PROBE_OK;
    const auto* meta =
        reinterpret_cast<const GstSctpReceiveMeta*>(gst_buffer_get_meta(buffer, receive_meta));
    if (!meta) return GST_PAD_PROBE_OK;
    bool binary = false;
    bool empty = false;
    switch (meta->ppid) {
      case PPID_STRING:
      case PPID_STRING_PARTIAL:
        break;
      case PPID_BINARY:
      case PPID_BINARY_PARTIAL:
        binary = true;
        break;
      case PPID_STRING_EMPTY:
        empty = true;
        break;
      case PPID_BINARY_EMPTY:
        binary = empty = true;
        break;
      default:
        return GST_PAD_PROBE_OK;
    }
    auto events = static_cast<std::weak_ptr<ChannelEvents>*>(data)->lock();
    if (!events) return GST_PAD_PROBE_DROP;
    GstMapInfo map = GST_MAP_INFO_INIT;
    if (empty || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      events->push(nullptr, 0, binary);
      return GST_PAD_PROBE_DROP;
    }
    events->push(reinterpret_cast<const char*>(map.data), map.size, binary);
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_DROP;
  }
  static void free_channel_events_notify(gpointer data) {
    delete static_cast<std::weak_ptr<ChannelEvents>*>(data);
  }

  // Only where the channel's sink could not be found.
  static void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    if (auto events = static_cast<std::weak_ptr<ChannelEvents>*>(data)->lock())
      events->push(text, text ? std::strlen(text) : 0, false);
  }
  static void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto events = static_cast<std::weak_ptr<ChannelEvents>*>(data)->lock();
    if (!events) return;
    gsize size = 0;
    const auto* raw = static_cast<const char*>(bytes ? g_bytes_get_data(bytes, &size) : nullptr);
    events->push(raw, size, true);
  }
  static void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
    if (auto events = static_cast<std::weak_ptr<ChannelEvents>*>(data)->lock()) events->close();
  }
  static void free_channel_events(gpointer data, GClosure*) {
    delete static_cast<std::weak_ptr<ChannelEvents>*>(data);
  }

  // ---- on the strand ----

  void report(ConnectionState state) {
    if (reported_ == ConnectionState::Closed) return;
    if (closing_.load() && state != ConnectionState::Closed) return;
    if (state == ConnectionState::Connected && !peer_verified()) return;
    if (state == reported_) return;
    reported_ = state;
    handler_->on_connection_state_change(state);
    if (state == ConnectionState::Connected && !watching_silence_) {
      watching_silence_ = true;
      last_rx_->store(monotonic_ns());
      watch_silence(std::make_shared<asio::steady_timer>(strand_));
    }
  }

  // Whether the peer may be used. Decided once, when webrtcbin first calls the connection
  // connected; a transport still shaking hands keeps it pending until its state changes.
  bool peer_verified() {
    if (verification_ != Verification::Pending) return verification_ == Verification::Passed;
    auto checked = check_remote_certificates();
    if (!checked) {
      verification_ = Verification::Failed;
      handler_->on_peer_unverified(checked.error().message());
      return false;
    }
    if (!*checked) return false;
    verification_ = Verification::Passed;
    return true;
  }

  // The DTLS transports in use: the video's and the data channels' (one with bundling).
  std::vector<GObjectRef<GstWebRTCDTLSTransport>> dtls_transports() {
    std::vector<GObjectRef<GstWebRTCDTLSTransport>> out;
    auto add = [&out](GstWebRTCDTLSTransport* transport) {
      if (!transport) return;
      for (const auto& known : out)
        if (known.get() == transport) {
          gst_object_unref(transport);
          return;
        }
      out.emplace_back(transport);
    };
    for (guint i = 0;; ++i) {
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      g_signal_emit_by_name(webrtc_, "get-transceiver", gint(i), &transceiver);
      if (!transceiver) break;
      GstWebRTCRTPSender* sender = nullptr;
      g_object_get(transceiver, "sender", &sender, nullptr);
      gst_object_unref(transceiver);
      if (!sender) continue;
      GstWebRTCDTLSTransport* transport = nullptr;
      g_object_get(sender, "transport", &transport, nullptr);
      gst_object_unref(sender);
      add(transport);
    }
    GstWebRTCSCTPTransport* sctp = nullptr;
    g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
    if (sctp) {
      GstWebRTCDTLSTransport* transport = nullptr;
      if (has_property(sctp, "transport")) g_object_get(sctp, "transport", &transport, nullptr);
      gst_object_unref(sctp);
      add(transport);
    }
    return out;
  }

  // True when every transport's peer has the vouched certificate, false while one is still
  // shaking hands, an error when a peer has another certificate or none can be read.
  Result<bool> check_remote_certificates() {
    std::optional<std::string> vouched;
    {
      std::lock_guard lock(mutex_);
      vouched = vouched_fingerprint_;
    }
    if (!vouched) return Error("no controller fingerprint to check the certificate against");
    auto transports = dtls_transports();
    if (transports.empty()) return Error("controller certificate unavailable");
    for (const auto& transport : transports) {
      GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
      g_object_get(transport.get(), "state", &state, nullptr);
      if (state != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) {
        watch_dtls_states(transports);
        return false;
      }
      gchar* pem = nullptr;
      g_object_get(transport.get(), "remote-certificate", &pem, nullptr);
      std::optional<std::string> actual = pem ? certificate_fingerprint(pem) : std::nullopt;
      g_free(pem);
      if (!actual) return Error("controller certificate unavailable");
      if (!fingerprint_matches(*vouched, *actual))
        return Error("controller certificate does not match the answer's fingerprint");
    }
    return true;
  }

  // Looks at the connection again when a DTLS transport changes state.
  void watch_dtls_states(const std::vector<GObjectRef<GstWebRTCDTLSTransport>>& transports) {
    if (dtls_watched_) return;
    dtls_watched_ = true;
    for (const auto& transport : transports)
      connect(transport.get(), "notify::state", G_CALLBACK(on_state_notify_dtls));
  }

  void watch_silence(std::shared_ptr<asio::steady_timer> timer) {
    timer->expires_after(SILENCE_CHECK_INTERVAL);
    timer->async_wait([weak = weak_from_this(), timer](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->reported_ == ConnectionState::Closed) return;
      // Silence alone says nothing while no video goes out: a live browser then sends nothing
      // that reaches a nicesrc (its connectivity checks are answered inside libnice, whose
      // keepalive checks fail the connection when the peer stops answering them). Silence
      // while video goes out does: the receiver no longer answers it.
      const std::int64_t last_rx = self->last_rx_->load();
      const auto silent = std::chrono::nanoseconds(monotonic_ns() - last_rx);
      const auto sent_since = std::chrono::nanoseconds(self->last_tx_->load() - last_rx);
      if (silent >= SILENCE_TIMEOUT && sent_since >= SILENCE_TIMEOUT) {
        self->report(ConnectionState::Disconnected);
        return;
      }
      self->watch_silence(timer);
    });
  }

  void close_channels() {
    std::vector<std::shared_ptr<ChannelEvents>> channels;
    {
      std::lock_guard guard(mutex_);
      channels.swap(channels_);
    }
    for (auto& channel : channels)
      channel->close();
  }

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<PeerEventHandler> handler_;
  StackIceServers ice_;
  std::string stun_url_;
  std::vector<std::string> turn_urls_;

  GstElement* pipeline_ = nullptr;  // owned
  GstElement* webrtc_ = nullptr;    // owned by the pipeline
  std::atomic<bool> closing_{false};
  std::shared_ptr<std::atomic<std::int64_t>> last_rx_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  // When the video track last handed a sample to the stack.
  std::shared_ptr<FeedRoom> feed_room_;  // set once, by add_video_track
  std::shared_ptr<std::atomic<std::int64_t>> last_tx_ =
      std::make_shared<std::atomic<std::int64_t>>(0);

  std::mutex mutex_;  // guards local_lines_, vouched_fingerprint_, channels_ and the two below
  std::vector<MediaLine> local_lines_;
  std::optional<std::string> vouched_fingerprint_;
  std::vector<std::shared_ptr<ChannelEvents>> channels_;
  // While create_data_channel emits on its thread: the appsink that webrtcbin adds for it.
  std::thread::id creating_channel_on_;
  GstElement* created_channel_sink_ = nullptr;  // a reference

  // Touched only on the strand.
  ConnectionState reported_ = ConnectionState::New;
  bool watching_silence_ = false;
  bool sctp_watched_ = false;
  enum class Verification { Pending, Passed, Failed };
  Verification verification_ = Verification::Pending;
  bool dtls_watched_ = false;

  friend class GstStack;
};

// ---- the video track ----

class GstVideoTrack final : public VideoTrack, public RtpSender {
 public:
  GstVideoTrack(std::shared_ptr<PeerCore> core, GstElement* appsrc, GstElement* payloader,
                std::uint32_t ssrc, std::shared_ptr<FeedRoom> room)
      : core_(std::move(core)),
        room_(std::move(room)),
        appsrc_(GST_ELEMENT(gst_object_ref(appsrc))),
        payloader_(GST_ELEMENT(gst_object_ref(payloader))),
        ssrc_(ssrc) {}
  ~GstVideoTrack() override {
    gst_object_unref(appsrc_);
    gst_object_unref(payloader_);
  }

  std::vector<std::uint32_t> ssrcs() const override { return {ssrc_}; }

  Result<std::vector<std::uint8_t>> send_payload_types() override {
    return core_->remote_payload_types();
  }

  asio::awaitable<Result<void>> write_sample(VideoSample sample, std::uint32_t ssrc,
                                             std::uint8_t payload_type) override {
    if (ssrc != ssrc_) co_return Error("unknown ssrc");
    if (!co_await room_->wait(co_await asio::this_coro::executor))
      co_return Error("video feed closed");
    if (payload_type != payload_type_) {
      g_object_set(payloader_, "pt", guint(payload_type), nullptr);
      payload_type_ = payload_type;
    }
    const bool key = is_idr_access_unit(sample.bytes);
    auto* bytes = new std::vector<std::uint8_t>(std::move(sample.bytes));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, bytes->data(), bytes->size(), 0, bytes->size(), bytes,
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); });
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(sample.timestamp.time_since_epoch())
            .count();
    const std::int64_t base = static_cast<std::int64_t>(gst_element_get_base_time(appsrc_));
    GST_BUFFER_PTS(buffer) = now > base ? GstClockTime(now - base) : 0;
    GST_BUFFER_DURATION(buffer) = GstClockTime(sample.duration.count());
    if (!key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    core_->note_video_sent();
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
    if (flow != GST_FLOW_OK) co_return Error(std::string("push: ") + gst_flow_get_name(flow));
    co_return ok();
  }

 private:
  std::shared_ptr<PeerCore> core_;
  std::shared_ptr<FeedRoom> room_;
  GstElement* appsrc_;
  GstElement* payloader_;
  const std::uint32_t ssrc_;
  std::uint8_t payload_type_ = H264_PAYLOAD_TYPE;
};

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* structure = event ? gst_event_get_structure(event) : nullptr;
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && structure &&
      gst_structure_has_name(structure, "GstForceKeyUnit"))
    (*static_cast<std::shared_ptr<KeyframeRequest>*>(data))->store(true);
  return GST_PAD_PROBE_OK;
}

void free_keyframe_request(gpointer data) {
  delete static_cast<std::shared_ptr<KeyframeRequest>*>(data);
}

Result<VideoTrackParts> PeerCore::add_video_track(VideoTrackConfig config) {
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* payloader = gst_element_factory_make("rtph264pay", nullptr);
  if (!appsrc || !payloader) {
    if (appsrc) gst_object_unref(appsrc);
    if (payloader) gst_object_unref(payloader);
    return Error("h264 payloader unavailable");
  }
  GstCaps* feed_caps = gst_caps_from_string(H264_FEED_CAPS);
  // A stack that falls behind holds the writer back after a few frames instead of queueing
  // without bound: the writer awaits room (FeedRoom) rather than blocking in the push.
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "block",
               FALSE, "max-buffers", guint64(APPSRC_MAX_BUFFERS), "max-bytes", guint64(0), "caps",
               feed_caps, nullptr);
  gst_caps_unref(feed_caps);
  g_object_set(payloader, "pt", guint(H264_PAYLOAD_TYPE), "ssrc", guint(config.ssrc),
               "config-interval", -1, "mtu", guint(RTP_MTU), nullptr);
  gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
  gst_bin_add_many(GST_BIN(pipeline_), appsrc, payloader, nullptr);
  if (!gst_element_link(appsrc, payloader)) return Error("cannot link the video feed");

  GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
  if (!sink) return Error("no webrtc sink pad");
  if (has_property(sink, "msid")) g_object_set(sink, "msid", STREAM_ID.data(), nullptr);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver) {
    // With the SSRC in the preferences the offer names it (a=ssrc with the msid), so the peer
    // maps our packets to the track before any has been sent.
    GstCaps* preferences = gst_caps_from_string(H264_CODEC_PREFERENCES);
    gst_caps_set_simple(preferences, "ssrc", G_TYPE_UINT, guint(config.ssrc), nullptr);
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", preferences, nullptr);
    // Answers the peer's NACKs by retransmission; webrtcbin then also offers RTX and "ccm fir".
    if (has_property(transceiver, "do-nack")) g_object_set(transceiver, "do-nack", TRUE, nullptr);
    gst_caps_unref(preferences);
    gst_object_unref(transceiver);
  }
  GstPad* source = gst_element_get_static_pad(payloader, "src");
  // webrtcbin turns the peer's picture loss indications and full intra requests into upstream
  // force-key-unit events; only the capture thread can act on them.
  if (config.keyframe_request)
    gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                      new std::shared_ptr<KeyframeRequest>(config.keyframe_request),
                      free_keyframe_request);
  const GstPadLinkReturn linked = gst_pad_link(source, sink);
  gst_object_unref(source);
  gst_object_unref(sink);
  if (linked != GST_PAD_LINK_OK) return Error("cannot link the payloader to webrtcbin");

  // The data channels need a playing webrtcbin.
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Error("webrtc pipeline does not start");

  feed_room_ = std::make_shared<FeedRoom>(appsrc);
  GstPad* feed = gst_element_get_static_pad(appsrc, "src");
  gst_pad_add_probe(feed, GST_PAD_PROBE_TYPE_BUFFER, on_feed_buffer_left,
                    new std::shared_ptr<FeedRoom>(feed_room_), free_feed_room);
  gst_object_unref(feed);
  auto track = std::make_shared<GstVideoTrack>(shared_from_this(), appsrc, payloader, config.ssrc,
                                               feed_room_);
  return VideoTrackParts{track, track};
}

class GstPeer final : public StackPeer {
 public:
  explicit GstPeer(std::shared_ptr<PeerCore> core) : core_(std::move(core)) {}

  asio::awaitable<Result<void>> set_remote_answer(std::string sdp) override {
    core_->vouch(sdp_fingerprint(sdp));
    co_return co_await core_->set_description(std::move(sdp), GST_WEBRTC_SDP_TYPE_ANSWER,
                                              "set-remote-description");
  }
  asio::awaitable<Result<void>> add_ice_candidate(signal::IceCandidateInit candidate) override {
    co_return core_->add_ice_candidate(candidate);
  }
  asio::awaitable<Result<void>> close() override { co_return co_await core_->close(); }

  asio::awaitable<Result<VideoTrackParts>> add_video_track(VideoTrackConfig config) override {
    co_return core_->add_video_track(config);
  }
  asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(
      std::string label) override {
    co_return core_->create_data_channel(label);
  }
  asio::awaitable<Result<std::string>> create_offer() override {
    co_return co_await core_->create_offer();
  }
  asio::awaitable<Result<void>> set_local_offer(std::string sdp) override {
    co_return co_await core_->set_description(std::move(sdp), GST_WEBRTC_SDP_TYPE_OFFER,
                                              "set-local-description");
  }
  asio::awaitable<std::optional<std::string>> local_description() override {
    co_return core_->description_text("local-description");
  }

 private:
  std::shared_ptr<PeerCore> core_;
};

class GstStack final : public WebRtcStack {
 public:
  explicit GstStack(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  asio::awaitable<Result<std::shared_ptr<StackPeer>>> build_peer(
      PeerConfig config, std::shared_ptr<PeerEventHandler> handler) override {
    ensure_gstreamer();
    StackIceServers ice = stack_ice_servers(config.ice_servers);
    auto core = std::make_shared<PeerCore>(executor_, std::move(handler), ice);
    for (const auto& server : config.ice_servers) {
      for (const auto& url : server.urls) {
        if (url.starts_with("stun:") && core->stun_url_.empty()) core->stun_url_ = url;
        if (url.starts_with("turn:") || url.starts_with("turns:")) core->turn_urls_.push_back(url);
      }
    }
    if (auto built = core->build(); !built) co_return std::move(built).error();
    co_return std::shared_ptr<StackPeer>(std::make_shared<GstPeer>(std::move(core)));
  }

 private:
  asio::any_io_executor executor_;
};

}  // namespace

StackIceServers stack_ice_servers(const std::vector<signal::IceServer>& servers) {
  StackIceServers out;
  for (const signal::IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      auto parsed = parse_ice_url(url);
      if (!parsed) continue;
      if (parsed->scheme == "stun") {
        if (out.stun_server) continue;
        std::string host_port = parsed->host_port;
        if (!has_port(host_port)) host_port += ":" + std::string(DEFAULT_STUN_PORT);
        out.stun_server = "stun://" + host_port;
      } else if (parsed->scheme == "turn" || parsed->scheme == "turns") {
        std::string host_port = parsed->host_port;
        if (!has_port(host_port))
          host_port +=
              ":" + std::string(parsed->scheme == "turns" ? DEFAULT_TURNS_PORT : DEFAULT_STUN_PORT);
        out.turn_servers.push_back(
            parsed->scheme + "://" + uri_escape(server.username.value_or("")) + ":" +
            uri_escape(server.credential.value_or("")) + "@" + host_port + parsed->query);
      }
    }
  }
  return out;
}

std::shared_ptr<WebRtcStack> make_gst_webrtc_stack(asio::any_io_executor executor) {
  return std::make_shared<GstStack>(std::move(executor));
}

}  // namespace nvr::rtc
