// The whole agent on Xvfb over a real pipe: the CPU it takes while the screen stands still,
// against while it changes at the frame-rate limit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent/harness.hpp"

namespace {

using namespace orvel::agent::test;

// User and system time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream in(line.substr(line.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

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
  std::atomic<bool> reading{true};
  std::atomic<int> frames{0};
  std::thread reader([&] {
    while (reading)
      if (auto m = end.next(100ms); m && m->is<orvel::core::ipc::AgentToService::Session>()) ++frames;
  });
  std::this_thread::sleep_for(2s);
  double still = 0, moving = 0;
  int moving_frames = 0;
  for (auto _ : state) {
    const double a = cpu_seconds(end.pid());
    std::this_thread::sleep_for(5s);
    const double b = cpu_seconds(end.pid());
    const int before = frames.load();
    {
      Animator animate(x.display(), {0, 0, 1280, 720}, 320, 180);
      std::this_thread::sleep_for(5s);
    }
    const double c = cpu_seconds(end.pid());
    moving_frames += frames.load() - before;
    still += b - a;
    moving += c - b;
    std::this_thread::sleep_for(1s);
  }
  reading = false;
  reader.join();
  const double n = static_cast<double>(state.iterations());
  state.counters["static_cpu"] = still / (5 * n);
  state.counters["animated_cpu"] = moving / (5 * n);
  state.counters["animated_fps"] = moving_frames / (5 * n);
  state.counters["ratio"] = moving > 0 ? still / moving : 0;
}
BENCHMARK(StaticAgainstAnimated)->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
