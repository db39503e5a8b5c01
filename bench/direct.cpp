// The session transport over the direct QUIC link: 1 MiB messages one way, and the latency of
// small messages while a bulk stream runs the same way.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "session_pair.hpp"

namespace orvel::bench {
namespace {

void BM_DirectOneWay1MiB(benchmark::State& state) { one_way(state, true); }
BENCHMARK(BM_DirectOneWay1MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

std::uint64_t now_ns() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void small_during_bulk(benchmark::State& state, bool direct) {
  SessionPair pair(direct);
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread bulk([&] {
      for (std::uint64_t i = 0; !stop; ++i) pair.controller->outbound.blocking_send_within(video(1 << 20, i), std::chrono::seconds(5));
    });
    std::thread probes([&] {
      for (int i = 0; i < 300; ++i) {
        SessionMessage::Clipboard c{std::to_string(now_ns())};
        pair.controller->outbound.blocking_send(SessionMessage{std::move(c)});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      stop = true;
    });
    int seen = 0;
    while (seen < 300) {
      auto e = pair.target->inbound.blocking_receive_within(std::chrono::seconds(20));
      if (!e) {
        state.SkipWithError("transport ended");
        break;
      }
      auto* m = std::get_if<TransportEvent::Message>(&e->value);
      if (!m) continue;
      if (auto* c = m->message.get_if<SessionMessage::Clipboard>()) {
        latencies_ms.push_back(double(now_ns() - std::stoull(c->text)) / 1e6);
        ++seen;
      }
    }
    probes.join();
    stop = true;
    // Drain what the bulk sender still has in flight.
    std::thread drain([&] {
      while (pair.target->inbound.blocking_receive_within(std::chrono::milliseconds(300))) {
      }
    });
    bulk.join();
    drain.join();
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (!latencies_ms.empty()) {
    state.counters["p50_ms"] = latencies_ms[latencies_ms.size() / 2];
    state.counters["p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
    state.counters["max_ms"] = latencies_ms.back();
  }
}

void BM_DirectSmallDuringBulk(benchmark::State& state) { small_during_bulk(state, true); }
BENCHMARK(BM_DirectSmallDuringBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_RelaySmallDuringBulk(benchmark::State& state) { small_during_bulk(state, false); }
BENCHMARK(BM_RelaySmallDuringBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace orvel::bench

ORVEL_SESSION_BENCHMARK_MAIN()
