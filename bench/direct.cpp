// The session transport over the direct QUIC link: 1 MiB messages one way beside ngtcp2's own
// example server and client moving a file of the same size, and the latency of small messages
// while a bulk stream runs the same way (over the link and over the relay).
//
// Both sides are measured alike: whole cold runs timed end to end (handshake included) for the
// full amount and for 1 MiB, several of each; the difference of the two medians gives the warm
// rate without start-up, handshake and the example's HTTP/3 request, and the 1 MiB run less its
// transfer gives the fixed cost. Ours also runs warm on a link already up, as a check.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "session_pair.hpp"

extern char** environ;

namespace orvel::bench {
namespace {

constexpr int kOneWayBatches = 9;  // of 32 MiB each
constexpr std::size_t kOneWayBytes = std::size_t(kOneWayBatches) * (32u << 20);
constexpr std::size_t kSmallBytes = 1u << 20;
constexpr int kRuns = 3;  // cold runs of each size
constexpr double kMiB = 1 << 20;

struct Rates {
  double cold = 0;      // MiB/s of a whole run of kOneWayBytes
  double warm = 0;      // MiB/s once the transfer runs
  double fixed_ms = 0;  // start-up and handshake
  double whole_ms = 0;  // a whole run of kOneWayBytes
};
Rates reference;  // ngtcp2's example programs, measured first

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Rates rates_of(const std::vector<double>& small_secs, const std::vector<double>& full_secs) {
  const double small = median(small_secs), full = median(full_secs);
  Rates r;
  r.cold = double(kOneWayBytes) / full / kMiB;
  if (full > small) r.warm = double(kOneWayBytes - kSmallBytes) / (full - small) / kMiB;
  if (r.warm > 0) r.fixed_ms = (small - double(kSmallBytes) / kMiB / r.warm) * 1000;
  r.whole_ms = full * 1000;
  return r;
}

void report(benchmark::State& state, const Rates& r) {
  state.counters["cold_MiBps"] = r.cold;
  state.counters["warm_MiBps"] = r.warm;
  state.counters["fixed_ms"] = r.fixed_ms;
  state.counters["whole_ms"] = r.whole_ms;
}

pid_t spawn_quiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status, or -1 when the program had to be killed at the limit.
int wait_within(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::uint16_t free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// ngtcp2's example server and client (Debian's ngtcp2-server and ngtcp2-client) moving a file
// over loopback into a tmpfs; each run starts the client afresh and is timed until it exits.
void BM_Ngtcp2ExamplesReference(benchmark::State& state) {
  namespace fs = std::filesystem;
  if (access("/usr/sbin/gtlsserver", X_OK) != 0 || access("/usr/bin/gtlsclient", X_OK) != 0) {
    state.SkipWithError("gtlsserver/gtlsclient missing (packages ngtcp2-server, ngtcp2-client)");
    return;
  }
  char tmpl[] = "/dev/shm/orvel-ngtcp2-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no tmpfs at /dev/shm");
    return;
  }
  fs::path dir = tmpl;
  fs::create_directories(dir / "htdocs");
  fs::create_directories(dir / "download");
  {
    std::string chunk(1 << 20, '\x5a');
    std::ofstream full(dir / "htdocs" / "full", std::ios::binary);
    for (std::size_t i = 0; i < kOneWayBytes / chunk.size(); ++i) full.write(chunk.data(), std::streamsize(chunk.size()));
    std::ofstream small(dir / "htdocs" / "small", std::ios::binary);
    small.write(chunk.data(), std::streamsize(kSmallBytes));
  }
  auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  pid_t openssl = spawn_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                               "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=orvel"});
  if (openssl < 0 || wait_within(openssl, std::chrono::seconds(30)) != 0) {
    state.SkipWithError("openssl could not make a certificate");
    fs::remove_all(dir);
    return;
  }
  auto port = std::to_string(free_udp_port());
  pid_t server = spawn_quiet({"/usr/sbin/gtlsserver", "-q", "-d", (dir / "htdocs").string(), "127.0.0.1", port, key, cert});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Seconds from the client's start to its exit with the whole file, or -1.
  auto fetch = [&](const std::string& name, std::size_t bytes) -> double {
    std::error_code ec;
    fs::remove(dir / "download" / name, ec);
    auto start = std::chrono::steady_clock::now();
    pid_t client = spawn_quiet({"/usr/bin/gtlsclient", "-q", "--no-quic-dump", "--no-http-dump",
                                "--exit-on-all-streams-close", "--download", (dir / "download").string(), "127.0.0.1",
                                port, "https://127.0.0.1:" + port + "/" + name});
    int status = client < 0 ? -1 : wait_within(client, std::chrono::seconds(120));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool whole = status == 0 && fs::file_size(dir / "download" / name, ec) == bytes;
    fs::remove(dir / "download" / name, ec);
    return whole ? secs : -1;
  };
  std::vector<double> small_secs, full_secs;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      double small = fetch("small", kSmallBytes), full = fetch("full", kOneWayBytes);
      if (small < 0 || full < 0) {
        state.SkipWithError("the example client did not receive the whole file");
        break;
      }
      small_secs.push_back(small);
      full_secs.push_back(full);
    }
  }
  if (server > 0) {
    kill(server, SIGTERM);
    wait_within(server, std::chrono::seconds(5));
  }
  fs::remove_all(dir);
  if (full_secs.size() == std::size_t(kRuns)) {
    reference = rates_of(small_secs, full_secs);
    report(state, reference);
  }
}
BENCHMARK(BM_Ngtcp2ExamplesReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A whole run of ours: the relay join, the direct link coming up (its QUIC handshake) and
// `bytes` in 1 MiB messages, timed until the last one has arrived.
double cold_run(std::size_t bytes) {
  constexpr std::size_t kSize = 1 << 20;
  const std::size_t count = bytes / kSize;
  auto start = std::chrono::steady_clock::now();
  SessionPair pair(true);
  std::thread sender([&] {
    for (std::size_t i = 0; i < count; ++i)
      if (!pair.controller->outbound.blocking_send_within(video(kSize, i), std::chrono::seconds(20))) return;
  });
  bool whole = true;
  for (std::size_t got = 0; got < count;) {
    auto e = pair.target->inbound.blocking_receive_within(std::chrono::seconds(20));
    if (!e) {
      whole = false;
      break;
    }
    if (std::holds_alternative<TransportEvent::Message>(e->value)) ++got;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sender.join();
  return whole ? secs : -1;
}

void BM_DirectColdRuns(benchmark::State& state) {
  std::vector<double> small_secs, full_secs;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      double small = cold_run(kSmallBytes), full = cold_run(kOneWayBytes);
      if (small < 0 || full < 0) {
        state.SkipWithError("transport ended");
        return;
      }
      small_secs.push_back(small);
      full_secs.push_back(full);
    }
  }
  Rates ours = rates_of(small_secs, full_secs);
  report(state, ours);
  if (reference.cold > 0) {
    state.counters["cold_ratio_to_ngtcp2"] = ours.cold / reference.cold;
    state.counters["warm_ratio_to_ngtcp2"] = ours.warm / reference.warm;
  }
}
BENCHMARK(BM_DirectColdRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Warm only: the link is up before the clock starts.
void BM_DirectOneWay1MiB(benchmark::State& state) {
  one_way(state, true);
  if (reference.warm > 0) state.counters["warm_ratio_to_ngtcp2"] = state.counters["MiBps"] / reference.warm;
}
BENCHMARK(BM_DirectOneWay1MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kOneWayBatches);

std::uint64_t now_ns() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Messages of `state.range(0)` bytes at full speed, and clipboard texts 2 ms apart carrying the
// time they were handed to the transport (enough of them that p99 is not one hiccup of the machine).
constexpr int kProbes = 1000;

void small_during_bulk(benchmark::State& state, bool direct) {
  auto bulk_size = static_cast<std::size_t>(state.range(0));
  SessionPair pair(direct);
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread bulk([&] {
      for (std::uint64_t i = 0; !stop; ++i) pair.controller->outbound.blocking_send_within(video(bulk_size, i), std::chrono::seconds(5));
    });
    std::thread probes([&] {
      for (int i = 0; i < kProbes; ++i) {
        SessionMessage::Clipboard c{std::to_string(now_ns())};
        pair.controller->outbound.blocking_send(SessionMessage{std::move(c)});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      stop = true;
    });
    // The session reads its events in a task, as the service does.
    asio::io_context io;
    bool ended = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int seen = 0; seen < kProbes;) {
        auto e = co_await pair.target->inbound.receive_within(std::chrono::seconds(20));
        if (!e) {
          ended = true;
          co_return;
        }
        auto* m = std::get_if<TransportEvent::Message>(&e->value);
        if (!m) continue;
        if (auto* c = m->message.get_if<SessionMessage::Clipboard>()) {
          latencies_ms.push_back(double(now_ns() - std::stoull(c->text)) / 1e6);
          ++seen;
        }
      }
    }, asio::detached);
    io.run();
    if (ended) state.SkipWithError("transport ended");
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
// 64 KiB is a large video frame; 1 MiB shows the bound that the queues' fixed depth sets.
BENCHMARK(BM_DirectSmallDuringBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Arg(64 << 10)->Arg(1 << 20);

void BM_RelaySmallDuringBulk(benchmark::State& state) { small_during_bulk(state, false); }
BENCHMARK(BM_RelaySmallDuringBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace orvel::bench

ORVEL_SESSION_BENCHMARK_MAIN()
