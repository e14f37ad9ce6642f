// One signalling session: one secure WebSocket connection to the signalling server, from the
// connect attempt until the connection is gone, serving the server's messages, the blocking-pool
// results, the peer events and the window's requests in one fair loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/queue.hpp"
#include "runtime/select.hpp"
#include "signal/device_key.hpp"
#include "signal/session_settings.hpp"
#include "signal/signal_context.hpp"
#include "ui/ui_shared.hpp"
#include "util/error.hpp"

namespace nvr::signal {

// NVR_SERVER when it is UTF-8 text beginning with "wss://", else the built-in endpoint.
std::string server_url();

// The WebSocket client's connect error under the context "connect".
Error connect_error_context(const boost::system::error_code& error);

using WebSocket =
    boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

// An open connection; the TLS context lives as long as the stream that uses it.
struct Connection {
  Connection(boost::asio::any_io_executor executor, std::unique_ptr<boost::asio::ssl::context> tls);
  std::unique_ptr<boost::asio::ssl::context> tls;
  WebSocket ws;
};

// The longest message taken from the server. The longest legitimate one is an offer or answer
// relay of some kilobytes; a longer one is a read error, which ends the session.
inline constexpr std::size_t MAX_SERVER_MESSAGE = 1024 * 1024;
// Frames read off the connection that the loop has not taken yet. While there are this many,
// nothing more is read, so a server that sends faster than the loop serves is held back by TCP.
inline constexpr std::size_t FRAMES_WAITING = 1;
// Messages waiting for the writer beyond which the reader stops too: a server that does not read
// what the agent answers cannot make the agent's queue grow while the write time limit runs.
inline constexpr std::size_t OUTGOING_BACKLOG = 64;

// One connect attempt, DNS to the WebSocket upgrade, all under `timeout`: "connect timeout" when
// it runs out, the client's error under "connect" when the attempt fails. The stream is bound to
// `executor`, which must serialise its users (a strand or a single-threaded context). The name
// lookup runs on a thread of its own (`lookup`, or the system's resolver when empty), so that
// the time limit holds whatever the lookup does.
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect_websocket(
    boost::asio::any_io_executor executor, std::string url,
    std::chrono::steady_clock::duration timeout, std::string extra_trust_pem,
    HostLookup lookup = {});

// Sets the connection's limits: MAX_SERVER_MESSAGE for reading, and every message written as one
// frame, whatever its size.
void set_message_limits(Connection& connection);

// A frame from the server for the loop; nothing: the stream ended or failed.
using ServerFrame = std::optional<std::string>;

// Hands every text frame of the connection to `frames`, then one end item when the stream ends or
// fails. Reads the next frame only when fewer than FRAMES_WAITING wait in `frames` and
// `writer_keeps_up` says so; `resume` must be notified whenever either may have changed (the loop
// took a frame, the writer sent one or ended). Runs on the connection's strand, as does `resume`.
boost::asio::awaitable<void> run_reader(std::shared_ptr<Connection> connection,
                                        rt::Sender<ServerFrame> frames,
                                        std::function<bool()> writer_keeps_up, rt::Waker resume);

// Runs one signalling session to its end and returns why it ended: "connect timeout", a "connect"
// error, or "server closed". `password` is read at the start and holds the session's latest
// password at the end; `ui_events` is lent for the session's life. Runs on a single-threaded
// executor (the main context): the connection's strand is made on top of it, and the session's
// state is touched only by this coroutine.
boost::asio::awaitable<Error> run_session(std::shared_ptr<ui::UiShared> ui, const DeviceKey& key,
                                          std::string& password,
                                          rt::Receiver<ui::UiEvent>& ui_events,
                                          const SessionServices& services,
                                          const SessionSettings& settings);

}  // namespace nvr::signal
