// Recovery of the direct link after a short outage: two session transports on loopback go
// direct, carry a bulk stream (from the target, as video and downloads run, or from the
// controller, as uploads) and small messages both ways, and then the link's UDP ports are
// blocked with iptables for 2, 3 or 4 seconds. Each run reports the time from the path's return
// to the first message delivered after it in each direction (the bulk's and the other), to the
// first small message sent after the return on the bulk's side, and until 16 MiB of bulk have
// arrived again.
// Needs root (iptables). ORVEL_RECOVERY_RUNS sets the runs per outage length (default 5).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "e2e/support.hpp"
#include "session_pair.hpp"
#include "orvel-core/allocator.hpp"
#include "orvel-core/peer/relay.hpp"
#include "orvel-core/transport/transport.hpp"
#include "testserver/local_relay.hpp"

namespace orvel::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::SessionMessage;
using core::transport::Transport;
using core::transport::TransportEvent;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kBulkSize = 256 * 1024;
constexpr std::size_t kBulkAfter = 16u << 20;  // bulk bytes that count as "moving again"
constexpr auto kSmallEvery = 10ms;
constexpr auto kWarmUp = 1500ms;
constexpr auto kGiveUp = 30s;  // after the return

int runs_per_length() {
  if (const char* v = std::getenv("ORVEL_RECOVERY_RUNS")) return std::max(1, std::atoi(v));
  return 5;
}

using e2e::own_udp_ports;
using e2e::UdpBlock;

SessionMessage bulk(std::uint64_t seq) {
  SessionMessage::VideoFrame f;
  f.timestamp_ms = seq;
  f.data.assign(kBulkSize, static_cast<std::uint8_t>(seq));
  return SessionMessage{std::move(f)};
}

// A small message stamped with its send time (ns since the clock's epoch).
SessionMessage small(Clock::time_point sent) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count();
  return SessionMessage{SessionMessage::Clipboard{std::to_string(ns)}};
}

// What one side received, with times.
struct Receipts {
  std::mutex mutex;
  std::vector<Clock::time_point> any;                // every message's arrival
  std::vector<std::pair<Clock::time_point, Clock::time_point>> smalls;  // (sent, arrived)
  std::vector<std::pair<Clock::time_point, std::size_t>> bulk;          // (arrived, bytes)
  std::atomic<bool> lost{false};                     // Direct (false) seen
};

void receive(Transport& t, Receipts& r, const std::atomic<bool>& stop) {
  while (!stop) {
    auto e = t.inbound.blocking_receive_within(200ms);
    if (!e) {
      if (e.error() == core::async::RecvError::Closed) return;
      continue;
    }
    auto now = Clock::now();
    if (auto* d = std::get_if<TransportEvent::Direct>(&e->value)) {
      if (!d->active) r.lost = true;
      continue;
    }
    auto& m = std::get<TransportEvent::Message>(e->value).message;
    std::lock_guard lk(r.mutex);
    r.any.push_back(now);
    if (auto* c = m.get_if<SessionMessage::Clipboard>()) {
      Clock::time_point sent{std::chrono::nanoseconds(std::stoll(c->text))};
      r.smalls.emplace_back(sent, now);
    } else if (auto* v = m.get_if<SessionMessage::VideoFrame>()) {
      r.bulk.emplace_back(now, v->data.size());
    }
  }
}

