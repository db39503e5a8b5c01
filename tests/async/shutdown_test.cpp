// A runtime torn down while coroutines wait on the primitives, with OS threads still using the
// primitives afterwards or at the same time. AddressSanitizer reports any post into, or work
// count on, a runtime that is gone.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "orvel-core/async/async.hpp"

namespace orvel::core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Parks coroutines on one primitive (one waiting without limit, one with a long limit) and
// returns what an OS thread does to it later; the returned function owns the primitive.
struct Case {
  const char* name;
  std::function<std::move_only_function<void()>(asio::io_context&)> park;
};

// `wait` takes no captures: a coroutine lambda's captures die with the lambda object.
template <class P>
void spawn_both(asio::io_context& io, asio::awaitable<void> (*wait)(P, bool), P p) {
  asio::co_spawn(io, wait(p, false), asio::detached);
  asio::co_spawn(asio::make_strand(io), wait(p, true), asio::detached);
}

const Case kCases[] = {
    {"channel receive",
     [](asio::io_context& io) -> std::move_only_function<void()> {
       auto [tx, rx] = channel<int>(4);
       auto r = std::make_shared<Receiver<int>>(std::move(rx));
       spawn_both<Receiver<int>*>(io, [](Receiver<int>* p, bool limited) -> asio::awaitable<void> {
         if (limited) {
           (void)co_await p->receive_within(1h);
         } else {
           (void)co_await p->receive();
         }
       }, r.get());
       return [r, tx = std::move(tx)]() mutable {
         (void)tx.try_send(1);
         tx.reset();
       };
     }},
    {"channel send into a full channel",
     [](asio::io_context& io) -> std::move_only_function<void()> {
       auto [tx, rx] = channel<int>(1);
       (void)tx.try_send(0);
       auto s = std::make_shared<Sender<int>>(std::move(tx));
       spawn_both<Sender<int>*>(io, [](Sender<int>* p, bool limited) -> asio::awaitable<void> {
         if (limited) {
           (void)co_await p->send_within(1, 1h);
         } else {
           (void)co_await p->send(1);
         }
       }, s.get());
       return [s, rx = std::move(rx)]() mutable {
         (void)rx.try_receive();
         rx.close();
       };
     }},
    {"watch",
     [](asio::io_context& io) -> std::move_only_function<void()> {
       auto [tx, rx] = watch<int>(0);
       auto r = std::make_shared<WatchReceiver<int>>(std::move(rx));
       auto r2 = std::make_shared<WatchReceiver<int>>(*r);
       asio::co_spawn(io, [](WatchReceiver<int>* p) -> asio::awaitable<void> {
         (void)co_await p->changed();
       }(r.get()), asio::detached);
       asio::co_spawn(io, [](WatchReceiver<int>* p) -> asio::awaitable<void> {
         (void)co_await p->changed_within(1h);
       }(r2.get()), asio::detached);
       auto t = std::make_shared<WatchSender<int>>(std::move(tx));
       return [r, r2, t]() mutable {
         t->send(1);
         t.reset();
       };
     }},
    {"one-shot",
     [](asio::io_context& io) -> std::move_only_function<void()> {
       auto [tx, rx] = oneshot<int>();
       auto [tx2, rx2] = oneshot<int>();
       auto r = std::make_shared<OneshotReceiver<int>>(std::move(rx));
       auto r2 = std::make_shared<OneshotReceiver<int>>(std::move(rx2));
       asio::co_spawn(io, [](OneshotReceiver<int>* p) -> asio::awaitable<void> {
         (void)co_await p->receive();
       }(r.get()), asio::detached);
       asio::co_spawn(io, [](OneshotReceiver<int>* p) -> asio::awaitable<void> {
         (void)co_await p->receive_within(1h);
       }(r2.get()), asio::detached);
       return [r, r2, tx = std::move(tx), tx2 = std::move(tx2)]() mutable {
         tx.send(1);
         tx2 = {};  // a dropped sender wakes the waiter too
       };
     }},
    {"notifier",
     [](asio::io_context& io) -> std::move_only_function<void()> {
       Notifier n;
       spawn_both<Notifier>(io, [](Notifier n, bool limited) -> asio::awaitable<void> {
         if (limited) {
           (void)co_await n.wait_within(1h);
         } else {
           (void)co_await n.wait();
         }
       }, n);
       return [n] {
         n.notify();
         n.notify();
       };
     }},
    {"select over a channel and a notifier",
     [](asio::io_context& io) -> std::move_only_function<void()> {
       auto [tx, rx] = channel<int>(4);
       auto r = std::make_shared<Receiver<int>>(std::move(rx));
       Notifier n;
       asio::co_spawn(io, [](Receiver<int>* r, Notifier n) -> asio::awaitable<void> {
         Select s;
         s.add(*r);
         s.add(n);
         (void)co_await s.wait();
       }(r.get(), n), asio::detached);
       return [r, n, tx = std::move(tx)]() mutable {
         (void)tx.try_send(1);
         n.notify();
       };
     }},
};

TEST(Shutdown, ThreadsUsePrimitivesAfterTheRuntimeOfTheirWaitersIsGone) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::move_only_function<void()> poke;
    {
      asio::io_context io;
      poke = c.park(io);
      io.poll();  // every waiter is parked now
      ASSERT_FALSE(io.stopped());  // the waits hold the runtime: they are really parked
    }
    std::thread t([&] { poke(); });
    t.join();
    poke = nullptr;  // the primitives go last, with the waits they still list
  }
}

// The runtime goes while another thread keeps waking its waiters.
TEST(Shutdown, RuntimeTornDownWhileAThreadKeepsSignalling) {
  for (int round = 0; round < 30; ++round) {
    Notifier n;
    auto [tx, rx] = channel<int>(2);
    std::atomic<int> woken{0};
    auto io = std::make_unique<asio::io_context>();
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(asio::make_strand(*io),
                     [](Notifier n, Receiver<int>* rx, std::atomic<int>& woken,
                        int i) -> asio::awaitable<void> {
                       for (;;) {
                         if (i % 2 == 0) {
                           (void)co_await n.wait_within(1h);
                         } else if (!co_await rx->receive()) {
                           co_return;
                         }
                         ++woken;
                       }
                     }(n, &rx, woken, i),
                     asio::detached);
    }
    std::thread runner([&] { io->run(); });
    std::atomic<bool> stop{false};
    std::thread poker([&, tx = std::move(tx)]() mutable {
      while (!stop) {
        n.notify();
        (void)tx.try_send(1);
      }
    });
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (woken < 20 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_GE(woken.load(), 20);
    io->stop();
    runner.join();
    io.reset();
    stop = true;
    poker.join();
  }
}

}  // namespace
}  // namespace orvel::core::async
