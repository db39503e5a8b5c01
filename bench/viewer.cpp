// Video frames from an agent to a viewer through both services (agent pipe, target service,
// relay or direct link, controller service, viewer pipe), beside the transport's own rate for
// the same frames on the same path; and the delay of small input messages from the viewer to
// the agent while the frames flow. The agent and the viewer are stand-ins in this process that
// speak their pipes as the real programs do.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "session_pair.hpp"
#include "two_services.hpp"

namespace orvel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using core::ipc::AgentToService;
using core::ipc::ServiceToAgent;
using core::ipc::ServiceToViewer;
using core::ipc::ViewerToService;
using namespace std::chrono_literals;

// The probe number travels as the x of a mouse move, a 16-bit value, and indexes the time arrays
// at the far end, so this can't go above 65536.
constexpr int kProbes = 1000;
constexpr auto kWindow = 3s;

// What the stand-in agent and viewer share with the measurement.
struct Probe {
  // Set before the services start and only read after that, which is why it needs no lock.
  std::size_t frame_size = 0;
  std::atomic<std::int64_t> frames_seen{0}, bytes_seen{0};
  std::mutex mutex;
  // Both arrays get their full size here and are then written by index, so no slot moves while
  // another thread uses it.
  std::vector<Clock::time_point> sent = std::vector<Clock::time_point>(kProbes);
  std::vector<Clock::time_point> arrived = std::vector<Clock::time_point>(kProbes);
  std::atomic<int> arrivals{0};
};

// The agent: frames as fast as the pipe takes them, and the arrival time of every input probe.
asio::awaitable<void> frames(core::ipc::PipeWriteHalf half, std::shared_ptr<Probe> probe, const bool& stop) {
  // Each write is awaited before the next frame is built, so the pipe sets the pace. The flag is
  // held by reference and has to outlive this detached coroutine.
  for (std::uint64_t i = 0; !stop; ++i) {
    AgentToService m{AgentToService::Session{video(probe->frame_size, i)}};
    auto written = co_await core::ipc::write_message(half, m);
    if (!written) co_return;
  }
}
asio::awaitable<void> bench_agent(core::ipc::PipeReadHalf& read_half, core::ipc::PipeWriteHalf& write_half,
                                  const bool& stop, std::shared_ptr<Probe> probe) {
  // Frames go out in a coroutine of their own, so a write waiting on a full pipe doesn't hold up
  // the reading of probes and distort their arrival times. The write half is moved away here and
  // can't be used below.
  asio::co_spawn(co_await asio::this_coro::executor, frames(std::move(write_half), probe, stop), asio::detached);
  for (;;) {
    auto m = co_await core::ipc::read_message<ServiceToAgent>(read_half);
    // A read error, an end without a message and a Stop request all end the agent.
    if (!m || !*m || (*m)->is<ServiceToAgent::Stop>()) break;
    if (auto* s = (*m)->get_if<ServiceToAgent::Session>()) {
      if (auto* move = s->message.get_if<SessionMessage::MouseMove>(); move && move->x < kProbes) {
        // The time is stored before the counter goes up, because the measuring thread waits for
        // the counter and then reads the slots.
        probe->arrived[move->x] = Clock::now();
        ++probe->arrivals;
      }
    }
  }
}

std::shared_ptr<BenchPlatform> platform(std::filesystem::path pipe_dir, std::shared_ptr<Probe> probe) {
  // The lambdas hold the shared pointer by value, so the probe lives as long as any agent that may
  // still write to it.
  return std::make_shared<BenchPlatform>([pipe_dir, probe](std::string_view pipe) {
    return std::make_unique<PipeAgent>(std::string(pipe), pipe_dir,
                                       [probe](auto& read_half, auto& write_half, const bool& stop) {
                                         return bench_agent(read_half, write_half, stop, probe);
                                       });
  });
}

// Both services, an outgoing session from the controller's viewer pipe, the viewer reading it.
struct WholePath {
  explicit WholePath(bool direct, std::shared_ptr<Probe> probe) {
    services.start(platform(services.target_dirs.pipe, probe), platform(services.controller_dirs.pipe, probe),
                   controller_config(direct));
    auto name = services.open_session(pool, services.controller_dirs.pipe);
    core::ipc::ConnectOptions connect;
    connect.dir = services.controller_dirs.pipe;
    // The coroutine runs on the pool while the constructor's thread blocks for its result.
    auto stream = asio::co_spawn(pool, core::ipc::connect_local_pipe(name, connect), asio::use_future).get();
    if (!stream) throw std::runtime_error("viewer: " + stream.error().text());
    auto [read_half, write_half] = std::move(**stream).split();
    writer.emplace(std::move(write_half));
    // Established, then (direct) the path change; after that only frames count.
    auto first = asio::co_spawn(pool, wait_ready(read_half, direct), asio::use_future).get();
    if (!first) throw std::runtime_error(direct ? "no direct path" : "not established");
    asio::co_spawn(pool, read_frames(std::move(read_half), probe), asio::detached);
  }
  // Close is sent while the pipe and services still run, with a limited wait and a short pause for
  // it to take effect. The services stop before the join because read_frames leaves its loop only
  // when its pipe fails or ends, and the join waits for it.
  ~WholePath() {
    ViewerToService close = ViewerToService::Close{};
    asio::co_spawn(pool, send(close), asio::use_future).wait_for(5s);
    std::this_thread::sleep_for(300ms);
    services.stop();
    pool.join();
  }

