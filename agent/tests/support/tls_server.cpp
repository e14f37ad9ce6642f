// The loopback TLS WebSocket server and its test certificate authority.
#include "support/tls_server.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <stdexcept>

namespace nvr::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(what);
}

// Takes ownership of `bio`. BIO_get_mem_data only lends a pointer into the BIO's own memory, so
// the text is copied out before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher and password arguments write the key unencrypted, so the server can load it
  // without a password callback.
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("PEM_write_bio_PrivateKey");
  return bio_text(bio);
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_X509(bio, cert) != 1) fail("PEM_write_bio_X509");
  return bio_text(bio);
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // The context lets OpenSSL work out values that depend on the certificates, such as "hash" from
  // the subject's public key. The key and names must therefore be set on `cert` before extensions
  // are added.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("X509_add_ext");
  // X509_add_ext stored its own copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (itself when `issuer` is null).
X509* make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                       EVP_PKEY* issuer_key, const std::string& dns_name, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour ago until one day from now, so a certificate used right after it was made
  // is already inside its validity period.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  // This pointer belongs to the certificate: adding the entry edits the subject in place, and the
  // name must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // The issuer name is copied, so for a root the subject has to be complete by now. A root names
  // itself as issuer.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  // This must also be on the root, because the "keyid:always" extension of an issued certificate
  // is taken from the issuer's subject key identifier.
  add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth");
    const std::string san = "DNS:" + dns_name + ",IP:127.0.0.1";
    add_extension(cert, &ctx, NID_subject_alt_name, san.c_str());
  }
  // Signing comes last, since the signature covers every field and extension set above.
  if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) fail("X509_sign");
  return cert;
}

using WsStream = beast::websocket::stream<ssl::stream<beast::tcp_stream>>;

