// A connection whose path is blocked for a few seconds while a bulk stream runs: the sending
// side keeps probing at a bounded pace (instead of the library's doubling probe timeout), and the
// stream arrives whole and in order once the path is back.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/length_prefix.hpp"
#include "orvel-core/direct/quic.hpp"
#include "orvel-core/direct/udp.hpp"
#include "run.hpp"
#include "streams.hpp"

namespace orvel::core::direct {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_for;
using namespace streams;

constexpr std::size_t kChunk = 256 * 1024;

// The first byte of chunk n is n * 31 modulo 256: 0 for chunk 0, 31 for chunk 1. A lost, repeated
// or swapped chunk therefore differs from the expected one; only chunks 256 apart, which is 64
// MiB, are equal.
Bytes chunk(std::uint32_t index) {
  Bytes b(kChunk);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(index * 31 + i * 7 + (i >> 9));
  return b;
}

// Forwards datagrams between a client and a server; while `blocked`, drops them and notes when
// each one from the bulk's sender arrived.
struct Path {
  UdpSocket outer;  // the client talks to this
  UdpSocket inner;  // this talks to the server
  SocketAddress server;
  std::optional<SocketAddress> client;
  bool watch_client = true;  // whose dropped datagrams are noted
  std::atomic<bool> blocked{false};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  // Guarded by mutex. Just one of the two pumps appends to it, so the times are in ascending
  // order.
  std::vector<Clock::time_point> dropped;

  Task<void> pump(UdpSocket& from, bool towards_server) {
    std::array<std::uint8_t, 2048> buf;
    while (!stop) {
      auto r = co_await from.receive_from(buf, Clock::now() + 100ms);
      if (!r) continue;
      if (towards_server) client = r->second;
      if (blocked) {
        // With watch_client true this holds in the pump that runs towards the server, with false
        // in the other one. Datagrams from the receiving side would fill the gaps that the test
        // measures.
        if (towards_server == watch_client) {
          std::lock_guard lk(mutex);
          dropped.push_back(Clock::now());
        }
        continue;
      }
      if (towards_server)
        (void)inner.send_to({buf.data(), r->first}, server);
      else if (client)
        (void)outer.send_to({buf.data(), r->first}, *client);
    }
  }
};

struct Case {
  const char* name;
  bool client_sends;
  // Lets the test framework print a parameter by its name.
  friend std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }
};

class Outage : public ::testing::TestWithParam<Case> {
 protected:
  asio::thread_pool pool{3};
};

