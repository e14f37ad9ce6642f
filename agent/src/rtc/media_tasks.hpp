// The media tasks of one live session: the display list announcements on "input", the
// counsellor's chat lines from "chat", and the video sender that starts the capture thread once
// the connection is up and writes its frames to the video track.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rtc/peer_api.hpp"
#include "rtc/session_records.hpp"
#include "rtc/webrtc_stack.hpp"
#include "runtime/queue.hpp"

namespace nvr::rtc {

inline constexpr int SCREENS_SEND_ATTEMPTS = 40;
inline constexpr std::chrono::milliseconds SCREENS_RETRY_DELAY{250};
inline constexpr std::size_t MAX_DC_MESSAGE = 4096;
inline constexpr std::size_t MAX_CHAT_CHARS = 500;
inline constexpr std::chrono::milliseconds CONNECT_POLL_INTERVAL{50};
// One thirtieth of a second as a 32-bit float gives 33,333,335 ns: the sample duration.
inline constexpr std::chrono::nanoseconds FRAME_INTERVAL{33'333'335};

// {"cur":1,"m":"screens","n":2}
std::string screens_message(const ScreensUpdate& update);

// The chat text of one received message, cut to MAX_CHAT_CHARS characters; nothing when the
// message is too long, not a JSON object with a string "s", or has trailing characters.
std::optional<std::string> parse_chat_message(std::string_view bytes);

// {"s":text}
std::string chat_message(std::string_view text);

// Sends each display announcement on the "input" channel, trying a refused one up to
// SCREENS_SEND_ATTEMPTS times with `retry_delay` after every failure. Ends when `updates` closes.
asio::awaitable<void> announce_screens(
    rt::Receiver<ScreensUpdate> updates, std::shared_ptr<std::atomic<bool>> stopped,
    std::shared_ptr<DataChannel> input,
    std::chrono::steady_clock::duration retry_delay = SCREENS_RETRY_DELAY);

// Turns the counsellor's chat messages into ChatReceived events. Ends when the channel closes.
asio::awaitable<void> run_chat_reader(std::shared_ptr<DataChannel> chat,
                                      rt::Sender<PeerEvent> peer_events);

// The body of the capture thread, given what it owns: the sending end of the frame queue, the
// session's `stopped`, `capture_rect` and `requested_display`, the only sending end of the
// display announcements, and the peer's key-frame requests.
using CaptureLauncher = std::function<void(
    rt::Sender<EncodedFrame> frames, std::shared_ptr<std::atomic<bool>> stopped,
    std::shared_ptr<SharedDisplayRect> capture_rect,
    std::shared_ptr<RequestedDisplay> requested_display, rt::Sender<ScreensUpdate> screen_updates,
    std::shared_ptr<KeyframeRequest> keyframe_request)>;

struct VideoSenderContext {
  std::shared_ptr<RtpSender> sender;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<VideoTrack> track;
  std::shared_ptr<SharedDisplayRect> capture_rect;
  std::shared_ptr<RequestedDisplay> requested_display;
  rt::Sender<ScreensUpdate> screen_updates;
  std::shared_ptr<KeyframeRequest> keyframe_request = std::make_shared<KeyframeRequest>(false);
};

// Waits for the connection, starts `launch` on a new detached thread and writes every frame it
// produces as one sample. Ends when `stopped` comes before `connected`, when nothing was
// negotiated, when the frame queue closes or when a write fails.
asio::awaitable<void> run_video_sender(VideoSenderContext context, CaptureLauncher launch);

}  // namespace nvr::rtc
