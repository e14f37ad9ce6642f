// Fakes of the WebRTC stack's small interfaces (data channels, video track, RTP sender, the stack
// and its connection under construction) and a helper that runs one coroutine to its end.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "rtc/webrtc_stack.hpp"
#include "runtime/queue.hpp"

namespace nvr::test {

namespace asio = boost::asio;

// Runs `task` on `io` until it ends, failing the test after `limit`.
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The optional means T needs no default constructor; for void a bool stands in, since
  // optional<void> does not exist.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr failure;
  // The completion handler runs after the coroutine has finished; waiting for it keeps it from
  // firing later, into this function's locals, during a following run of `io`.
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          result.emplace(true);
        } else {
          result.emplace(co_await std::move(task));
        }
      },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
      });
  // An earlier run may have left `io` stopped, and run_for would then return without doing
  // anything.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "task did not end in time";
      // Returning is not an option here: the unfinished coroutine still refers to this function's
      // locals.
      std::terminate();
    }
    // Short slices let the deadline be checked between runs. run_for stops the context when it
    // runs out of work, so it is restarted before the next slice.
    io.run_for(std::chrono::milliseconds(5));
    io.restart();
  }
  // Rethrown before the result is touched, because a task that threw left `result` empty.
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A data channel whose sends are recorded and whose events are fed by the test.
class FakeDataChannel final : public rtc::DataChannel {
 public:
  // The test keeps the sending half through feed(), and next_event() takes from the receiving
  // half.
  FakeDataChannel() {
    auto [tx, rx] = rt::unbounded_queue<rtc::DataChannelEvent>();
    events_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // Each send consults this first; true refuses the send.
  std::function<bool(int attempt)> refuse = [](int) { return false; };

  // Records the text even when the send is then refused. Attempts count from 1, so the third send
  // calls refuse(3). The lock is released first, which lets the callback call sent() without
  // deadlocking.
  asio::awaitable<Result<void>> send_text(std::string text) override {
    int attempt = 0;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(text);
      attempt = static_cast<int>(sent_.size());
    }
    if (refuse(attempt)) co_return Error("channel is not open");
    co_return ok();
  }

  asio::awaitable<rtc::DataChannelEvent> next_event() override {
    auto event = co_await rx_.recv();
    // The queue gives nothing once its sender is gone, which the channel reports as its end.
    if (!event) co_return rtc::DataChannelEnd{};
    co_return std::move(*event);
  }

  void feed(rtc::DataChannelEvent event) { events_.push(std::move(event)); }
  // Replacing the sender drops the one held here, which is how next_event() comes to report the
  // end.
  void end_events() { events_ = rt::Sender<rtc::DataChannelEvent>(); }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  rt::Sender<rtc::DataChannelEvent> events_;
  rt::Receiver<rtc::DataChannelEvent> rx_;
};

struct WrittenSample {
  rtc::VideoSample sample;
  std::uint32_t ssrc;
  std::uint8_t payload_type;
};

// One object plays both the track and its RTP sender, so a test sees the negotiated types and the
// written samples in one place.
class FakeVideoTrack final : public rtc::VideoTrack, public rtc::RtpSender {
 public:
  Result<std::vector<std::uint8_t>> payload_types = std::vector<std::uint8_t>{102};
  std::vector<std::uint32_t> track_ssrcs{0x1234};
  // Writes after this many succeed fail.
  std::size_t writes_before_failure = SIZE_MAX;

  Result<std::vector<std::uint8_t>> send_payload_types() override { return payload_types; }
  std::vector<std::uint32_t> ssrcs() const override { return track_ssrcs; }
  asio::awaitable<Result<void>> write_sample(rtc::VideoSample sample, std::uint32_t ssrc,
                                             std::uint8_t payload_type) override {
    std::lock_guard lock(mutex_);
    // Counts successful writes only. With a limit of 2, two samples are recorded and the third
    // write fails; as failures are not recorded, later writes fail too while the limit stays the
    // same.
    if (written_.size() >= writes_before_failure) co_return Error("flushing");
    written_.push_back({std::move(sample), ssrc, payload_type});
    co_return ok();
  }
  std::vector<WrittenSample> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WrittenSample> written_;
};

