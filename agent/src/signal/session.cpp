// The signalling session: the connect attempt under its time-out, the reader and writer of the
// connection, the ping schedule, the fair loop over its five sources and the teardown.
#include "signal/session.hpp"

#include <openssl/ssl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <variant>

#include "runtime/select.hpp"
#include "signal/base64.hpp"
#include "signal/session_control.hpp"
#include "signal/trust_store.hpp"
#include "util/utf8.hpp"

namespace nvr::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view SECURE_SCHEME_PREFIX = "wss://";
constexpr std::string_view DEFAULT_PORT = "443";

struct Endpoint {
  std::string host;         // for DNS, SNI and the certificate check
  std::string port;         // the URL's, else 443
  std::string host_header;  // host, with the port when the URL names one
  std::string target;       // path and query
};

std::optional<Endpoint> parse_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "wss" || !parsed->has_authority()) return std::nullopt;
  Endpoint out;
  out.host = parsed->host_address();
  if (out.host.empty()) return std::nullopt;
  out.port = parsed->has_port() ? std::string(parsed->port()) : std::string(DEFAULT_PORT);
  if (out.port.empty()) out.port = DEFAULT_PORT;
  out.host_header = std::string(parsed->encoded_host_and_port());
  out.target = std::string(parsed->encoded_target());
  if (out.target.empty()) out.target = "/";
  return out;
}

std::unique_ptr<ssl::context> make_tls_context(std::string_view extra_trust_pem) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  tls->set_verify_mode(ssl::verify_peer);
  error_code ignored;  // a bundle that adds nothing leaves the list empty: every server fails
  tls->add_certificate_authority(
      asio::buffer(builtin_trust_pem().data(), builtin_trust_pem().size()), ignored);
  if (!extra_trust_pem.empty())
    tls->add_certificate_authority(asio::buffer(extra_trust_pem.data(), extra_trust_pem.size()),
                                   ignored);
  return tls;
}

HostAddresses system_lookup(const std::string& host, const std::string& port) {
  asio::io_context io;
  tcp::resolver resolver(io);
  HostAddresses out;
  const auto results = resolver.resolve(host, port, out.error);
  for (const auto& entry : results)
    out.addresses.push_back(entry.endpoint().address().to_string());
  return out;
}

// Where a lookup or the attempt's timer puts its outcome; nothing: the time limit passed.
using LookupOutcome = std::optional<HostAddresses>;

// What the attempt's timer may need to stop.
struct Attempt {
  explicit Attempt(asio::any_io_executor executor) : timer(executor) {}
  asio::steady_timer timer;
  rt::Sender<LookupOutcome> lookup_done;
  std::shared_ptr<Connection> connection;
  bool timed_out = false;
};

// One item of the loop: a ping tick, a frame or the end of the connection, or an event.
struct PingTick {};
struct ConnectionItem {
  ServerFrame text;  // nothing: the stream ended or failed
};
using LoopItem = std::variant<PingTick, ConnectionItem, SessionEvent, rtc::PeerEvent, ui::UiEvent>;

}  // namespace

Connection::Connection(asio::any_io_executor executor, std::unique_ptr<ssl::context> tls_context)
    : tls(std::move(tls_context)), ws(executor, *tls) {}

void set_message_limits(Connection& connection) {
  connection.ws.read_message_max(MAX_SERVER_MESSAGE);
  connection.ws.auto_fragment(false);
}

