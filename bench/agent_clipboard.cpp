// A 1 MiB clipboard text each way through the agent, beside xclip on the same selection:
// local to controller (the agent reading an xclip owner, against `xclip -o` reading it) and
// controller to local (`xclip -o` reading the agent's text, against reading xclip's own).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "harness.hpp"

extern char** environ;

namespace {

using namespace orvel::agent::test;
namespace session = orvel::common::session;

std::string text_of(char c) { return std::string(1024 * 1024, c); }

// Runs xclip with `input` on its standard input (none: closed) and returns what it printed.
// An owner (`-i`) stays in the background serving the selection: its pid comes back in `owner`.
std::string xclip(const std::string& display, std::vector<std::string> args, const std::string* input, pid_t* owner) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);  // -quiet owners talk there
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> argv_s{"xclip", "-display", display, "-selection", "clipboard"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnp(&pid, "xclip", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (input) {
    std::size_t at = 0;
    while (at < input->size()) {
      const auto n = ::write(in[1], input->data() + at, input->size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  }
  ::close(in[1]);
  std::string result;
  if (owner) {
    *owner = pid;
    ::close(out[0]);
    return result;
  }
  char buf[65536];
  for (;;) {
    const auto n = ::read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    result.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return result;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

struct Setup {
  Xvfb xvfb{640, 480};
  std::unique_ptr<ServiceEnd> end;
  Setup() {
    end = std::make_unique<ServiceEnd>(xvfb.display());
    end->start();
    (void)end->next_of<session::Monitors>(20s);
  }
};
Setup& setup() {
  static Setup s;
  return s;
}

void BM_XclipReadsXclip(benchmark::State& state) {
  auto& s = setup();
  const auto text = text_of('a');
  pid_t owner = -1;
  xclip(s.xvfb.display(), {"-i", "-quiet"}, &text, &owner);
  std::this_thread::sleep_for(500ms);
  for (auto _ : state) {
    if (xclip(s.xvfb.display(), {"-o"}, nullptr, nullptr).size() != text.size()) state.SkipWithError("short read");
  }
  stop(owner);
}

void BM_AgentReadsXclip(benchmark::State& state) {
  auto& s = setup();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto text = text_of(static_cast<char>('b' + n++ % 20));
    while (s.end->next(1ms)) {
    }
    state.ResumeTiming();
    pid_t owner = -1;
    xclip(s.xvfb.display(), {"-i", "-quiet"}, &text, &owner);
    auto got = s.end->next_of<session::Clipboard>(10s);
    if (!got || got->text != text) state.SkipWithError("not sent");
    state.PauseTiming();
    stop(owner);
    state.ResumeTiming();
  }
}

void BM_XclipReadsTheAgent(benchmark::State& state) {
  auto& s = setup();
  const auto text = text_of('z');
  s.end->send(orvel::common::SessionMessage(session::Clipboard{text}));
  std::this_thread::sleep_for(1s);
  for (auto _ : state) {
    if (xclip(s.xvfb.display(), {"-o"}, nullptr, nullptr).size() != text.size()) state.SkipWithError("short read");
  }
}

}  // namespace

BENCHMARK(BM_XclipReadsXclip)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_AgentReadsXclip)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_XclipReadsTheAgent)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_MAIN();
