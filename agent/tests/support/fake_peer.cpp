// The fake media side.
#include "support/fake_peer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "rtc/peer_handler.hpp"

namespace nvr::test {

namespace asio = boost::asio;

asio::awaitable<Result<void>> FakePeerConnection::set_remote_answer(std::string sdp) {
  answers.push_back(std::move(sdp));
  if (answer_error) co_return Error(*answer_error);
  co_return ok();
}

asio::awaitable<Result<void>> FakePeerConnection::add_ice_candidate(
    signal::IceCandidateInit candidate) {
  candidates.push_back(std::move(candidate));
  co_return ok();
}

asio::awaitable<Result<void>> FakePeerConnection::close() {
  ++closes;
  stopped_when_closed = stopped && stopped->load();
  if (closing_) co_return ok();
  closing_ = true;
  // The stack reports Closed after its close has returned, from its own queue. The executor is
  // named first: GCC 12 mishandles temporaries alongside a co_await in one expression.
  const auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [self = shared_from_this()] { self->report(rtc::ConnectionState::Closed); });
  co_return ok();
}

void FakePeerConnection::report(rtc::ConnectionState state) {
  if (reported_ == rtc::ConnectionState::Closed) return;
  if (closing_ && state != rtc::ConnectionState::Closed) return;
  if (reported_ == state) return;
  reported_ = state;
  if (handler) handler->on_connection_state_change(state);
}

asio::awaitable<Result<void>> FakeChatChannel::send_text(std::string text) {
  sent.push_back(std::move(text));
  if (fail_sends) co_return Error("channel closed");
  co_return ok();
}

asio::awaitable<rtc::DataChannelEvent> FakeChatChannel::next_event() {
  co_return rtc::DataChannelEnd{};
}

asio::awaitable<Result<rtc::PeerSessionPtr>> FakePeerStarter::start_peer_session(
    std::string session, std::vector<signal::IceServer> ice_servers, rtc::SessionKeyPtr session_key,
    signal::OutgoingSender outgoing, rt::Sender<rtc::PeerEvent> peer_events) {
  PeerStart start{
      session, std::move(ice_servers), session_key, outgoing, peer_events, nullptr, nullptr,
      nullptr};
  if (fail_with) {
    starts.push_back(std::move(start));
    co_return Error(*fail_with);
  }
  const rtc::PeerId id = next_id_++;
  start.connection = std::make_shared<FakePeerConnection>();
  start.connection->handler =
      std::make_shared<rtc::PeerHandler>(session, id, std::move(outgoing), std::move(peer_events),
                                         std::make_shared<std::atomic<bool>>(false));
  start.chat = std::make_shared<FakeChatChannel>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  start.connection->stopped = stopped;
  start.peer = std::make_shared<rtc::PeerSession>(
      rtc::PeerSession{start.connection, start.chat, stopped, session_key, id});
  rtc::PeerSessionPtr peer = start.peer;
  starts.push_back(std::move(start));
  co_return peer;
}

PeerStart* FakePeerStarter::find(const std::string& session) {
  for (auto it = starts.rbegin(); it != starts.rend(); ++it)
    if (it->session == session) return &*it;
  return nullptr;
}

}  // namespace nvr::test
