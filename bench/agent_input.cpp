// 10,000 pointer moves through the agent pipe until the last one lands, beside a client of
// the same display injecting the same moves with XTest itself.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "harness.hpp"
#include "orvel-core/ipc/frame.hpp"

// After our headers: Xlib's macros clash with their names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace orvel::agent::test;
namespace session = orvel::common::session;
// Both benchmarks add one closing move to the bottom right corner, so an iteration sends 10,001.
constexpr int kMoves = 10000;

struct Setup {
  Xvfb xvfb{1920, 1080};
  // Initialised after xvfb because members follow declaration order; the display name must exist
  // by then.
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  std::unique_ptr<ServiceEnd> end;
  Setup() {
    end = std::make_unique<ServiceEnd>(xvfb.display());
    end->start();
    (void)end->next_of<session::Monitors>(20s);
  }
  // The agent's end goes first, then this client's connection; xvfb, a member, is destroyed only
  // after this body, so both still have a server while closing.
  ~Setup() {
    end.reset();
    if (dpy) XCloseDisplay(dpy);
  }
  // Each call is a round trip to the X server and compares root window coordinates.
  bool at(int x, int y) {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return rx == x && ry == y;
  }
};
// Built on first use and shared by both benchmarks, so the server and the agent start once.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_ClientInjectsItself(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // The remainders stay below 1900 and 1000, so no intermediate move can hit the awaited corner:
    // i = 300 gives 200, 900.
    for (int i = 0; i < kMoves; ++i) XTestFakeMotionEvent(s.dpy, 0, (i * 7) % 1900, (i * 3) % 1000, CurrentTime);
    XTestFakeMotionEvent(s.dpy, 0, 1919, 1079, CurrentTime);
    XSync(s.dpy, False);
    while (!s.at(1919, 1079)) {
    }
  }
  state.counters["moves_per_s"] = benchmark::Counter(double(kMoves + 1), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ThroughTheAgentPipe(benchmark::State& state) {
  auto& s = setup();
  // Every frame written at once: the agent's side is what is measured.
  Bytes frames;
  // One step beyond kMoves makes the closing move, with both coordinates at the 16-bit maximum;
  // the others stay below 60000. The wait below ends only if that maximum lands on 1919, 1079.
  for (int i = 0; i <= kMoves; ++i) {
    const bool last = i == kMoves;
    session::MouseMove m{static_cast<std::uint16_t>(last ? 65535 : (i * 7) % 60000),
                         static_cast<std::uint16_t>(last ? 65535 : (i * 3) % 60000)};
    auto f = orvel::core::ipc::encode_frame(orvel::core::ipc::ServiceToAgent(
        orvel::core::ipc::ServiceToAgent::Session{orvel::common::SessionMessage(m)}));
    frames.insert(frames.end(), f->begin(), f->end());
  }
  for (auto _ : state) {
    s.end->send_raw(frames);
    while (!s.at(1919, 1079)) {
    }
    // Moves the pointer away untimed. Left in the corner, it would satisfy the next iteration's
    // wait before any of its moves had been handled.
    state.PauseTiming();
    XTestFakeMotionEvent(s.dpy, 0, 0, 0, CurrentTime);
    XSync(s.dpy, False);
    state.ResumeTiming();
  }
  state.counters["moves_per_s"] = benchmark::Counter(double(kMoves + 1), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// Real time is used because much of the work happens in other processes, which this thread's CPU
// time would not show.
BENCHMARK(BM_ClientInjectsItself)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_ThroughTheAgentPipe)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK_MAIN();
