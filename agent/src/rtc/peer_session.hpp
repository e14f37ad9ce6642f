// Builds the WebRTC side of one accepted support session: the connection with its H.264 track
// and the "input" and "chat" channels, the offer bound to the session key, the shared records,
// and the four media tasks.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/media_tasks.hpp"
#include "rtc/peer_api.hpp"
#include "rtc/session_records.hpp"
#include "rtc/webrtc_stack.hpp"
#include "runtime/queue.hpp"
#include "signal/protocol.hpp"
#include "signal/session_mac.hpp"

namespace nvr::rt {
class Runtime;
}

namespace nvr::rtc {

// The task that reads the controller's input events from the "input" channel.
using InputTaskFactory = std::function<asio::awaitable<void>(
    std::shared_ptr<DataChannel> input, std::shared_ptr<SharedDisplayRect> capture_rect,
    std::shared_ptr<RequestedDisplay> requested_display)>;

// What a session's media needs from outside the stack.
struct PeerSessionDeps {
  CaptureLauncher capture;
  InputTaskFactory input_task;
  // The primary display's rectangle at the origin: capture_rect before the first capture step.
  std::function<DisplayRect()> primary_display;
  std::chrono::steady_clock::duration screens_retry_delay = SCREENS_RETRY_DELAY;
  // What computes the offer's fingerprint MAC.
  signal::HmacSha256 hmac = signal::openssl_hmac_sha256;
};

// The set-up on any stack; the four media tasks are started on `tasks`.
asio::awaitable<Result<PeerSessionPtr>> start_peer_session(
    WebRtcStack& stack, asio::any_io_executor tasks, const PeerSessionDeps& deps,
    std::string session, std::vector<signal::IceServer> ice_servers, SessionKeyPtr session_key,
    signal::OutgoingSender outgoing, rt::Sender<PeerEvent> peer_events);

// A random SSRC from a thread-local generator seeded by the operating system.
std::uint32_t random_ssrc();

// The production starter: webrtcbin, with the media tasks on the runtime's worker pool.
std::shared_ptr<PeerStarter> make_webrtc_peer_starter(rt::Runtime& runtime, PeerSessionDeps deps);

// The same on a given stack (tests run it against fakes and real peers).
std::shared_ptr<PeerStarter> make_peer_starter(std::shared_ptr<WebRtcStack> stack,
                                               asio::any_io_executor tasks, PeerSessionDeps deps);

}  // namespace nvr::rtc