// Sends queued items in order until a close item, a failed write or the end of the queue. It
// shares ownership of the stream and the counter, so both outlive the reading coroutine if that
// one ends first.
asio::awaitable<void> write_loop(std::shared_ptr<WsStream> ws,
                                 rt::Receiver<ServerConnection::Outgoing> outgoing,
                                 std::shared_ptr<std::atomic<std::size_t>> sent) {
  for (;;) {
    auto item = co_await outgoing.recv();
    if (!item) co_return;
    boost::system::error_code ec;
    if (item->kind == ServerConnection::Outgoing::Kind::Close) {
      co_await ws->async_close(beast::websocket::close_code::normal,
                               asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    // Sets the type of the messages that follow; false selects binary.
    ws->text(item->kind == ServerConnection::Outgoing::Kind::Text);
    for (std::size_t i = 0; i < item->repeat; ++i) {
      co_await ws->async_write(asio::buffer(item->bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Counts each repetition after its write succeeded: one item with `repeat` 3 adds 3.
      ++*sent;
    }
  }
}

// Reads one WebSocket frame off the TLS stream as it came: its first header byte, then the
// payload unmasked. Nothing when the stream ends or the frame is malformed.
asio::awaitable<std::optional<std::string>> read_raw_frame(WsStream& ws) {
  auto& stream = ws.next_layer();
  boost::system::error_code ec;
  // A short read gives nothing instead of a partial string. The lambda refers to this coroutine's
  // locals, which stay alive because it is awaited here.
  auto read_exactly = [&](std::size_t n) -> asio::awaitable<std::optional<std::string>> {
    std::string bytes(n, '\0');
    co_await asio::async_read(stream, asio::buffer(bytes),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return bytes;
  };
  auto header = co_await read_exactly(2);
  if (!header) co_return std::nullopt;
  const auto b1 = static_cast<std::uint8_t>((*header)[1]);
  // The low seven bits hold the length itself up to 125; 126 and 127 announce a longer length in
  // the next 2 or 8 bytes, most significant first. A second byte of 0xFE means masked with 126,
  // and following bytes 0x01 0x00 then give (1 << 8) | 0 = 256.
  std::uint64_t length = b1 & 0x7F;
  if (length >= 126) {
    auto extended = co_await read_exactly(length == 126 ? 2 : 8);
    if (!extended) co_return std::nullopt;
    length = 0;
    for (char c : *extended)
      length = (length << 8) | static_cast<std::uint8_t>(c);
  }
  // A zero mask leaves the payload unchanged under XOR, so unmasked frames need no separate path
  // below.
  std::string mask(4, '\0');
  if ((b1 & 0x80) != 0) {
    auto key = co_await read_exactly(4);
    if (!key) co_return std::nullopt;
    mask = *key;
  }
  // Checked before the payload is allocated, so a length above 64 MiB ends the reading instead of
  // reserving that much memory.
  if (length > (64u << 20)) co_return std::nullopt;
  auto payload = co_await read_exactly(static_cast<std::size_t>(length));
  if (!payload) co_return std::nullopt;
  for (std::size_t i = 0; i < payload->size(); ++i)
    (*payload)[i] = static_cast<char>((*payload)[i] ^ mask[i % 4]);
  // A final text frame holding "hi" comes back as the byte 0x81 followed by "hi".
  co_return std::string(1, (*header)[0]) + *payload;
}

}  // namespace

// Owns the OpenSSL objects and keeps their types out of the header. Both free functions accept
// null, so a constructor that fails halfway still cleans up.
struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  long next_serial = 2;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_EC_gen("P-256");
  if (impl_->key == nullptr) fail("EVP_EC_gen");
  // The root signs itself and takes serial 1; issued certificates count up from 2, so serials stay
  // distinct within one authority.
  impl_->cert = make_certificate(impl_->key, name, nullptr, impl_->key, "", 1);
  root_ = {cert_pem(impl_->cert), key_pem(impl_->key)};
}

// Defined here because destroying the unique_ptr needs the complete Impl type.
TestCa::~TestCa() = default;

// Makes a new key for each certificate. The caller gets PEM text only, so the OpenSSL objects are
// freed before returning.
PemPair TestCa::issue(const std::string& dns_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("EVP_EC_gen");
  X509* cert =
      make_certificate(key, dns_name, impl_->cert, impl_->key, dns_name, impl_->next_serial++);
  PemPair out{cert_pem(cert), key_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::vector<std::string> ServerConnection::request_headers() const {
  std::lock_guard lock(mutex_);
  return headers_;
}

std::optional<std::string> ServerConnection::next_frame(Deadline timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return !frames_.empty() || closed_; });
  // The queue is checked before the closed flag matters, so frames that arrived before the client
  // left are still handed out.
  if (frames_.empty()) return std::nullopt;
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

bool ServerConnection::wait_closed(Deadline timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

void ServerConnection::send_text(std::string text) {
  outgoing_.push({Outgoing::Kind::Text, std::move(text)});
}
void ServerConnection::send_text_repeated(std::string text, std::size_t count) {
  outgoing_.push({Outgoing::Kind::Text, std::move(text), count});
}
void ServerConnection::send_binary(std::string bytes) {
  outgoing_.push({Outgoing::Kind::Binary, std::move(bytes)});
}
// Queued like any message: sends made earlier go out first, and anything queued after it is not
// written, because the write loop ends there.
void ServerConnection::close() {
  outgoing_.push({Outgoing::Kind::Close, {}});
}

void ServerConnection::push_frame(std::string frame) {
  {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
  }
  changed_.notify_all();
}

void ServerConnection::mark_closed() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

// Port 0 lets the system pick a free port, which is read back for port(). The accept coroutine is
// spawned before the thread starts, since run() would return at once with no work.
TlsWebSocketServer::TlsWebSocketServer(const PemPair& identity, ServerReading reading)
    : tls_(ssl::context::tls_server),
      acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
      reading_(reading) {
  tls_.use_certificate_chain(asio::buffer(identity.certificate));
  tls_.use_private_key(asio::buffer(identity.private_key), ssl::context::pem);
  port_ = acceptor_.local_endpoint().port();
  start_accepting();
  thread_ = std::thread([this] { io_.run(); });
}

// The thread uses the members, so it must have ended before they are destroyed. Stopping the
// context makes run() return even with connections still open.
TlsWebSocketServer::~TlsWebSocketServer() {
  io_.stop();
  thread_.join();
}

void TlsWebSocketServer::start_accepting() {
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          tcp::socket socket =
              co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          // Each connection gets its own coroutine, so a slow handshake does not hold up the next
          // accept. The lambda owns the socket, and co_spawn keeps the lambda alive while its
          // coroutine runs.
          asio::co_spawn(
              io_,
              [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                auto ws = std::make_shared<WsStream>(beast::tcp_stream(std::move(socket)), tls_);
                boost::system::error_code err;
                co_await ws->next_layer().async_handshake(
                    ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, err));
                if (err) co_return;
                beast::flat_buffer buffer;
                beast::http::request<beast::http::string_body> request;
                // The upgrade request is read separately, so its headers can be kept for
                // request_headers() before the same request completes the WebSocket handshake.
                co_await beast::http::async_read(ws->next_layer(), buffer, request,
                                                 asio::redirect_error(asio::use_awaitable, err));
                if (err) co_return;
                co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, err));
                if (err) co_return;
                auto [tx, rx] = rt::unbounded_queue<ServerConnection::Outgoing>();
                // The constructor is private and open to this class as a friend, which
                // std::make_shared could not use.
                std::shared_ptr<ServerConnection> connection(new ServerConnection(std::move(tx)));
                {
                  std::lock_guard lock(connection->mutex_);
                  for (const auto& field : request)
                    connection->headers_.push_back(std::string(field.name_string()) + ": " +
                                                   std::string(field.value()));
                }
                asio::co_spawn(io_, write_loop(ws, std::move(rx), connection->sent_),
                               asio::detached);
                {
                  std::lock_guard lock(mutex_);
                  // Published only now, with headers filled in and the write loop spawned, so a
                  // test that gets the connection from accept() can use both at once.
                  accepted_.push_back(connection);
                }
                changed_.notify_all();
                if (reading_ == ServerReading::Never) {
                  // Keep the stream open, unread, for as long as the server runs.
                  asio::steady_timer forever(io_, asio::steady_timer::time_point::max());
                  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, err));
                  co_return;
                }
                if (reading_ == ServerReading::RawFrames) {
                  // Control frames such as pings and closes are also delivered here as plain
                  // frames, with no automatic reply, because the WebSocket layer is bypassed.
                  while (auto frame = co_await read_raw_frame(*ws))
                    connection->push_frame(std::move(*frame));
                  connection->mark_closed();
                  co_return;
                }
                beast::flat_buffer frames;
                for (;;) {
                  co_await ws->async_read(frames, asio::redirect_error(asio::use_awaitable, err));
                  if (err) break;
                  // Binary messages are read and dropped; only text reaches next_frame().
                  if (ws->got_text())
                    connection->push_frame(beast::buffers_to_string(frames.data()));
                  // async_read appends to the buffer, so without this the next message would begin
                  // with the previous one.
                  frames.consume(frames.size());
                }
                connection->mark_closed();
              },
              asio::detached);
        }
      },
      asio::detached);
}

// Hands out connections in the order their handshakes completed, each one once, and null when the
// deadline passes.
std::shared_ptr<ServerConnection> TlsWebSocketServer::accept(Deadline timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return !accepted_.empty(); });
  if (accepted_.empty()) return nullptr;
  auto connection = accepted_.front();
  accepted_.pop_front();
  return connection;
}

// The acceptor's constructor already binds and listens, which is enough for clients to connect.
// The io_context is not run.
SilentServer::SilentServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  port_ = acceptor_.local_endpoint().port();
}

}  // namespace nvr::test