TEST_P(Outage, SenderProbesAtABoundedPaceAndTheStreamArrivesWhole) {
  const bool client_sends = GetParam().client_sends;
  // The limit is 60 s instead of the default 30, as the outage takes 3 s and a single read may
  // wait up to 20 s.
  run_for(
      pool,
      [](bool client_sends) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny), *server_config());
        Path path;
        // Not atomic, so it is set before the pumps start.
        path.watch_client = client_sends;
        path.outer = *UdpSocket::bind(ex, kLoopbackAny);
        path.inner = *UdpSocket::bind(ex, kLoopbackAny);
        path.server = server->local_address();
        auto up = asio::co_spawn(ex, path.pump(path.outer, true), asio::use_future);
        auto down = asio::co_spawn(ex, path.pump(path.inner, false), asio::use_future);
        auto client = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny));
        client->set_default_client_config(*client_config());
        auto cc = client->connect(*path.outer.local_address(), kServerName);
        auto sc = co_await server->accept(Clock::now() + 5s);
        EXPECT_TRUE(cc && sc);
        std::optional<BiStream> at_client, at_server;
        if (cc && sc && co_await cc->handshake(Clock::now() + 5s)) {
          if (auto s = cc->open_bi()) at_client = std::move(*s);
        }
        // The stream shows at the server with its first frame.
        const Bytes hello(1, 1);
        if (at_client && co_await write_prefixed(at_client->send, hello)) {
          if (auto s = co_await sc->accept_bi(Clock::now() + 5s)) at_server = std::move(*s);
        }
        EXPECT_TRUE(at_server);
        if (at_server) {
          // The client opens the stream in both cases; the parameter only selects which of its two
          // directions carries the bulk.
          auto& send = client_sends ? at_client->send : at_server->send;
          auto& recv = client_sends ? at_server->recv : at_client->recv;
          // This frame has to be taken off first: when the client sends the bulk, the reader uses
          // the same half and would mistake it for chunk 0.
          auto first = co_await read_prefixed(at_server->recv, Clock::now() + 5s);
          EXPECT_TRUE(first && *first == hello);
          std::atomic<bool> enough{false};
          // Returns the number of chunks written. An empty frame marks the end, which no chunk can
          // be confused with, since chunks have a fixed size above zero.
          auto writer = [&]() -> Task<std::uint32_t> {
            std::uint32_t i = 0;
            for (; !enough; ++i)
              if (!co_await write_prefixed(send, chunk(i))) co_return i;
            const Bytes end;
            (void)co_await write_prefixed(send, end);
            co_return i;
          };
          // Returns how many chunks arrived intact before the end mark or a failed read. A wrong
          // chunk gives UINT32_MAX, which cannot pass for the writer's count.
          auto reader = [&]() -> Task<std::uint32_t> {
            for (std::uint32_t i = 0;; ++i) {
              auto f = co_await read_prefixed(recv, Clock::now() + 20s);
              if (!f || f->empty()) co_return i;
              if (*f != chunk(i)) co_return UINT32_MAX;
            }
          };
          auto wrote = asio::co_spawn(ex, writer(), asio::use_future);
          auto read = asio::co_spawn(ex, reader(), asio::use_future);
          // Gives the bulk time to get going, so that data is under way when the path closes.
          co_await sleep_for(300ms);
          auto blocked_at = Clock::now();
          path.blocked = true;
          co_await sleep_for(3s);
          path.blocked = false;
          auto returned = Clock::now();
          // The writer goes on for a while after the path returns, so new chunks have to follow
          // those held up by the outage.
          co_await sleep_for(500ms);
          enough = true;
          while (wrote.wait_for(0s) != std::future_status::ready || read.wait_for(0s) != std::future_status::ready)
            co_await sleep_for(10ms);
          auto chunks = wrote.get();
          EXPECT_GT(chunks, 0u);
          EXPECT_EQ(read.get(), chunks) << "the stream did not arrive whole and in order";
          EXPECT_FALSE(cc->close_reason());
          EXPECT_FALSE(sc->close_reason());

          // Left alone, the library's probe timeout doubles past a second within these 3 s.
          std::lock_guard lk(path.mutex);
          // The gaps run from the start of the block through each dropped datagram to its end, so
          // silence at either edge counts too. Drops at 100, 500 and 2600 ms of a 3000 ms block
          // give gaps of 100, 400, 2100 and 400 ms; the widest, 2100, would fail the 700 ms limit.
          auto last = blocked_at;
          Clock::duration widest{};
          for (auto at : path.dropped) {
            widest = std::max(widest, at - last);
            last = at;
          }
          widest = std::max(widest, returned - last);
          EXPECT_FALSE(path.dropped.empty());
          EXPECT_LT(widest, 700ms) << "widest gap between the sender's datagrams: "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(widest).count() << " ms";
        }
        // The pumps refer to path, so they are stopped and awaited before it is destroyed, also
        // when the setup failed.
        path.stop = true;
        while (up.wait_for(0s) != std::future_status::ready || down.wait_for(0s) != std::future_status::ready)
          co_await sleep_for(10ms);
      }(client_sends),
      std::chrono::seconds(60));
}

INSTANTIATE_TEST_SUITE_P(Direction, Outage,
                         ::testing::Values(Case{"ClientSends", true}, Case{"ServerSends", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvel::core::direct