  static asio::awaitable<bool> wait_ready(core::ipc::PipeReadHalf& half, bool direct) {
    bool established = false;
    for (;;) {
      auto m = co_await core::ipc::read_message<ServiceToViewer>(half);
      if (!m || !*m) co_return false;
      if ((*m)->is<ServiceToViewer::Established>()) established = true;
      // A direct path counts only after Established: in that order the result is true, while a
      // direct path reported first gives false. A relay session returns at Established without
      // waiting for a path message.
      if (auto* p = (*m)->get_if<ServiceToViewer::Path>(); p && p->direct) co_return established;
      if (established && !direct) co_return true;
      if ((*m)->is<ServiceToViewer::Closed>() || (*m)->is<ServiceToViewer::Failed>() ||
          (*m)->is<ServiceToViewer::Rejected>())
        co_return false;
    }
  }
  // It takes the half by value because it runs detached and outlives the constructor's local. Only
  // picture data is counted, not message overhead.
  static asio::awaitable<void> read_frames(core::ipc::PipeReadHalf half, std::shared_ptr<Probe> probe) {
    for (;;) {
      auto m = co_await core::ipc::read_message<ServiceToViewer>(half);
      if (!m || !*m) co_return;
      if (auto* s = (*m)->get_if<ServiceToViewer::Session>()) {
        if (auto* f = s->message.get_if<SessionMessage::VideoFrame>()) {
          ++probe->frames_seen;
          probe->bytes_seen += static_cast<std::int64_t>(f->data.size());
        }
      }
    }
  }
  // The message is taken by value, so a send that outlasts the destructor's wait doesn't refer to
  // a dead local. Callers wait for one send before starting the next, which keeps the probes in
  // order.
  asio::awaitable<bool> send(ViewerToService message) {
    auto written = co_await core::ipc::write_message(*writer, message);
    co_return written.has_value();
  }

  // Members are destroyed in reverse order, so the writer goes before the pool it runs on, and the
  // pool before the services.
  TwoServices services;
  asio::thread_pool pool{2};
  std::optional<core::ipc::PipeWriteHalf> writer;
};

// The transport alone with the same frames, target to controller, and the same input probes the
// other way, each direction served by a thread of its own: the reference figures.
struct TransportFigures {
  double rate = 0;  // MiB/s
  std::vector<double> latencies_ms;
};
TransportFigures transport_figures(bool direct, std::size_t size) {
  SessionPair pair(direct);
  TransportFigures out;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // The send has a time limit so that the thread gets back to the stop flag.
    for (std::uint64_t i = 0; !stop; ++i) pair.target->outbound.blocking_send_within(video(size, i), 5s);
  });
  std::vector<Clock::time_point> sent(kProbes), arrived(kProbes);
  std::atomic<int> arrivals{0};
  std::thread target_reader([&] {
    while (arrivals < kProbes) {
      auto e = pair.target->inbound.blocking_receive_within(5s);
      // Lost probes would keep the count below kProbes for good, so five seconds without an event
      // also end this thread.
      if (!e) return;
      auto* m = std::get_if<TransportEvent::Message>(&e->value);
      if (!m) continue;
      if (auto* move = m->message.get_if<SessionMessage::MouseMove>(); move && move->x < kProbes) {
        arrived[move->x] = Clock::now();
        ++arrivals;
      }
    }
  });
  std::atomic<bool> receiving{true};
  std::atomic<std::int64_t> bytes{0};
  std::thread controller_reader([&] {
    while (receiving) {
      auto e = pair.controller->inbound.blocking_receive_within(300ms);
      if (!e) {
        // A timeout only means a quiet moment, and the short limit lets the loop recheck its flag.
        // Other errors end the thread.
        if (e.error() == core::async::RecvError::TimedOut) continue;
        return;
      }
      if (auto* m = std::get_if<TransportEvent::Message>(&e->value))
        bytes += static_cast<std::int64_t>(std::get<SessionMessage::VideoFrame>(m->message.value).data.size());
    }
  });
  // The first half second is left out so that start-up doesn't lower the rate.
  std::this_thread::sleep_for(500ms);
  auto bytes0 = bytes.load();
  auto began = Clock::now();
  std::this_thread::sleep_for(kWindow);
  // Divides by the time really elapsed, as a sleep can overrun. 1536 MiB in 3 s gives 512.
  out.rate = double(bytes.load() - bytes0) / std::chrono::duration<double>(Clock::now() - began).count() / (1 << 20);
  for (int i = 0; i < kProbes; ++i) {
    sent[i] = Clock::now();
    pair.controller->outbound.blocking_send(SessionMessage{SessionMessage::MouseMove{std::uint16_t(i), 0}});
    // The gap spreads the probes over at least two seconds, so they meet the frame flow at
    // different moments instead of queueing behind each other.
    std::this_thread::sleep_for(2ms);
  }
  // Frames keep flowing until the last probe is in. The join also makes the arrival times readable
  // here without a lock.
  target_reader.join();
  stop = true;
  receiving = false;
  controller_reader.join();
  // With its reader gone, the sender may be stuck on a full queue. Draining until 300 ms of
  // silence lets it return and see the stop flag.
  std::thread drain([&] {
    while (pair.controller->inbound.blocking_receive_within(300ms)) {
    }
  });
  sender.join();
  drain.join();
  for (int i = 0; i < kProbes; ++i)
    if (arrived[i] > sent[i]) out.latencies_ms.push_back(std::chrono::duration<double, std::milli>(arrived[i] - sent[i]).count());
  std::sort(out.latencies_ms.begin(), out.latencies_ms.end());
  return out;
}

