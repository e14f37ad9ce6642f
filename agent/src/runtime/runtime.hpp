// The three thread groups of the agent's asynchronous work:
// - the main io_context, run by the main thread: the supervisor, the signalling session and every
//   handler it awaits (the session state is touched only there, so it needs no lock);
// - the worker pool: the WebSocket writer and the media tasks of each session;
// - the blocking pool: work that blocks a thread (the password derivation).
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <thread>
#include <utility>

namespace nvr::rt {

namespace asio = boost::asio;

// The blocking pool holds at least this many blocking jobs at once.
inline constexpr std::size_t MIN_BLOCKING_THREADS = 4;

class Runtime {
 public:
  explicit Runtime(std::size_t workers = default_workers(),
                   std::size_t blocking = MIN_BLOCKING_THREADS)
      : workers_(workers), blocking_(std::max(blocking, MIN_BLOCKING_THREADS)) {}

  asio::io_context& main() { return main_; }
  asio::thread_pool& workers() { return workers_; }
  asio::thread_pool& blocking() { return blocking_; }

  // Runs `job` on the blocking pool; nothing waits for it.
  template <class Job>
  void spawn_blocking(Job&& job) {
    asio::post(blocking_, std::forward<Job>(job));
  }

  // Starts a task on the worker pool; nobody keeps a handle to it.
  template <class Task>
  void spawn_worker(Task&& task) {
    asio::co_spawn(workers_, std::forward<Task>(task), asio::detached);
  }

  static std::size_t default_workers() {
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
  }

 private:
  asio::io_context main_{1};
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

}  // namespace nvr::rt
