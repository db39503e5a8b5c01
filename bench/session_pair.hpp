// Two session transports joined through an in-process test server's relay, for benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/cipher.hpp"
#include "orvel-core/allocator.hpp"
#include "orvel-core/peer/relay.hpp"
#include "orvel-core/transport/transport.hpp"
#include "testserver/local_relay.hpp"

namespace orvel::bench {

namespace asio = boost::asio;
using core::transport::Transport;
using core::transport::TransportEvent;
using common::SessionMessage;

// Joins two session transports inside one process and measures throughput over them. The
// constructor starts the relay, admits two tokens for session 1, starts the target and then the
// controller, and with direct set waits until both have reported on their direct link. Batches
// then go from the controller to the target, and the arrivals are set against a sealing rate taken
// beforehand. The transports run on the pair's own pools and through its server, so teardown has
// to follow a fixed order.
class SessionPair {
 public:
  explicit SessionPair(bool direct) : server_(std::in_place) {
    if (!server_->error().empty()) throw std::runtime_error(server_->error());
    server_->relay().allow(1, token(1));
    server_->relay().allow(1, token(2));
    target = start(true, direct);
    controller = start(false, direct);
    if (direct) {
      for (auto* t : {&*target, &*controller}) {
        auto e = t->inbound.blocking_receive_within(std::chrono::seconds(15));
        // The first event on each side has to be Direct; a timeout, a closed channel or another
        // kind of event fails the constructor. The event is consumed here, so a benchmark doesn't
        // see it.
        if (!e || !std::holds_alternative<TransportEvent::Direct>(e->value)) throw std::runtime_error("no direct link");
      }
    }
  }
  // The resets are needed because the transports are declared first: left to the implicit order
  // they would be destroyed last, after the server and the pools they run on.
  ~SessionPair() {
    target.reset();
    controller.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server_.reset();
  }

  // The server's UDP port, where each side's probe of the direct link goes.
  std::uint16_t probe_port() const { return server_->udp_port(); }

  std::optional<Transport> target, controller;

 private:
  static std::array<std::uint8_t, 32> token(std::uint8_t seed) {
    std::array<std::uint8_t, 32> t{};
    t.fill(seed);
    return t;
  }
  Transport start(bool is_target, bool direct) {
    std::optional<core::direct::DirectParams> params;
    if (direct) {
      params.emplace();
      params->host = "127.0.0.1";
      params->session_id = 1;
      params->relay_token = token(is_target ? 1 : 2);
      params->udp_port = server_->udp_port();
    }
    core::transport::TransportConfig config;
    auto promise = std::make_shared<std::promise<std::optional<Transport>>>();
    auto future = promise->get_future();
    // The coroutine's data come in as parameters, which are copied into its frame. Captures would
    // die with the temporary lambda while the coroutine still runs on the pool.
    asio::co_spawn(
        asio::make_strand(is_target ? target_pool_ : controller_pool_),
        [](core::net::ServerEndpoint endpoint, std::array<std::uint8_t, 32> token, bool is_target,
           std::optional<core::direct::DirectParams> params, core::transport::TransportConfig config,
           std::shared_ptr<std::promise<std::optional<Transport>>> promise) -> asio::awaitable<void> {
          core::net::NetConfig net;
          auto socket = co_await core::peer::join_relay(net, endpoint, 1, token);
          if (!socket) {
            promise->set_value(std::nullopt);
            co_return;
          }
          std::array<std::uint8_t, 64> keys{};
          keys.fill(0x42);
          promise->set_value(Transport::start(std::move(*socket), keys, is_target, params, config));
        }(server_->endpoint(), token(is_target ? 1 : 2), is_target, params, config,
                                   promise),
        asio::detached);
    // Blocks the calling thread until the coroutine has set the promise on its pool; an empty
    // result means that the join failed.
    auto t = future.get();
    if (!t) throw std::runtime_error("relay join failed");
    return std::move(*t);
  }

  // Each Point runs its own runtime, as two services would.
  asio::thread_pool target_pool_{2}, controller_pool_{2};
  std::optional<testserver::LocalRelay> server_;
};

// The payload is filled with the low byte of seq, so seq 256 gives zeros again.
inline SessionMessage video(std::size_t size, std::uint64_t seq) {
  SessionMessage::VideoFrame f;
  f.timestamp_ms = seq;
  f.data.assign(size, static_cast<std::uint8_t>(seq));
  return SessionMessage{std::move(f)};
}

// Bytes per second one core seals in 1 MiB messages.
inline double seal_rate() {
  common::Key32 key;
  key.span()[0] = 1;
  common::CipherState state(key);
  common::Bytes plain(1 << 20, 7);
  auto start = std::chrono::steady_clock::now();
  int n = 0;
  // Runs for at least half a second. The clock is read again after the loop, so the last seal's
  // overrun counts in the time as well: 500 seals in 0.5 s give 1000 MiB/s.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
    auto sealed = state.seal(plain);
    if (!sealed) break;
    ++n;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return n * double(plain.size()) / secs;
}

// 1 MiB messages one way, controller to target, beside one core's sealing rate.
inline void one_way(benchmark::State& state, bool direct) {
  // Measured before the pair exists, so the transports' threads don't compete for the processor.
  double seal = seal_rate();
  SessionPair pair(direct);
  constexpr std::size_t kSize = 1 << 20;
  constexpr int kBatch = 32;
  std::int64_t bytes = 0;
  auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Sending needs its own thread: blocking_send can wait for room, which appears only while the
    // loop below takes messages out.
    std::thread sender([&] {
      for (int i = 0; i < kBatch; ++i) pair.controller->outbound.blocking_send(video(kSize, i));
    });
    for (int got = 0; got < kBatch;) {
      auto e = pair.target->inbound.blocking_receive_within(std::chrono::seconds(20));
      if (!e) {
        state.SkipWithError("transport ended");
        break;
      }
      // Other events, such as a change of the direct link, don't count towards the batch.
      if (std::holds_alternative<TransportEvent::Message>(e->value)) ++got;
    }
    sender.join();
    bytes += std::int64_t(kBatch) * kSize;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  state.SetBytesProcessed(bytes);
  state.counters["MiBps"] = double(bytes) / secs / (1 << 20);
  state.counters["seal_MiBps"] = seal / (1 << 20);
  // 1.0 means that the transport moves data as fast as one core seals it.
  state.counters["ratio_to_seal"] = double(bytes) / secs / seal;
}

}  // namespace orvel::bench

// The programs that carry session traffic tune the allocator first; so do these benchmarks.
#define ORVEL_SESSION_BENCHMARK_MAIN()                 \
  int main(int argc, char** argv) {                    \
    orvel::core::tune_allocator();                     \
    benchmark::Initialize(&argc, argv);                \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    benchmark::RunSpecifiedBenchmarks();               \
    benchmark::Shutdown();                             \
    return 0;                                          \
  }