asio::awaitable<void> run_reader(std::shared_ptr<Connection> connection,
                                 rt::Sender<ServerFrame> frames,
                                 std::function<bool()> writer_keeps_up, rt::Waker resume) {
  auto room = [&] { return frames.size() < FRAMES_WAITING || !frames.receiver_alive(); };
  beast::flat_buffer buffer;
  for (;;) {
    while (!room() || !writer_keeps_up())
      co_await resume.wait_until(std::nullopt);
    if (!frames.receiver_alive()) co_return;
    error_code ec;
    co_await connection->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (connection->ws.got_text()) (void)frames.push(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
  while (!room())
    co_await resume.wait_until(std::nullopt);
  (void)frames.push(std::nullopt);
}

std::string server_url() {
  const char* value = std::getenv("NVR_SERVER");
  if (value != nullptr) {
    const std::string_view text(value);
    if (utf8::is_valid(text) && text.starts_with(SECURE_SCHEME_PREFIX)) return std::string(text);
  }
  return std::string(DEFAULT_SERVER_URL);
}

Error connect_error_context(const error_code& error) {
  return Error(error.message()).context("connect");
}

asio::awaitable<Result<std::shared_ptr<Connection>>> connect_websocket(
    asio::any_io_executor executor, std::string url, std::chrono::steady_clock::duration timeout,
    std::string extra_trust_pem, HostLookup lookup) {
  auto attempt = std::make_shared<Attempt>(executor);
  auto [lookup_tx, lookup_rx] = rt::unbounded_queue<LookupOutcome>();
  attempt->lookup_done = lookup_tx;
  attempt->timer.expires_after(timeout);
  attempt->timer.async_wait([attempt](const error_code& ec) {
    if (ec) return;  // the attempt ended first
    attempt->timed_out = true;
    (void)attempt->lookup_done.push(std::nullopt);
    if (attempt->connection) {
      error_code ignored;
      beast::get_lowest_layer(attempt->connection->ws).socket().close(ignored);
    }
  });
  auto fail = [&](const error_code& ec) -> Error {
    attempt->timer.cancel();
    if (attempt->timed_out || ec == beast::error::timeout) return Error("connect timeout");
    return connect_error_context(ec);
  };

  const auto endpoint = parse_endpoint(url);
  if (!endpoint) co_return fail(make_error_code(boost::system::errc::invalid_argument));
  attempt->connection = std::make_shared<Connection>(executor, make_tls_context(extra_trust_pem));
  WebSocket& ws = attempt->connection->ws;
  error_code ec;

  // A running getaddrinfo cannot be cancelled: the lookup gets a thread of its own, and its result
  // goes to a queue that is gone once the attempt has ended.
  if (!lookup) lookup = system_lookup;
  try {
    std::thread([lookup = std::move(lookup), host = endpoint->host, port = endpoint->port,
                 done = std::move(lookup_tx)] {
      (void)done.push(lookup(host, port));
    }).detach();
  } catch (const std::system_error&) {
    co_return fail(make_error_code(boost::system::errc::resource_unavailable_try_again));
  }
  auto looked_up = co_await lookup_rx.async_recv(asio::use_awaitable);
  attempt->lookup_done = {};
  if (!looked_up || !*looked_up || attempt->timed_out)
    co_return fail(asio::error::operation_aborted);
  if ((*looked_up)->error) co_return fail((*looked_up)->error);
  std::uint16_t port = 0;
  const auto& port_text = endpoint->port;
  if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec !=
      std::errc())
    co_return fail(make_error_code(boost::system::errc::invalid_argument));
  std::vector<tcp::endpoint> addresses;
  for (const auto& text : (*looked_up)->addresses) {
    const auto address = asio::ip::make_address(text, ec);
    if (ec) co_return fail(ec);
    addresses.emplace_back(address, port);
  }

  co_await beast::get_lowest_layer(ws).async_connect(addresses,
                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && attempt->timed_out) ec = asio::error::operation_aborted;
  if (ec) co_return fail(ec);

  auto& tls_stream = ws.next_layer();
  if (SSL_set_tlsext_host_name(tls_stream.native_handle(), endpoint->host.c_str()) != 1)
    co_return fail(
        error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  tls_stream.set_verify_callback(ssl::host_name_verification(endpoint->host));
  co_await tls_stream.async_handshake(ssl::stream_base::client,
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && attempt->timed_out) ec = asio::error::operation_aborted;
  if (ec) co_return fail(ec);

  co_await ws.async_handshake(endpoint->host_header, endpoint->target,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && attempt->timed_out) ec = asio::error::operation_aborted;
  if (ec) co_return fail(ec);

  attempt->timer.cancel();
  co_return std::move(attempt->connection);
}

asio::awaitable<Error> run_session(std::shared_ptr<ui::UiShared> ui, const DeviceKey& key,
                                   std::string& password, rt::Receiver<ui::UiEvent>& ui_events,
                                   const SessionServices& services,
                                   const SessionSettings& settings) {
  const auto executor = co_await asio::this_coro::executor;
  // The reader and the writer share the stream; its strand keeps them apart.
  const asio::any_io_executor strand = asio::make_strand(executor);
  auto connected = co_await connect_websocket(strand, server_url(), settings.connect_timeout,
                                              settings.extra_trust_pem, settings.lookup);
  if (!connected) co_return std::move(connected).error();
  std::shared_ptr<Connection> connection = std::move(*connected);
  set_message_limits(*connection);

  auto [outgoing_tx, outgoing_rx] = rt::unbounded_queue<ToServer>();
  auto [events_tx, events_rx] = rt::unbounded_queue<SessionEvent>();
  auto [peer_tx, peer_rx] = rt::unbounded_queue<rtc::PeerEvent>();
  // Bounded: frames from outside wait in the connection, not here.
  auto [frames_tx, frames_rx] = rt::bounded_queue<ServerFrame>(FRAMES_WAITING);
  const rt::Waker resume_reader(strand);

  auto writer_cancel = std::make_shared<asio::cancellation_signal>();
  SendText send = [connection, resume_reader,
                   limit = settings.write_timeout](std::string text) -> asio::awaitable<bool> {
    // A frame that is not written out in time ends the connection as a failed write does, and
    // the reader then sees the connection's end.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    timer.async_wait([connection](const error_code& ec) {
      if (ec) return;
      error_code ignored;
      beast::get_lowest_layer(connection->ws).socket().close(ignored);
    });
    error_code ec;
    connection->ws.text(true);
    co_await connection->ws.async_write(asio::buffer(text),
                                        asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    resume_reader.notify();
    co_return !ec;
  };
  asio::co_spawn(
      strand,
      [send = std::move(send), queue = std::move(outgoing_rx),
       resume_reader]() mutable -> asio::awaitable<void> {
        co_await run_writer(std::move(send), std::move(queue));
        resume_reader.notify();  // the queue has gone with the writer: the reader may go on
      },
      asio::bind_cancellation_slot(writer_cancel->slot(), [writer_cancel](std::exception_ptr) {}));
  const OutgoingSender backlog = outgoing_tx;
  asio::co_spawn(strand,
                 run_reader(
                     connection, std::move(frames_tx),
                     [backlog] { return backlog.size() < OUTGOING_BACKLOG; }, resume_reader),
                 asio::detached);

  SignalContext ctx{password, std::nullopt, ui,      make_session_table(), outgoing_tx, events_tx,
                    peer_tx,  key,          services};
  const OutgoingSender own_outgoing = outgoing_tx;
  (void)own_outgoing.push(
      to_server::AgentHello{base64_encode(key.public_key()), std::string(AGENT_VERSION)});

  rt::PeriodicSchedule ping(rt::SteadyClock::now(), settings.ping_interval);
  rt::FairSelect<LoopItem> select(executor);
  select.add_schedule(ping, [] { return PingTick{}; });
  select.add_queue(frames_rx, [resume_reader](ServerFrame f) {
    resume_reader.notify();  // room for the next frame
    return ConnectionItem{std::move(f)};
  });
  select.add_queue(events_rx, [](SessionEvent e) { return e; });
  select.add_queue(peer_rx, [](rtc::PeerEvent e) { return e; });
  select.add_queue(ui_events, [](ui::UiEvent e) { return e; });

  for (bool running = true; running;) {
    LoopItem item = co_await select.next();
    switch (item.index()) {
      case 0:
        (void)own_outgoing.push(to_server::Ping{});
        break;
      case 1: {
        auto& frame = std::get<ConnectionItem>(item);
        if (!frame.text) {
          running = false;
          break;
        }
        if (auto message = deserialize_to_client(*frame.text))
          co_await handle_server_message(ctx, std::move(*message));
        break;
      }
      case 2:
        handle_session_event(ctx, std::move(std::get<SessionEvent>(item)));
        break;
      case 3:
        co_await handle_peer_event(ctx, std::move(std::get<rtc::PeerEvent>(item)));
        break;
      case 4:
        co_await handle_ui_event(ctx, std::move(std::get<ui::UiEvent>(item)));
        break;
    }
  }

  // Teardown: close every peer, hand the password back, stop the writer and let the connection go.
  SessionTable sessions = std::move(ctx.sessions);
  ctx.sessions = make_session_table();
  for (auto& [id, entry] : sessions) {
    if (entry.peer) co_await rtc::close_peer(*entry.peer);
  }
  sessions.clear();
  password = ctx.password;
  ui_events.set_on_ready(nullptr);
  asio::dispatch(strand, [writer_cancel, connection] {
    writer_cancel->emit(asio::cancellation_type::terminal);
    error_code ignored;
    beast::get_lowest_layer(connection->ws).socket().close(ignored);
  });
  co_return Error("server closed");
}

}  // namespace nvr::signal
