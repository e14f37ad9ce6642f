// The fake media side.
#include "support/fake_peer.hpp"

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
  co_return ok();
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
  PeerStart start{std::move(session),
                  std::move(ice_servers),
                  session_key,
                  std::move(outgoing),
                  std::move(peer_events),
                  nullptr,
                  nullptr,
                  nullptr};
  if (fail_with) {
    starts.push_back(std::move(start));
    co_return Error(*fail_with);
  }
  start.connection = std::make_shared<FakePeerConnection>();
  start.chat = std::make_shared<FakeChatChannel>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  start.connection->stopped = stopped;
  start.peer = std::make_shared<rtc::PeerSession>(
      rtc::PeerSession{start.connection, start.chat, stopped, session_key});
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
