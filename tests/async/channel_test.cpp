/*
 * Checks a bounded channel whose sender and receiver ends can be used without waiting, by blocking
 * a thread, or by suspending a coroutine. The tests fill a small channel, often of one place, so
 * that senders must wait, and then check who gets the room, what a timeout or cancellation leaves
 * behind and when the receiver sees the end. The end comes only after the last sender copy has
 * gone and the queued values are taken, so several tests drop their own sender before draining.
 */
#include "orvel-core/async/channel.hpp"

#include <atomic>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "run.hpp"

namespace orvel::core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvel::test::run_for;

TEST(Channel, TryOperationsReportFullEmptyAndClosed) {
  auto [tx, rx] = channel<std::string>(1);
  EXPECT_EQ(rx.try_receive().error(), RecvError::Empty);
  std::string a = "a", b = "b";
  ASSERT_TRUE(tx.try_send(std::move(a)));
  EXPECT_EQ(tx.try_send(std::move(b)).error(), SendError::Full);
  EXPECT_EQ(b, "b");  // a refused value stays with the caller
  EXPECT_EQ(rx.try_receive().value(), "a");
  // Resetting the only sender turns the answer for an empty channel from Empty into Closed.
  tx.reset();
  EXPECT_EQ(rx.try_receive().error(), RecvError::Closed);
}

TEST(Channel, ClosesOnlyWhenTheLastSenderCopyGoes) {
  auto [tx, rx] = channel<int>(4);
  {
    Sender<int> copy = tx;
    // A move hands over the sender's place and a copy adds one, so `tx` no longer counts and the
    // end of this block drops both remaining senders.
    Sender<int> moved = std::move(tx);
    ASSERT_TRUE(copy.try_send(1));
  }
  // Both copies are gone now, but the value sent before stays receivable.
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_EQ(rx.try_receive().error(), RecvError::Closed);

  auto [tx2, rx2] = channel<int>(4);
  Sender<int> second = tx2;
  tx2.reset();
  EXPECT_EQ(rx2.try_receive().error(), RecvError::Empty);
  // Assigning an empty sender lets go of the one held before, which here is the last; until then
  // `second` alone kept the channel open.
  second = Sender<int>();
  EXPECT_EQ(rx2.try_receive().error(), RecvError::Closed);
}

TEST(Channel, DroppedReceiverClosesForSendersAndWakesABlockedOne) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::atomic<bool> done{false};
  std::expected<void, SendError> result;
  // The thread sends through its own copy, which leaves the outer `tx` usable for the checks after
  // the join.
  std::thread t([&, tx = tx]() mutable {
    result = tx.blocking_send(2);
    done = true;
  });
  // Gives the thread time to block on the full channel; if `close` came first, the test would pass
  // without waking a waiting sender.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  rx.close();
  t.join();
  EXPECT_EQ(result.error(), SendError::Closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3).error(), SendError::Closed);
}

TEST(Channel, CoroutineReceiverWaitsForThreadSenders) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([tx = tx, t]() mutable {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.blocking_send(t * 1000 + i));
    });
  }
  // The threads hold their own copies; were this one kept, the loop below would never see Closed
  // and so never return its sum.
  tx.reset();
  auto sum = run_for(io, [](Receiver<int>& rx) -> asio::awaitable<long> {
    long s = 0;
    for (;;) {
      auto v = co_await rx.receive();
      if (!v) {
        EXPECT_EQ(v.error(), RecvError::Closed);
        co_return s;
      }
      s += *v;
    }
  }(rx));
  for (auto& t : threads) t.join();
  ASSERT_TRUE(sum);
  // Three threads send 0 to 99 on top of 0, 1000 and 2000: 3 * 4950 + 100 * 3000 = 314850.
  long expected = 0;
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < 100; ++i) expected += t * 1000 + i;
  EXPECT_EQ(*sum, expected);
}

TEST(Channel, ThreadReceiverTakesFromCoroutineSenderInOrder) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(1);
  std::vector<int> got;
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    for (;;) {
      auto v = rx.blocking_receive_within(10s);
      if (!v) {
        EXPECT_EQ(v.error(), RecvError::Closed);
        return;
      }
      got.push_back(*v);
    }
  });
  // The coroutine owns the last sender as its parameter, so the channel closes when it ends and
  // the consumer stops on Closed instead of running into its 10 s timeout.
  auto ok = run_for(io, [](Sender<int> tx) -> asio::awaitable<bool> {
    for (int i = 0; i < 200; ++i) {
      if (!co_await tx.send(i)) co_return false;
    }
    co_return true;
  }(std::move(tx)));
  consumer.join();
  ASSERT_TRUE(ok && *ok);
  std::vector<int> expected(200);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
}

// Room goes to waiting senders in the order they came: a sender that is back at once after
// each send cannot starve one that waits.
TEST(Channel, WaitingSendersTakeRoomInArrivalOrder) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  std::thread hog([tx = tx]() mutable {
    for (int i = 1; i <= 20; ++i) ASSERT_TRUE(tx.blocking_send(100 + i));
  });
  std::this_thread::sleep_for(100ms);  // the hog waits first
  std::thread other([tx = tx]() mutable { ASSERT_TRUE(tx.blocking_send(1)); });
  std::this_thread::sleep_for(100ms);  // then the other
  std::vector<int> got;
  // The first 0, twenty values from the hog and one from the other make 22. The loop counts them
  // because the outer `tx` stays open, so no Closed would end it.
  for (int i = 0; i < 22; ++i) {
    auto v = rx.blocking_receive_within(5s);
    ASSERT_TRUE(v);
    got.push_back(*v);
  }
  hog.join();
  other.join();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 101);
  EXPECT_EQ(got[2], 1);  // before the hog's second value, which came after it
}

