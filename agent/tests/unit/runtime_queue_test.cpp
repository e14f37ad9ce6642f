#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/queue.hpp"
#include "runtime/select.hpp"

namespace asio = boost::asio;
using namespace nvr::rt;

TEST(Queue, PushFailsOnceReceiverIsGone) {
  auto [tx, rx] = unbounded_queue<int>();
  EXPECT_TRUE(tx.push(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.push(2));
  EXPECT_FALSE(tx.receiver_alive());
  Sender<int> detached;
  EXPECT_FALSE(detached.push(3));
}

TEST(Queue, ReceiverDrainsThenEndsWhenEverySenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = unbounded_queue<std::string>();
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await rx.recv())
          got.push_back(*item);
        ended = true;
      },
      asio::detached);
  {
    auto copy = tx;
    tx.push("a");
    copy.push("b");
    io.run_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ended) << "one sender still lives";
    auto moved = std::move(tx);  // a moved-from sender does not count
    moved.push("c");
  }
  io.restart();
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(ended);
}

TEST(Queue, BoundedTrySendReportsAcceptedFullClosed) {
  auto [tx, rx] = bounded_queue<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Accepted);
  EXPECT_EQ(tx.try_send(2), TrySend::Accepted);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(4), TrySend::Accepted);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(5), TrySend::Closed);
}

TEST(Queue, ManyThreadsPushWithoutLoss) {
  asio::io_context io;
  auto [tx, rx] = unbounded_queue<int>();
  constexpr int kThreads = 8, kEach = 2000;
  std::map<int, int> last_by_thread;
  int count = 0;
  bool ordered = true;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) {
          const int thread = *v / kEach, seq = *v % kEach;
          auto it = last_by_thread.find(thread);
          if (it != last_by_thread.end() && it->second >= seq) ordered = false;
          last_by_thread[thread] = seq;
          ++count;
        }
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, sender = tx] {
      for (int i = 0; i < kEach; ++i)
        sender.push(t * kEach + i);
    });
  }
  { auto last = std::move(tx); }
  std::thread runner([&] { io.run(); });
  for (auto& t : threads)
    t.join();
  runner.join();
  EXPECT_EQ(count, kThreads * kEach);
  EXPECT_TRUE(ordered) << "each sender's values arrive in push order";
}

TEST(Queue, CancelledReceiveEndsWithoutLosingItems) {
  asio::io_context io;
  auto [tx, rx] = unbounded_queue<int>();
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto v = co_await rx.async_recv(asio::use_awaitable);
        ended = !v.has_value();
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.run_for(std::chrono::milliseconds(5));
  cancel.emit(asio::cancellation_type::all);
  io.restart();
  io.run_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended);
  tx.push(7);
  EXPECT_EQ(rx.try_recv(), 7);
}

TEST(PeriodicSchedule, MissedTicksComeInABurstOnTheFixedSchedule) {
  const auto t0 = SteadyClock::time_point{};
  const auto s = std::chrono::seconds(1);
  PeriodicSchedule schedule(t0, 30 * s);
  EXPECT_TRUE(schedule.take_due(t0)) << "the first tick is due at once";
  EXPECT_FALSE(schedule.take_due(t0 + 10 * s));
  // The loop was held up until 105 s: the ticks of 30, 60 and 90 s come one after another.
  int burst = 0;
  while (schedule.take_due(t0 + 105 * s))
    ++burst;
  EXPECT_EQ(burst, 3);
  EXPECT_EQ(schedule.next_due(), t0 + 120 * s);
}

TEST(FairSelect, EveryReadySourceIsServedAndNothingIsLost) {
  asio::io_context io;
  auto [tx_a, rx_a] = unbounded_queue<int>();
  auto [tx_b, rx_b] = unbounded_queue<int>();
  using Item = std::pair<char, int>;
  FairSelect<Item> select(io.get_executor(), 1234);
  select.add_queue(rx_a, [](int v) { return Item{'a', v}; });
  select.add_queue(rx_b, [](int v) { return Item{'b', v}; });
  for (int i = 0; i < 100; ++i) {
    tx_a.push(i);
    tx_b.push(i);
  }
  std::vector<Item> served;
  for (int i = 0; i < 200; ++i)
    served.push_back(*select.poll_once());
  EXPECT_FALSE(select.poll_once());
  // Both sources were drained in order, and while both had items neither was starved.
  int next_a = 0, next_b = 0, a_in_first_half = 0;
  for (std::size_t i = 0; i < served.size(); ++i) {
    auto [src, v] = served[i];
    EXPECT_EQ(v, src == 'a' ? next_a++ : next_b++);
    if (i < 100 && src == 'a') ++a_in_first_half;
  }
  EXPECT_GT(a_in_first_half, 30);
  EXPECT_LT(a_in_first_half, 70);
}

TEST(FairSelect, RandomStartIsUniform) {
  asio::io_context io;
  using Item = int;
  FairSelect<Item> select(io.get_executor(), 99);
  for (int s = 0; s < 5; ++s)
    select.add_source([s]() -> std::optional<Item> { return s; });
  std::array<int, 5> first{};
  for (int i = 0; i < 5000; ++i)
    ++first[*select.poll_once()];
  for (int count : first)
    EXPECT_NEAR(count, 1000, 150);
}

TEST(FairSelect, WaitsForAPushFromAnotherThreadAndForATimer) {
  asio::io_context io;
  auto [tx, rx] = unbounded_queue<int>();
  using Item = std::pair<char, int>;
  FairSelect<Item> select(io.get_executor());
  select.add_queue(rx, [](int v) { return Item{'q', v}; });
  PeriodicSchedule ticks(SteadyClock::now() + std::chrono::milliseconds(30), std::chrono::hours(1));
  select.add_schedule(ticks, [] { return Item{'t', 0}; });
  std::vector<Item> served;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i)
          served.push_back(co_await select.next());
      },
      asio::detached);
  std::thread pusher([tx = std::move(tx)] { tx.push(5); });
  io.run();
  pusher.join();
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0], (Item{'q', 5}));
  EXPECT_EQ(served[1], (Item{'t', 0}));
}