struct Run {
  double forward_ms = -1;  // first message at the bulk's receiver after the return
  double back_ms = -1;     // first message at the bulk's sender after the return
  double small_ms = -1;    // first small message sent after the return, at the bulk's receiver
  double bulk_ms = -1;     // 16 MiB of bulk at its receiver after the return
  double bulk_rate_before = 0;  // MiB/s in the second before the outage
  bool lost = false;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

Run one_outage(std::chrono::milliseconds outage, bool bulk_from_target) {
  SessionPair pair(true);
  std::atomic<bool> stop{false};
  Transport& sender = bulk_from_target ? *pair.target : *pair.controller;
  Transport& receiver = bulk_from_target ? *pair.controller : *pair.target;
  Receipts at_receiver, at_sender;
  std::thread rx_receiver([&] { receive(receiver, at_receiver, stop); });
  std::thread rx_sender([&] { receive(sender, at_sender, stop); });
  std::thread bulk_tx([&] {
    for (std::uint64_t i = 0; !stop; ++i)
      if (!sender.outbound.blocking_send_within(bulk(i), 1s) && stop) return;
  });
  // Small messages both ways; the bulk sender's share its stream with the bulk.
  auto smalls_from = [&](Transport& t) {
    while (!stop) {
      (void)t.outbound.blocking_send_within(small(Clock::now()), 200ms);
      std::this_thread::sleep_for(kSmallEvery);
    }
  };
  std::thread small_fwd([&] { smalls_from(sender); });
  std::thread small_back([&] { smalls_from(receiver); });
  std::this_thread::sleep_for(kWarmUp);

  Run run;
  auto ports = own_udp_ports();
  ports.erase(pair.probe_port());
  Clock::time_point blocked, returned;
  {
    UdpBlock block;
    for (auto port : ports)
      if (!block.add(port)) throw std::runtime_error("iptables is not available (root needed)");
    blocked = Clock::now();
    std::this_thread::sleep_for(outage);
    block.open();
    returned = Clock::now();
  }
  {
    std::lock_guard lk(at_receiver.mutex);
    std::size_t bytes = 0;
    for (auto& [at, n] : at_receiver.bulk)
      if (at >= blocked - 1s && at < blocked) bytes += n;
    run.bulk_rate_before = double(bytes) / (1 << 20);
  }
  auto until = returned + kGiveUp;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    bool done = true;
    {
      std::lock_guard lk(at_receiver.mutex);
      auto first = std::lower_bound(at_receiver.any.begin(), at_receiver.any.end(), returned);
      if (first != at_receiver.any.end() && run.forward_ms < 0) run.forward_ms = ms_between(returned, *first);
      for (auto& [sent, at] : at_receiver.smalls)
        if (sent >= returned && run.small_ms < 0) run.small_ms = ms_between(returned, at);
      std::size_t bytes = 0;
      for (auto& [at, n] : at_receiver.bulk) {
        if (at < returned) continue;
        bytes += n;
        if (bytes >= kBulkAfter && run.bulk_ms < 0) run.bulk_ms = ms_between(returned, at);
      }
      done = run.forward_ms >= 0 && run.small_ms >= 0 && run.bulk_ms >= 0;
    }
    {
      std::lock_guard lk(at_sender.mutex);
      auto first = std::lower_bound(at_sender.any.begin(), at_sender.any.end(), returned);
      if (first != at_sender.any.end() && run.back_ms < 0) run.back_ms = ms_between(returned, *first);
      done = done && run.back_ms >= 0;
    }
    if (done) break;
  }
  run.lost = at_receiver.lost || at_sender.lost;
  stop = true;
  bulk_tx.join();
  small_fwd.join();
  small_back.join();
  rx_receiver.join();
  rx_sender.join();
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A run that never recovered counts as the give-up limit.
double or_limit(double ms) { return ms < 0 ? std::chrono::duration<double, std::milli>(kGiveUp).count() : ms; }

void BM_RecoveryAfterOutage(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for iptables");
    return;
  }
  const std::chrono::milliseconds outage{state.range(0)};
  const bool bulk_from_target = state.range(1) != 0;
  std::vector<double> forward, back, smalls, bulks;
  int lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < runs_per_length(); ++i) {
      Run r;
      try {
        r = one_outage(outage, bulk_from_target);
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
      }
      std::fprintf(stderr,
                   "bulk from %s, outage %lld ms, run %d: bulk side %.0f ms, other side %.0f ms, small %.0f ms, "
                   "16 MiB bulk %.0f ms (before: %.1f MiB/s)%s\n",
                   bulk_from_target ? "target" : "controller", static_cast<long long>(outage.count()), i + 1, r.forward_ms, r.back_ms, r.small_ms, r.bulk_ms,
                   r.bulk_rate_before, r.lost ? ", link declared lost" : "");
      forward.push_back(or_limit(r.forward_ms));
      back.push_back(or_limit(r.back_ms));
      smalls.push_back(or_limit(r.small_ms));
      bulks.push_back(or_limit(r.bulk_ms));
      lost += r.lost;
    }
  }
  state.counters["bulk_side_med_ms"] = median(forward);
  state.counters["bulk_side_max_ms"] = *std::max_element(forward.begin(), forward.end());
  state.counters["other_side_med_ms"] = median(back);
  state.counters["other_side_max_ms"] = *std::max_element(back.begin(), back.end());
  state.counters["small_med_ms"] = median(smalls);
  state.counters["small_max_ms"] = *std::max_element(smalls.begin(), smalls.end());
  state.counters["bulk16M_med_ms"] = median(bulks);
  state.counters["lost_runs"] = lost;
}
// Arguments: outage in ms, bulk from the target (1) or from the controller (0).
BENCHMARK(BM_RecoveryAfterOutage)
    ->ArgsProduct({{2000, 3000, 4000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace orvel::bench

int main(int argc, char** argv) {
  orvel::core::tune_allocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
