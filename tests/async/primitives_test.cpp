/*
 * Checks notifiers, one-shots, watches, channels and select, both from coroutines on an io_context
 * and through the blocking calls of OS threads. Coroutine waits mostly go through run_for, whose
 * outer optional is empty when the coroutine did not finish; the primitive's own result sits
 * inside, so a test checks the outer one before reading it. run_for restarts the context
 * afterwards, which lets one io_context serve several waits in a test. Short sleeps and timers let
 * the waiting side park before it is signalled, while limits of seconds bound a run in which a
 * wake-up is missed.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "orvel-core/async/async.hpp"
#include "run.hpp"

namespace orvel::core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvel::test::run_for;

TEST(Notifier, KeepsOnePermitForTheNextWait) {
  Notifier n;
  n.notify();
  n.notify();
  EXPECT_TRUE(n.try_wait());
  EXPECT_FALSE(n.try_wait());  // several signals count as one
  EXPECT_FALSE(n.blocking_wait_within(10ms));

  asio::io_context io;
  n.notify();
  auto woke = run_for(io, n.wait_within(5s));
  ASSERT_TRUE(woke && *woke);
  // The wait above used up the permit, so this one runs to its limit: the coroutine finishes,
  // hence a filled outer optional, but yields false.
  woke = run_for(io, n.wait_within(20ms));
  ASSERT_TRUE(woke);
  EXPECT_FALSE(*woke);
}

TEST(Notifier, OneSignalWakesOneOfSeveralWaiters) {
  asio::io_context io;
  Notifier n;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    // The notifier and the counter are parameters because the lambda object is gone once this
    // statement ends, while the coroutine lives on in the context. The copied notifier still
    // shares its signal with the one the timer notifies.
    asio::co_spawn(io, [](Notifier n, std::atomic<int>& woken) -> asio::awaitable<void> {
      if (co_await n.wait_within(300ms)) ++woken;
    }(n, woken), asio::detached);
  }
  // Fires after the three waiters have parked and well before their 300 ms limit. The two that are
  // not woken time out, which leaves the context without work, so run_for returns long before 5 s.
  asio::steady_timer t(io, 20ms);
  t.async_wait([&](auto) { n.notify(); });
  io.run_for(5s);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(n.try_wait());  // the signal was used, not kept as well
}

TEST(Notifier, WakesAnOsThread) {
  Notifier n;
  std::thread t([n] {
    std::this_thread::sleep_for(10ms);
    n.notify();
  });
  EXPECT_TRUE(n.blocking_wait_within(5s));
  t.join();
}

TEST(Oneshot, DeliversTheValueOrReadsAsClosed) {
  asio::io_context io;
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); });
    auto r = run_for(io, rx.receive_within(5s));
    t.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value(), "done");
  }
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_receive().error(), RecvError::Empty);
    asio::steady_timer t(io, 10ms);
    t.async_wait([&tx = tx](auto) { tx = OneshotSender<int>(); });  // dropped unsent
    auto r = run_for(io, rx.receive());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error(), RecvError::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    // A timed-out wait does not use up the receiver: the value sent afterwards is still delivered.
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.blocking_receive_within(10ms).error(), RecvError::TimedOut);
    EXPECT_TRUE(tx.send(4));
    EXPECT_EQ(rx.blocking_receive().value(), 4);
  }
}

TEST(Watch, ReceiversSeeTheLatestValueAndWaitForChanges) {
  asio::io_context io;
  auto [tx, rx] = watch<int>(1);
  auto other = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  auto r = run_for(io, rx.changed());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(rx.value(), 3);  // intermediate values are not queued
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(other.has_changed());  // each receiver keeps its own seen version

  // 3 is already the current value, so nothing is published and the receiver sees no new version.
  EXPECT_FALSE(tx.send_if_changed(3));
  EXPECT_FALSE(rx.has_changed());
  r = run_for(io, rx.changed_within(20ms));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), RecvError::TimedOut);

  std::thread t([&tx = tx] {
    std::this_thread::sleep_for(10ms);
    tx.send(4);
  });
  EXPECT_TRUE(rx.blocking_changed_within(5s));
  t.join();
  EXPECT_EQ(rx.value_and_mark(), 4);

  // No unseen value is left at this point, so the wait reports the sender's end and not a change.
  tx = WatchSender<int>();
  r = run_for(io, rx.changed());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), RecvError::Closed);
  EXPECT_EQ(rx.value(), 4);  // the last value stays readable
}

// Values from several producers and notifier signals all arrive through one select loop, which
// also stops cleanly on time-outs in between.
TEST(Select, LosesNothingFromSeveralSources) {
  constexpr int kEach = 2000;
  asio::thread_pool pool(2);
  asio::io_context io;
  // Capacities of 2 and 1 against 2000 values each make the producers wait for room again and
  // again, which exercises the hand-over between sender and loop.
  auto [tx_a, rx_a] = channel<int>(2);
  auto [tx_b, rx_b] = channel<std::string>(1);
  Notifier stop;
  auto [wtx, wrx] = watch<int>(0);

  // The sender moves into the coroutine's frame and goes with it after the last value. That closes
  // the channel, which the loop needs to see to finish.
  asio::co_spawn(pool, [](Sender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.send(i));
  }(std::move(tx_a)), asio::detached);
  std::thread producer([tx = std::move(tx_b), &wtx = wtx]() mutable {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(tx.blocking_send(std::to_string(i)));
      if (i % 100 == 0) wtx.send(i);
    }
  });

  struct Tally {
    long a = 0, b = 0;
    int closed = 0;
    int last_watch = 0;
    bool stopped = false;
  };
  auto tally = run_for(io, [](Receiver<int>& rx_a, Receiver<std::string>& rx_b, Notifier stop,
                              WatchReceiver<int>& wrx) -> asio::awaitable<Tally> {
    Tally t;
    Select select;
    auto ia = select.add(rx_a);
    auto ib = select.add(rx_b);
    auto is = select.add(stop);
    auto iw = select.add(wrx);
    // Ends once both channels have closed and the stop signal has come through the select as well;
    // the loop itself raises that signal when the first channel closes.
    while (t.closed < 2 || !t.stopped) {
      auto i = co_await select.wait_within(5s);
      if (!i) break;
      if (*i == ia) {
        // The select reports only which source is ready; the value still has to be taken here.
        // With a single consumer, a failed take can only mean the channel closed.
        auto v = rx_a.try_receive();
        if (v) {
          t.a += *v;
        } else {
          EXPECT_EQ(v.error(), RecvError::Closed);
          // Taken out so that a closed channel is not reported again and counted twice in
          // `closed`.
          select.remove(ia);
          ++t.closed;
          stop.notify();
        }
      } else if (*i == ib) {
        auto v = rx_b.try_receive();
        if (v) {
          t.b += std::stol(*v);
        } else {
          select.remove(ib);
          ++t.closed;
        }
      } else if (*i == is) {
        t.stopped = true;
      } else if (*i == iw) {
        t.last_watch = wrx.value_and_mark();
      }
    }
    co_return t;
  }(rx_a, rx_b, stop, wrx));
  producer.join();
  pool.join();
  ASSERT_TRUE(tally);
  // 0 + 1 + ... + 1999 = 1,999,000 for each channel; a lost or repeated value other than 0 would
  // shift the sum.
  const long sum = static_cast<long>(kEach) * (kEach - 1) / 2;
  EXPECT_EQ(tally->a, sum);
  EXPECT_EQ(tally->b, sum);
  EXPECT_EQ(tally->closed, 2);
  EXPECT_TRUE(tally->stopped);
  // The producer sends at i = 0, 100, ..., 1900, which makes 20 versions. The first send counts
  // although it repeats the initial 0. The version is checked because the loop may skip
  // intermediate values.
  EXPECT_EQ(wrx.version(), static_cast<std::uint64_t>(kEach / 100));
}

TEST(Select, TimesOutAndServesOsThreads) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(1);
  Select select;
  auto i = select.add(rx);
  auto r = run_for(io, select.wait_within(20ms));
  ASSERT_TRUE(r);
  // Tests whether an index is present, not its value, so a source with index 0 would still count
  // as ready.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(select.blocking_wait_within(10ms));
  std::thread t([&tx = tx] {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(tx.try_send(1));
  });
  EXPECT_EQ(select.blocking_wait_within(5s), i);
  t.join();
  EXPECT_EQ(rx.try_receive().value(), 1);
}

// A loop holding a value for a full channel waits on the channel's room beside other sources.
TEST(Select, ReportsRoomOnAFullChannelAndTheReceiverGoing) {
  auto [tx, rx] = channel<int>(1);
  auto [other_tx, other_rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  Select select;
  auto room = select.add_room(tx);
  auto other = select.add(other_rx);
  EXPECT_FALSE(select.poll());  // full, and nothing else ready

  ASSERT_TRUE(other_tx.try_send(7));  // the other source is served while the channel stays full
  EXPECT_EQ(select.poll(), other);
  EXPECT_EQ(other_rx.try_receive().value(), 7);
  EXPECT_FALSE(select.poll());

  std::thread taker([&rx = rx] {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rx.try_receive().value(), 1);
  });
  EXPECT_EQ(select.blocking_wait_within(5s), room);
  taker.join();
  // A report of room does not take the slot; this send does, and the channel is full again.
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(select.poll());

  // A waiting sender owns the slot that frees: no room is reported for it.
  asio::io_context io;
  asio::co_spawn(io, [](Sender<int> t) -> asio::awaitable<void> { (void)co_await t.send(3); }(tx), asio::detached);
  // Lets the coroutine start and park in its send, since 2 still fills the only slot.
  io.run_for(20ms);
  EXPECT_EQ(rx.try_receive().value(), 2);
  EXPECT_FALSE(select.poll());
  // Lets the woken sender finish. Its value 3 is then taken with no sender waiting behind it, so
  // the free slot is reported as room.
  io.run_for(20ms);
  EXPECT_EQ(rx.try_receive().value(), 3);
  EXPECT_EQ(select.poll(), room);

  ASSERT_TRUE(tx.try_send(4));
  EXPECT_FALSE(select.poll());
  // The sending coroutine has ended and the context ran out of work, which stopped it; without the
  // restart run_for would return at once with an empty result.
  io.restart();
  auto r = run_for(io, [](Select& s, Receiver<int>& rx) -> asio::awaitable<std::optional<std::size_t>> {
    rx.close();  // the receiver going wakes the waiter: its send would now fail at once
    co_return co_await s.wait_within(5s);
  }(select, rx));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, room);
  EXPECT_EQ(tx.try_send(5).error(), SendError::Closed);
}

}  // namespace
}  // namespace orvel::core::async