TEST(Channel, TrySendDoesNotTakeTheRoomOfAWaitingSender) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  std::optional<std::expected<void, SendError>> sent;
  asio::co_spawn(io, tx.send(1), [&](std::exception_ptr, std::expected<void, SendError> r) { sent = r; });
  // Runs the coroutine up to the point where it suspends on the full channel, so that its send is
  // already queued when the receiver makes room.
  io.poll();
  ASSERT_FALSE(sent);  // waiting for room
  EXPECT_EQ(rx.try_receive().value(), 0);
  // The channel holds nothing now, but the freed place already belongs to the suspended send of 1.
  EXPECT_EQ(tx.try_send(2).error(), SendError::Full);
  io.run_for(1s);
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_TRUE(tx.try_send(3));  // nobody waits any more
}

TEST(Channel, TimedWaitsExpireWithoutLosingOrAddingValues) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(1);
  auto r = run_for(io, rx.receive_within(30ms));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), RecvError::TimedOut);

  ASSERT_TRUE(tx.try_send(1));
  auto s = run_for(io, tx.send_within(2, 30ms));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->error(), SendError::TimedOut);
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_EQ(rx.try_receive().error(), RecvError::Empty);  // the timed-out send added nothing

  // The sender is still alive, so these blocking waits end by timeout and not by Closed.
  EXPECT_EQ(rx.blocking_receive_within(20ms).error(), RecvError::TimedOut);
  EXPECT_FALSE(rx.blocking_wait_ready_within(20ms));
}

TEST(Channel, CancelledReceiveTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  auto raced = run_for(io, [](Receiver<int>& rx) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto r = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }(rx));
  ASSERT_TRUE(raced);
  EXPECT_EQ(*raced, 1);  // the timer won; the receive was cancelled
  // A cancelled receive that was still registered could swallow this value; it must reach the next
  // receive.
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(rx.try_receive().value(), 7);
}

TEST(Channel, WaitReadyReportsValueAndEndWithoutTakingEither) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(1);
  asio::steady_timer later(io, 10ms);
  // The handler refers to `tx` and makes no copy, so `tx` stays the only sender and the reset
  // below closes the channel.
  later.async_wait([&tx = tx](auto) { ASSERT_TRUE(tx.try_send(5)); });
  auto ready = run_for(io, rx.wait_ready_within(5s));
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_receive().value(), 5);
  tx.reset();
  // Being ready means a receive would not have to wait, so a closed, empty channel counts too.
  ready = run_for(io, rx.wait_ready());
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ(rx.try_receive().error(), RecvError::Closed);
}

// Producers on OS threads and on a multi-threaded runtime share one small channel; every value
// arrives exactly once and the channel closes after the last of them.
TEST(Channel, ManyProducersStress) {
  constexpr int kThreads = 6, kCoroutines = 6, kEach = 2000;
  asio::thread_pool pool(3);
  auto [tx, rx] = channel<int>(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([tx = tx, t]() mutable {
      for (int i = 0; i < kEach; ++i) {
        // Each producer has its own range of 2000: threads cover 0 to 11999 and coroutines 12000
        // to 23999, so a value doubles as its index in `seen`.
        auto v = t * kEach + i;
        if (i % 2 == 0) {
          ASSERT_TRUE(tx.blocking_send(v));
        } else {
          for (;;) {
            // Retrying the same value is right only if a timed-out send left nothing in the
            // channel; otherwise `seen` would count it twice.
            auto r = tx.blocking_send_within(v, 1ms);
            if (r || r.error() != SendError::TimedOut) {
              ASSERT_TRUE(r);
              break;
            }
          }
        }
      }
    });
  }
  for (int c = 0; c < kCoroutines; ++c) {
    // The lambda captures nothing because the closure is gone after this statement while the
    // detached coroutine runs on; its parameters live in the coroutine frame.
    asio::co_spawn(pool, [](Sender<int> tx, int base) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto v = base + i;
        if (i % 3 == 0) {
          for (;;) {
            auto r = co_await tx.send_within(v, 1ms);
            if (r || r.error() != SendError::TimedOut) {
              EXPECT_TRUE(r);
              break;
            }
          }
        } else {
          EXPECT_TRUE(co_await tx.send(v));
        }
      }
    }(tx, (kThreads + c) * kEach), asio::detached);
  }
  // Every thread and coroutine was given its copy before this, so the channel cannot close until
  // the last producer finishes.
  tx.reset();

  std::vector<int> seen(static_cast<std::size_t>((kThreads + kCoroutines) * kEach), 0);
  for (;;) {
    // The limit makes a missing close show up as TimedOut, not as a test that hangs.
    auto v = rx.blocking_receive_within(20s);
    if (!v) {
      EXPECT_EQ(v.error(), RecvError::Closed);
      break;
    }
    ++seen.at(static_cast<std::size_t>(*v));
  }
  for (auto& t : threads) t.join();
  pool.join();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "value " << i;
}

}  // namespace
}  // namespace orvel::core::async