// A connection under construction that records the order of the calls made on it.
class FakeStackPeer final : public rtc::StackPeer {
 public:
  std::vector<std::string> calls;
  std::shared_ptr<FakeVideoTrack> track = std::make_shared<FakeVideoTrack>();
  std::vector<std::shared_ptr<FakeDataChannel>> channels;
  std::optional<rtc::VideoTrackConfig> track_config;
  // Compared as a prefix of the recorded call: "create_data_channel" fails for each label, while
  // adding a space and a label narrows it to labels starting with that text.
  std::optional<std::string> fail_at;  // the call that fails with "stack failure"
  std::string offer = "offer sdp";
  std::optional<std::string> read_back;
  Result<void> close_result = ok();
  bool closed = false;

  asio::awaitable<Result<void>> set_remote_answer(std::string) override { co_return ok(); }
  asio::awaitable<Result<void>> add_ice_candidate(signal::IceCandidateInit) override {
    co_return ok();
  }
  // Sets the flag even when close_result is an error, and is not recorded in `calls`.
  asio::awaitable<Result<void>> close() override {
    closed = true;
    co_return close_result;
  }
  asio::awaitable<Result<rtc::VideoTrackParts>> add_video_track(
      rtc::VideoTrackConfig config) override {
    // The step comes first, so a scripted failure leaves track_config unset while the call is
    // still recorded.
    if (auto e = step("add_video_track")) co_return *e;
    track_config = config;
    // The same object is handed out twice, once for each interface it implements.
    co_return rtc::VideoTrackParts{track, track};
  }
  asio::awaitable<Result<std::shared_ptr<rtc::DataChannel>>> create_data_channel(
      std::string label) override {
    if (auto e = step("create_data_channel " + label)) co_return *e;
    // Kept here as well as returned, so the test can feed events to the channel and read what was
    // sent on it.
    channels.push_back(std::make_shared<FakeDataChannel>());
    co_return std::shared_ptr<rtc::DataChannel>(channels.back());
  }
  asio::awaitable<Result<std::string>> create_offer() override {
    if (auto e = step("create_offer")) co_return *e;
    co_return offer;
  }
  asio::awaitable<Result<void>> set_local_offer(std::string sdp) override {
    // The SDP is part of the recorded text: passing on the default offer records "set_local_offer
    // offer sdp".
    if (auto e = step("set_local_offer " + sdp)) co_return *e;
    co_return ok();
  }
  asio::awaitable<std::optional<std::string>> local_description() override {
    // Recorded directly and not through step(), since this call returns an optional and has no
    // error to script; fail_at does not affect it.
    calls.push_back("local_description");
    co_return read_back;
  }

 private:
  // Records the call before deciding whether it fails, so `calls` also shows the one that failed.
  // Gives nothing when the caller should go on.
  std::optional<Error> step(std::string call) {
    calls.push_back(call);
    if (fail_at && call.starts_with(*fail_at)) return Error("stack failure");
    return std::nullopt;
  }
};

class FakeStack final : public rtc::WebRtcStack {
 public:
  std::shared_ptr<FakeStackPeer> peer = std::make_shared<FakeStackPeer>();
  std::shared_ptr<rtc::PeerEventHandler> handler;
  std::optional<rtc::PeerConfig> config;

  // Hands out the same `peer` on each call, which lets a test script it beforehand. The config and
  // handler kept are those of the latest call; through `handler` a test can report events as the
  // stack would.
  asio::awaitable<Result<std::shared_ptr<rtc::StackPeer>>> build_peer(
      rtc::PeerConfig peer_config, std::shared_ptr<rtc::PeerEventHandler> h) override {
    config = std::move(peer_config);
    handler = std::move(h);
    co_return std::shared_ptr<rtc::StackPeer>(peer);
  }
};

}  // namespace nvr::test
