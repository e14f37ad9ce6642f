// A fake of the media side for tests of the signalling logic: a PeerStarter that records every
// start and hands out fake peer sessions whose connection and chat channel record what they are
// asked to do. Everything runs on the caller's executor. Like the webrtcbin stack, every
// connection reports its states through the program's own PeerHandler, and its close reports
// Closed afterwards, queued rather than inside the close.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/peer_api.hpp"
#include "rtc/webrtc_stack.hpp"

namespace nvr::test {

class FakePeerConnection : public rtc::PeerConnection,
                           public std::enable_shared_from_this<FakePeerConnection> {
 public:
  boost::asio::awaitable<Result<void>> set_remote_answer(std::string sdp) override;
  boost::asio::awaitable<Result<void>> add_ice_candidate(
      signal::IceCandidateInit candidate) override;
  boost::asio::awaitable<Result<void>> close() override;

  // A state as the stack reports it: nothing but Closed once a close has begun, nothing at all
  // once Closed was reported, no repeat of the last state.
  void report(rtc::ConnectionState state);

  std::vector<std::string> answers;
  std::vector<signal::IceCandidateInit> candidates;
  int closes = 0;
  bool stopped_when_closed = false;         // whether `stopped` was already set when close() came
  std::optional<std::string> answer_error;  // set_remote_answer fails with this text
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<rtc::PeerEventHandler> handler;

 private:
  bool closing_ = false;
  std::optional<rtc::ConnectionState> reported_;
};

class FakeChatChannel : public rtc::DataChannel {
 public:
  boost::asio::awaitable<Result<void>> send_text(std::string text) override;
  boost::asio::awaitable<rtc::DataChannelEvent> next_event() override;

  std::vector<std::string> sent;
  bool fail_sends = false;
};

// One start_peer_session call as the starter saw it, with the session it handed out.
struct PeerStart {
  std::string session;
  std::vector<signal::IceServer> ice_servers;
  rtc::SessionKeyPtr session_key;
  signal::OutgoingSender outgoing;
  rt::Sender<rtc::PeerEvent> peer_events;
  std::shared_ptr<FakePeerConnection> connection;
  std::shared_ptr<FakeChatChannel> chat;
  rtc::PeerSessionPtr peer;
};

class FakePeerStarter : public rtc::PeerStarter {
 public:
  boost::asio::awaitable<Result<rtc::PeerSessionPtr>> start_peer_session(
      std::string session, std::vector<signal::IceServer> ice_servers,
      rtc::SessionKeyPtr session_key, signal::OutgoingSender outgoing,
      rt::Sender<rtc::PeerEvent> peer_events) override;

  // The start for `session`, the latest one when there are several.
  PeerStart* find(const std::string& session);

  std::vector<PeerStart> starts;
  std::optional<std::string> fail_with;  // the next starts fail with this text

 private:
  rtc::PeerId next_id_ = 1000;
};

}  // namespace nvr::test
