// A TLS WebSocket server on loopback for tests of the signalling client, with certificates from a
// certificate authority made at test time. The server runs on its own thread; tests drive each
// accepted connection through blocking calls with deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "runtime/queue.hpp"

namespace nvr::test {

struct PemPair {
  std::string certificate;
  std::string private_key;
};

// A self-signed root certificate authority that issues server certificates.
class TestCa {
 public:
  explicit TestCa(std::string name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certificate_pem() const { return root_.certificate; }
  // A server certificate naming `dns_name` (and 127.0.0.1), signed by this authority.
  PemPair issue(const std::string& dns_name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  PemPair root_;
};

using Deadline = std::chrono::milliseconds;

// One accepted WebSocket connection, seen from the server.
class ServerConnection {
 public:
  // The upgrade request as the client sent it, header by header ("Name: value"), in order.
  std::vector<std::string> request_headers() const;
  // The next text frame from the client; nothing when the deadline passes or the client has gone.
  std::optional<std::string> next_frame(Deadline timeout = std::chrono::seconds(10));
  // True once the client's side of the connection has ended.
  bool wait_closed(Deadline timeout = std::chrono::seconds(10));
  void send_text(std::string text);
  // Sends `text` `count` times, holding it once: a flood that costs the test nothing.
  void send_text_repeated(std::string text, std::size_t count);
  // Messages the server's writer has handed to the connection so far.
  std::size_t messages_sent() const { return sent_->load(); }
  void send_binary(std::string bytes);
  // Sends a close frame and ends the connection.
  void close();

  // What the server's writer sends next.
  struct Outgoing {
    enum class Kind { Text, Binary, Close } kind;
    std::string bytes;
    std::size_t repeat = 1;
  };

 private:
  friend class TlsWebSocketServer;
  explicit ServerConnection(rt::Sender<Outgoing> outgoing) : outgoing_(std::move(outgoing)) {}
  void push_frame(std::string frame);
  void mark_closed();

  rt::Sender<Outgoing> outgoing_;
  std::shared_ptr<std::atomic<std::size_t>> sent_ = std::make_shared<std::atomic<std::size_t>>(0);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> headers_;
  std::deque<std::string> frames_;
  bool closed_ = false;
};

// How the server reads what a client sends after the handshake.
enum class ServerReading {
  // Whole messages, reassembled; next_frame() gives each text message.
  Messages,
  // Never: the client's frames pile up in the connection (a server that stopped reading).
  Never,
  // Frame by frame, not reassembled; next_frame() gives each frame as its first header byte (FIN
  // bit and opcode) followed by its unmasked payload.
  RawFrames,
};

class TlsWebSocketServer {
 public:
  explicit TlsWebSocketServer(const PemPair& identity,
                              ServerReading reading = ServerReading::Messages);
  ~TlsWebSocketServer();

  std::uint16_t port() const { return port_; }
  // The next connection that completed the WebSocket handshake.
  std::shared_ptr<ServerConnection> accept(Deadline timeout = std::chrono::seconds(10));

 private:
  void start_accepting();

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  ServerReading reading_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<ServerConnection>> accepted_;
  std::thread thread_;
};

// A listening socket that never accepts: the kernel completes TCP connections, nothing answers.
class SilentServer {
 public:
  SilentServer();
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace nvr::test
