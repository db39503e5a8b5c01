// The whole agent on Xvfb over a real pipe: the CPU it takes while the screen stands still,
// against while it changes at the frame-rate limit, and how soon a change reaches the pipe.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <algorithm>
#include <cstdlib>

#include "agent/harness.hpp"
#include "orvel-agent/x11/capture.hpp"

namespace {

using namespace orvel::agent::test;

// User and system time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The command name in parentheses may itself hold spaces or a ')', so splitting starts two
  // characters after the last ')', which is where field 3 begins.
  std::istringstream in(line.substr(line.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  // i follows the numbering of proc's stat fields: 14 is user time and 15 system time, both in
  // clock ticks.
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  // Ticks become seconds here: at 100 ticks per second, 200 user and 50 system ticks give 2.5.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Takes three CPU readings per iteration around two five-second windows, one with nothing drawn
// and one with an Animator running, and reports each as a share of one core.
void StaticAgainstAnimated(benchmark::State& state) {
  Xvfb x(1280, 720);
  if (!x.running()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  ServiceEnd end(x.display());
  if (!end.connected()) {
    state.SkipWithError("the agent did not connect");
    return;
  }
  end.start();
  end.send(orvel::common::SessionMessage(orvel::common::session::Settings{{orvel::common::VideoCodec::H264},
                                                                           orvel::common::Quality::Balanced, 30}));
  // A separate thread keeps emptying the pipe while the main thread sleeps, so the agent is not
  // held up by unread frames. It counts session messages only, hence the atomics shared with the
  // main thread.
  std::atomic<bool> reading{true};
  std::atomic<int> frames{0};
  std::thread reader([&] {
    while (reading)
      if (auto m = end.next(100ms); m && m->is<orvel::core::ipc::AgentToService::Session>()) ++frames;
  });
  // Keeps the agent's start-up work out of the first still window.
  std::this_thread::sleep_for(2s);
  double still = 0, moving = 0;
  int moving_frames = 0;
  for (auto _ : state) {
    const double a = cpu_seconds(end.pid());
    std::this_thread::sleep_for(5s);
    // This reading closes the still window and opens the animated one, so creating the Animator
    // falls into the second.
    const double b = cpu_seconds(end.pid());
    const int before = frames.load();
    {
      // The inner scope destroys the Animator before the closing CPU and frame readings are taken.
      Animator animate(x.display(), {0, 0, 1280, 720}, 320, 180);
      std::this_thread::sleep_for(5s);
    }
    const double c = cpu_seconds(end.pid());
    moving_frames += frames.load() - before;
    still += b - a;
    moving += c - b;
    // Gives late frames a second to pass before the next iteration's still window begins.
    std::this_thread::sleep_for(1s);
  }
  // The reader notices the flag once its wait of at most 100 ms returns. It has to be joined
  // before the locals it captured by reference go away.
  reading = false;
  reader.join();
  const double n = static_cast<double>(state.iterations());
  // Each kind of window lasts 5 s per iteration, so two iterations divide by 10: 0.5 CPU seconds
  // read as 0.05 of a core.
  state.counters["static_cpu"] = still / (5 * n);
  state.counters["animated_cpu"] = moving / (5 * n);
  state.counters["animated_fps"] = moving_frames / (5 * n);
  state.counters["ratio"] = moving > 0 ? still / moving : 0;
}
// The count is fixed because one iteration already sleeps for 11 s.
BENCHMARK(StaticAgainstAnimated)->Iterations(2)->Unit(benchmark::kSecond);

// Works on its own copy, since sorting reorders it. An even count yields the upper middle value:
// with 30 samples, index 15, the sixteenth smallest. Empty input gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// From a change on the screen to its frame at the service end, against the same capture and
// encoder driven directly in this process (damage wait, XShm copy, conversion, encoding).
void ChangeToFrameLatency(benchmark::State& state) {
  Xvfb x(1280, 720);
  if (!x.running()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  XClient draw(x.display());
  const std::vector<Bytes> blocks{noise(64, 64, 1), noise(64, 64, 2)};
  constexpr int kChanges = 30;

  // The direct path.
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // Takes no display argument; DISPLAY, set just above, is what names the Xvfb for this in-process
  // path.
  auto backend = orvel::agent::x11::capture_backend();
  auto displays = backend.enumerate();
  if (!displays || displays->empty()) {
    state.SkipWithError("no display");
    return;
  }
  auto dup = backend.duplicate(displays->front());
  if (!dup) {
    state.SkipWithError("no capture");
    return;
  }
  auto encoder = orvel::agent::create_video_encoder({(*dup)->width(), (*dup)->height(), 30, 3'000'000, true, false});
  if (!encoder) {
    state.SkipWithError("no encoder");
    return;
  }
  Bytes nv12;
  std::vector<double> direct, agent;
  // Takes up to three pending results before timing starts, so the first measured change is not
  // answered by an older picture.
  auto settle = [&] {
    for (int i = 0; i < 3; ++i) (void)(*dup)->acquire(std::chrono::milliseconds(50), nv12);
  };
  settle();
  for (int i = 0; i < kChanges; ++i) {
    const auto t0 = Clock::now();
    draw.draw({200 + 10 * i, 200, 64, 64}, blocks[static_cast<std::size_t>(i) % 2]);
    for (;;) {
      auto frame = (*dup)->acquire(std::chrono::milliseconds(100), nv12);
      if (!frame) break;
      // A result without a picture does not end the measurement: the clock runs on until one
      // arrives.
      if (!frame->picture) continue;
      auto packets = (*encoder)->encode(nv12, std::chrono::milliseconds(100 * i), false);
      benchmark::DoNotOptimize(packets);
      break;
    }
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(100ms);
  }
  // Capture and encoder are released before the agent starts, so the two paths do not run side by
  // side.
  dup->reset();
  encoder->reset();

  // The agent.
  ServiceEnd end(x.display());
  if (!end.connected()) {
    state.SkipWithError("the agent did not connect");
    return;
  }
  end.start();
  // Reads until the pipe has been quiet for a full second, which clears the frames sent at
  // start-up.
  while (end.next(1s)) {
  }
  for (auto _ : state) {
    for (int i = 0; i < kChanges; ++i) {
      const auto t0 = Clock::now();
      // Drawn 100 pixels below the direct path's row and starting with the other noise block, so
      // these rectangles never cover what that path left behind.
      draw.draw({200 + 10 * i, 300, 64, 64}, blocks[static_cast<std::size_t>(i + 1) % 2]);
      if (!end.next_of<orvel::common::session::VideoFrame>(2s)) break;
      agent.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(100ms);
      // Frames still trailing from this change are dropped here; otherwise the next wait could
      // return one of them and report too short a time.
      while (end.next(50ms)) {
      }
    }
  }
  state.counters["agent_ms"] = median(agent);
  state.counters["direct_ms"] = median(direct);
  // The direct median plus one frame interval at 30 per second: 5 ms direct gives 38.3 ms. It is
  // reported beside agent_ms for comparison, and nothing here enforces it.
  state.counters["limit_ms"] = median(direct) + 1000.0 / 30;
}
BENCHMARK(ChangeToFrameLatency)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