void frames_to_viewer(benchmark::State& state, bool direct) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // The transport run finishes, threads included, before the services start, so the two don't
  // compete for the processor.
  const auto transport = transport_figures(direct, size);
  const double reference = transport.rate;
  auto probe = std::make_shared<Probe>();
  probe->frame_size = size;
  std::vector<double> latencies_ms;
  double rate = 0;
  {
    WholePath path(direct, probe);
    for (auto _ : state) {
      // Throughput first, then the input probes while frames keep flowing.
      std::this_thread::sleep_for(500ms);
      auto bytes0 = probe->bytes_seen.load();
      auto began = Clock::now();
      std::this_thread::sleep_for(kWindow);
      rate = double(probe->bytes_seen.load() - bytes0) / std::chrono::duration<double>(Clock::now() - began).count() /
             (1 << 20);
      for (int i = 0; i < kProbes; ++i) {
        probe->sent[i] = Clock::now();
        ViewerToService move = ViewerToService::Session{SessionMessage{SessionMessage::MouseMove{std::uint16_t(i), 0}}};
        // A failed write ends the probing. Unsent probes keep equal default times in both arrays,
        // so they fail the comparison below and count as lost.
        if (!asio::co_spawn(path.pool, path.send(move), asio::use_future).get()) break;
        std::this_thread::sleep_for(2ms);
      }
      // Late probes get up to ten seconds, after which the missing ones are given up.
      auto deadline = Clock::now() + 10s;
      while (probe->arrivals.load() < kProbes && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < kProbes; ++i)
      if (probe->arrived[i] > probe->sent[i])
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(probe->arrived[i] - probe->sent[i]).count());
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["MiBps"] = rate;
  state.counters["transport_MiBps"] = reference;
  state.counters["ratio"] = reference > 0 ? rate / reference : 0;
  if (!latencies_ms.empty()) {
    // With 1000 sorted values these are indexes 500 and 990; with a single value both are 0.
    state.counters["input_p50_ms"] = latencies_ms[latencies_ms.size() / 2];
    state.counters["input_p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
    state.counters["input_lost"] = kProbes - static_cast<double>(latencies_ms.size());
  }
  if (!transport.latencies_ms.empty())
    state.counters["transport_p99_ms"] = transport.latencies_ms[transport.latencies_ms.size() * 99 / 100];
}

void BM_ViewerFramesRelay(benchmark::State& state) { frames_to_viewer(state, false); }
// One iteration only: the arrival counter isn't reset, so a second would not wait for its own
// probes. Real time is used because this thread mostly sleeps. The frame sizes are 65536 and
// 262144 bytes.
BENCHMARK(BM_ViewerFramesRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Arg(64 << 10)->Arg(256 << 10);

void BM_ViewerFramesDirect(benchmark::State& state) { frames_to_viewer(state, true); }
BENCHMARK(BM_ViewerFramesDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Arg(64 << 10)->Arg(256 << 10);

}  // namespace
}  // namespace orvel::bench

ORVEL_SESSION_BENCHMARK_MAIN()
