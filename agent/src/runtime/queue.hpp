// Typed queues with explicit sending and receiving ends, for tasks that talk over queues.
//
// - A push onto a queue whose receiving end is gone fails at once; the sender drops the value.
// - A receive yields std::nullopt once every sending end is gone and the queue is drained.
// - Unbounded queues never block a sender. Bounded queues offer only try_send, which answers
//   Accepted, Full or Closed, so a producer outside the run time (the capture thread) never waits.
// - Sending ends may be copied and used from any thread. The receiving end belongs to one consumer,
//   which either awaits recv() or, inside a select loop, polls try_recv() after on_ready fires.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nvr::rt {

namespace asio = boost::asio;

enum class TrySend { Accepted, Full, Closed };

namespace detail {

// A receive waiting for an item: its handler and the executor it completes on.
template <class T>
struct Waiter {
  asio::any_completion_handler<void(std::optional<T>)> handler;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
};

// Moves the waiter out of its slot. (Only construction moves the handler: the move assignment of
// Boost 1.81's any_completion_handler is broken.)
template <class T>
std::optional<Waiter<T>> take_waiter(std::optional<Waiter<T>>& slot) {
  std::optional<Waiter<T>> out;
  if (slot) {
    out.emplace(std::move(*slot));
    slot.reset();
  }
  return out;
}

// Never inline: the handler runs on its own executor, after the pusher has let go of its locks.
template <class T>
void complete(Waiter<T> waiter, std::optional<T> value) {
  if (waiter.slot.is_connected()) waiter.slot.clear();
  asio::post(waiter.executor, [h = std::move(waiter.handler), v = std::move(value)]() mutable {
    std::move(h)(std::move(v));
  });
}

template <class T, class Handler>
Waiter<T> make_waiter(Handler&& handler) {
  asio::any_io_executor executor = asio::get_associated_executor(handler);
  asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
  return {asio::any_completion_handler<void(std::optional<T>)>(std::forward<Handler>(handler)),
          std::move(executor), slot};
}

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::optional<Waiter<T>> waiter;  // a pending async receive; set only while `items` is empty
  std::function<void()> on_ready;  // select loops: called after a push or the close, unlocked
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // A sender of no queue: every push fails.
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Appends `value`; false when the receiving end is gone (the value is dropped).
  // On a bounded queue a push beyond the capacity is refused like a closed one: use try_send.
  bool push(T value) const { return try_send(std::move(value)) == TrySend::Accepted; }

  // Appends `value` without waiting.
  TrySend try_send(T value) const {
    if (!state_) return TrySend::Closed;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return TrySend::Closed;
    if (state_->waiter) {
      auto waiter = detail::take_waiter(state_->waiter);
      lock.unlock();
      detail::complete<T>(std::move(*waiter), std::move(value));
      return TrySend::Accepted;
    }
    if (state_->capacity != 0 && state_->items.size() >= state_->capacity) return TrySend::Full;
    state_->items.push_back(std::move(value));
    auto on_ready = state_->on_ready;
    lock.unlock();
    if (on_ready) on_ready();
    return TrySend::Accepted;
  }

  // How many values wait to be received; 0 once the receiving end is gone.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // False once the receiving end is gone.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      auto waiter = detail::take_waiter(state_->waiter);
      auto on_ready = state_->on_ready;
      lock.unlock();
      if (waiter) detail::complete<T>(std::move(*waiter), std::nullopt);
      if (on_ready) on_ready();
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next queued item, if there is one. Never waits.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  // True once every sending end is gone and nothing is left to receive.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  // Completes with the next item, or std::nullopt once the queue is closed and drained.
  // A cancelled receive also completes with std::nullopt, and nothing is lost from the queue.
  template <class Token = const asio::use_awaitable_t<>&>
  auto async_recv(Token&& token = asio::use_awaitable) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [state = state_](auto handler) {
          if (!state)
            return detail::complete<T>(detail::make_waiter<T>(std::move(handler)), std::nullopt);
          std::unique_lock lock(state->mutex);
          if (!state->items.empty()) {
            std::optional<T> value(std::move(state->items.front()));
            state->items.pop_front();
            lock.unlock();
            return detail::complete<T>(detail::make_waiter<T>(std::move(handler)),
                                       std::move(value));
          }
          if (state->senders == 0) {
            lock.unlock();
            return detail::complete<T>(detail::make_waiter<T>(std::move(handler)), std::nullopt);
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto waiter = detail::make_waiter<T>(std::move(handler));
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(state)](asio::cancellation_type) {
              auto s = weak.lock();
              if (!s) return;
              std::unique_lock inner(s->mutex);
              auto pending = detail::take_waiter(s->waiter);
              inner.unlock();
              if (!pending) return;
              pending->slot = {};  // this handler is running inside the slot: leave it be
              detail::complete<T>(std::move(*pending), std::nullopt);
            });
          }
          state->waiter.emplace(std::move(waiter));
        },
        token);
  }

  asio::awaitable<std::optional<T>> recv() { return async_recv(asio::use_awaitable); }

  // Registers a callback for select loops, called (on the pushing thread, without any lock held)
  // after every push and once when the last sender goes away.
  void set_on_ready(std::function<void()> callback) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->on_ready = std::move(callback);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->on_ready = nullptr;
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_queue() {
  return make_queue<T>(0);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_queue(std::size_t capacity) {
  return make_queue<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace nvr::rt
