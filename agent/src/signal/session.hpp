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
#include <memory>
#include <optional>
#include <string>

#include "runtime/queue.hpp"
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

// One connect attempt, DNS to the WebSocket upgrade, all under `timeout`: "connect timeout" when
// it runs out, the client's error under "connect" when the attempt fails. The stream is bound to
// `executor`, which must serialise its users (a strand or a single-threaded context).
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect_websocket(
    boost::asio::any_io_executor executor, std::string url,
    std::chrono::steady_clock::duration timeout, std::string extra_trust_pem);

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
