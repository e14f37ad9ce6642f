// The fair select of a loop over several sources.
//
// Each turn draws a start position uniformly at random, then looks at the sources in their fixed
// cyclic order from there; the first source with an item ready gives up that one item, and the
// others keep theirs. When none is ready the loop sleeps until a source signals (a queue push, a
// close) or the earliest deadline of a timer source passes, and then looks again with a new draw.
//
// A FairSelect, its Waker and the coroutine that awaits next() live on one single-threaded
// executor (or one strand); sources may be fed from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "runtime/queue.hpp"

namespace nvr::rt {

using SteadyClock = std::chrono::steady_clock;

// Wakes one waiting coroutine. notify() may be called from any thread; a notification that comes
// while nobody waits is kept for the next wait.
class Waker {
 public:
  explicit Waker(asio::any_io_executor executor)
      : state_(std::make_shared<State>(std::move(executor))) {}

  void notify() const {
    state_->notified.store(true);
    asio::post(state_->timer.get_executor(), [weak = std::weak_ptr(state_)] {
      if (auto s = weak.lock()) s->timer.cancel();
    });
  }

  // Returns when notified since the last wait, or when `deadline` passes.
  asio::awaitable<void> wait_until(std::optional<SteadyClock::time_point> deadline) const {
    if (state_->notified.exchange(false)) co_return;
    state_->timer.expires_at(deadline.value_or(SteadyClock::time_point::max()));
    boost::system::error_code ignored;
    co_await state_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    state_->notified.store(false);
  }

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}
    std::atomic<bool> notified{false};
    asio::steady_timer timer;
  };
  std::shared_ptr<State> state_;
};

// A periodic schedule fixed at its start: ticks are due at start, start + period, ... A tick that
// was missed is not skipped and does not shift the schedule; missed ticks come one after another.
class PeriodicSchedule {
 public:
  PeriodicSchedule(SteadyClock::time_point first, SteadyClock::duration period)
      : next_(first), period_(period) {}

  // Takes one due tick, if any is due at `now`.
  bool take_due(SteadyClock::time_point now) {
    if (now < next_) return false;
    next_ += period_;
    return true;
  }
  SteadyClock::time_point next_due() const { return next_; }

 private:
  SteadyClock::time_point next_;
  SteadyClock::duration period_;
};

template <class Item>
class FairSelect {
 public:
  using Poll = std::function<std::optional<Item>()>;
  using Deadline = std::function<std::optional<SteadyClock::time_point>()>;

  explicit FairSelect(asio::any_io_executor executor, std::uint64_t seed = std::random_device{}())
      : waker_(std::move(executor)), rng_(seed) {}

  // Adds a source; `poll` takes one ready item or returns nothing. `deadline`, if given, tells
  // when the source becomes ready by itself (a timer), so that the wait ends in time.
  void add_source(Poll poll, Deadline deadline = {}) {
    sources_.push_back({std::move(poll), std::move(deadline)});
  }

  // Adds a queue as a source; `wrap` turns its element into an Item. A closed queue is never
  // ready: a source whose end matters pushes an item saying so before it goes.
  template <class T, class Wrap>
  void add_queue(Receiver<T>& queue, Wrap wrap) {
    queue.set_on_ready([waker = waker_] { waker.notify(); });
    add_source([&queue, wrap = std::move(wrap)]() -> std::optional<Item> {
      if (auto value = queue.try_recv()) return Item(wrap(std::move(*value)));
      return std::nullopt;
    });
  }

  // Adds a periodic timer as a source.
  template <class Wrap>
  void add_schedule(PeriodicSchedule& schedule, Wrap wrap) {
    add_source(
        [&schedule, wrap = std::move(wrap)]() -> std::optional<Item> {
          if (schedule.take_due(SteadyClock::now())) return Item(wrap());
          return std::nullopt;
        },
        [&schedule]() -> std::optional<SteadyClock::time_point> { return schedule.next_due(); });
  }

  const Waker& waker() const { return waker_; }

  // One look at the sources: the item of the first ready one from a random start.
  std::optional<Item> poll_once() {
    if (sources_.empty()) return std::nullopt;
    std::uniform_int_distribution<std::size_t> pick(0, sources_.size() - 1);
    const std::size_t start = pick(rng_);
    for (std::size_t k = 0; k < sources_.size(); ++k) {
      if (auto item = sources_[(start + k) % sources_.size()].poll()) return item;
    }
    return std::nullopt;
  }

  // Waits for the next item.
  asio::awaitable<Item> next() {
    for (;;) {
      if (auto item = poll_once()) co_return std::move(*item);
      co_await waker_.wait_until(earliest_deadline());
    }
  }

 private:
  struct Source {
    Poll poll;
    Deadline deadline;
  };

  std::optional<SteadyClock::time_point> earliest_deadline() const {
    std::optional<SteadyClock::time_point> earliest;
    for (const auto& source : sources_) {
      if (!source.deadline) continue;
      if (auto d = source.deadline(); d && (!earliest || *d < *earliest)) earliest = d;
    }
    return earliest;
  }

  Waker waker_;
  std::vector<Source> sources_;
  std::mt19937_64 rng_;
};

}  // namespace nvr::rt
