// The operations that the peer session set-up, the event handler and the media tasks ask of the
// WebRTC stack, as small interfaces. gst_webrtc.cpp implements them on GStreamer's webrtcbin; the
// unit tests fake them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/peer_api.hpp"
#include "signal/protocol.hpp"
#include "util/error.hpp"

namespace nvr::rtc {

namespace asio = boost::asio;

// The one codec the agent offers.
inline constexpr std::string_view H264_MIME_TYPE = "video/H264";
inline constexpr std::uint32_t H264_CLOCK_RATE = 90000;
inline constexpr std::string_view H264_FMTP_LINE =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr std::uint8_t H264_PAYLOAD_TYPE = 102;
inline constexpr std::string_view STREAM_ID = "nvr";
inline constexpr std::string_view TRACK_ID = "screen";
inline constexpr std::string_view TRACK_LABEL = "screen";
inline constexpr std::string_view INPUT_CHANNEL_LABEL = "input";
inline constexpr std::string_view CHAT_CHANNEL_LABEL = "chat";

// The connection states the stack reports to the handler.
enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

// What the stack reports for one connection. Called from the stack's own threads; every call
// returns at once (it only pushes onto queues, logs, or sets flags).
class PeerEventHandler {
 public:
  virtual ~PeerEventHandler() = default;
  // One gathered local candidate in its JSON form.
  virtual void on_ice_candidate(signal::IceCandidateInit candidate) = 0;
  // Connected is reported only once the peer's DTLS certificate has the fingerprint that the
  // controller's answer vouched for.
  virtual void on_connection_state_change(ConnectionState state) = 0;
  // The peer's DTLS certificate does not have that fingerprint, or the stack cannot give it: the
  // connection must not be used, and no Connected follows. Called at most once per connection.
  virtual void on_peer_unverified(std::string error) = 0;
};

// One encoded access unit with its timing.
struct VideoSample {
  std::vector<std::uint8_t> bytes;
  std::chrono::steady_clock::time_point timestamp;
  std::chrono::nanoseconds duration{0};
};

// The sending side of the video track.
class RtpSender {
 public:
  virtual ~RtpSender() = default;
  // The payload types of the codecs negotiated for this sender, in order.
  virtual Result<std::vector<std::uint8_t>> send_payload_types() = 0;
};

// The local track that is fed whole encoded frames and packetises them itself.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // The SSRCs of the track's encodings, in order.
  virtual std::vector<std::uint32_t> ssrcs() const = 0;
  // Hands one access unit to the stack; the bytes are moved, not copied. When the stack already
  // holds FRAME_QUEUE_DEPTH samples it waits for room, awaited, never blocking the thread.
  virtual asio::awaitable<Result<void>> write_sample(VideoSample sample, std::uint32_t ssrc,
                                                     std::uint8_t payload_type) = 0;
};

struct VideoTrackConfig {
  std::uint32_t ssrc = 0;
  // Set when the peer asks for a key frame; the stack only ever sets it.
  std::shared_ptr<std::atomic<bool>> keyframe_request;
};

struct VideoTrackParts {
  std::shared_ptr<VideoTrack> track;
  std::shared_ptr<RtpSender> sender;
};

// A peer connection while it is being built. Each operation is awaited in the order of the
// set-up: add the video track, create the data channels, create the offer, set it as the local
// description, read the local description back.
class StackPeer : public PeerConnection {
 public:
  virtual asio::awaitable<Result<VideoTrackParts>> add_video_track(VideoTrackConfig config) = 0;
  // An ordered, reliable channel announced in band to the peer.
  virtual asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(
      std::string label) = 0;
  virtual asio::awaitable<Result<std::string>> create_offer() = 0;
  virtual asio::awaitable<Result<void>> set_local_offer(std::string sdp) = 0;
  virtual asio::awaitable<std::optional<std::string>> local_description() = 0;
};

struct PeerConfig {
  std::vector<signal::IceServer> ice_servers;
};

class WebRtcStack {
 public:
  virtual ~WebRtcStack() = default;
  // Builds a connection; from here on the stack calls `handler` from its own threads.
  virtual asio::awaitable<Result<std::shared_ptr<StackPeer>>> build_peer(
      PeerConfig config, std::shared_ptr<PeerEventHandler> handler) = 0;
};

// The ICE servers in the form webrtcbin takes: "stun://host:port" for its one STUN server and
// "turn://user:credential@host:port?query" (or turns://) for each TURN server, user and credential
// URI-escaped. webrtcbin takes a single STUN server: the first STUN url wins, later ones are left
// out. Urls of other schemes are left out too.
struct StackIceServers {
  std::optional<std::string> stun_server;
  std::vector<std::string> turn_servers;
};
StackIceServers stack_ice_servers(const std::vector<signal::IceServer>& servers);

// The webrtcbin-based stack. Completions of the stack's operations and its timers run on
// `executor` (the worker pool).
std::shared_ptr<WebRtcStack> make_gst_webrtc_stack(asio::any_io_executor executor);

}  // namespace nvr::rtc
