// A 1 GiB file through the file worker, both ways, beside cat of the same file: to /dev/null for
// the download, to a file on the same disk for the upload (once as cat leaves it, once flushed to
// the disk as the worker leaves an upload). The upload is also timed up to the flush, when all of
// it has been written.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "file_source.hpp"
#include "orvel-core/allocator.hpp"
#include "orvel-core/files/worker.hpp"

// Four benchmarks move the same file and sum only the timed part of each iteration, which rate_of
// turns into a rate. The cat runs leave their rates in a shared map and the worker runs divide by
// them, so the cat runs have to come first; a worker run without its reference leaves the ratio
// out. The worker is driven through a pair of channels, requests in and messages out, and each
// request that is answered has its answer taken before the next step.
extern char** environ;

using namespace orvel;
using bench::SelfContext;
using common::SessionMessage;
namespace fs = std::filesystem;

namespace {

// A whole number of the MiB blocks write_source writes (1024 of them), so the source has exactly
// this size and the byte counts below can be compared for equality.
constexpr std::uint64_t kFileSize = 1ull << 30;

struct Setup {
  fs::path dir;
  fs::path source;
  Setup() {
    dir = bench::scratch_dir("orvel-bench-files");
    source = dir / "source.bin";
    bench::write_source(source, kFileSize, 12345);
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the process.
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and destroyed at normal exit, so all benchmarks of a run share one
// source file.
Setup& setup() {
  static Setup s;
  return s;
}

std::map<std::string, double> rates;  // bytes per second by reference run

// The time callers measure includes starting the process and waiting for its exit.
void run_cat(const fs::path& out, bool flush) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fd, 1);
  std::string cat = "cat", src = setup().source.string();
  char* argv[] = {cat.data(), src.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  // fsync works on the file, not on the descriptor's own writes, so it also flushes what the child
  // wrote.
  if (flush) ::fsync(fd);
  ::close(fd);
}

// `spent` is the sum over all iterations: 3 iterations in 1.5 s give 3 GiB / 1.5 s, shown as 2048
// MiB/s.
double rate_of(benchmark::State& state, std::chrono::steady_clock::duration spent) {
  const double secs = std::chrono::duration<double>(spent).count();
  const double rate = static_cast<double>(kFileSize) * static_cast<double>(state.iterations()) / secs;
  state.counters["MiB/s"] = rate / (1 << 20);
  // The library divides these bytes by its own time for the whole loop, untimed steps such as
  // removing the old file included, so its figure can be below MiB/s.
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileSize * state.iterations()));
  return rate;
}

void CatToDevNull(benchmark::State& state) {
  setup();
  run_cat("/dev/null", false);  // the page cache holds the file for every run alike
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    auto began = std::chrono::steady_clock::now();
    run_cat("/dev/null", false);
    spent += std::chrono::steady_clock::now() - began;
  }
  rates["download"] = rate_of(state, spent);
}

void WorkerDownload(benchmark::State& state) {
  auto ends = core::files::spawn_file_worker(std::make_shared<SelfContext>());
  std::chrono::steady_clock::duration spent{};
  std::uint32_t transfer = 0;
  for (auto _ : state) {
    auto began = std::chrono::steady_clock::now();
    (void)ends.requests.blocking_send(SessionMessage::FileGet{++transfer, setup().source.string()});
    std::uint64_t got = 0;
    for (;;) {
      auto m = ends.messages.blocking_receive();
      // Whichever way the transfer ends, the byte count after the loop decides whether it was
      // complete.
      if (!m || m->is<SessionMessage::FileEnd>() || m->is<SessionMessage::FileDone>()) break;
      if (auto* d = m->get_if<SessionMessage::FileData>()) got += d->data.size();
    }
    spent += std::chrono::steady_clock::now() - began;
    if (got != kFileSize) state.SkipWithError("the download was short");
  }
  const double rate = rate_of(state, spent);
  // The count check matters: operator[] would insert a missing rate as 0 and the division would
  // give infinity. A value of 0.8 means 80% of cat's speed.
  if (rates.count("download")) state.counters["x_cat"] = rate / rates["download"];
}

void CatToFile(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  auto out = setup().dir / "cat-copy.bin";
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    // Removed before the clock starts, so that freeing the previous copy's blocks is not timed as
    // part of the truncating open.
    fs::remove(out);
    auto began = std::chrono::steady_clock::now();
    run_cat(out, flush);
    spent += std::chrono::steady_clock::now() - began;
  }
  fs::remove(out);
  rates[flush ? "upload_flushed" : "upload"] = rate_of(state, spent);
}

// The session's side reads the source in the controller's 64 KiB pieces while the worker writes.
void WorkerUpload(benchmark::State& state) {
  auto ends = core::files::spawn_file_worker(std::make_shared<SelfContext>());
  auto out = setup().dir / "upload.bin";
  // Both spans start at the same instant; `written` stops at the listing's answer, `spent` at the
  // answer to FileEnd.
  std::chrono::steady_clock::duration spent{}, written{};
  std::uint32_t transfer = 0;
  for (auto _ : state) {
    fs::remove(out);
    int in = ::open(setup().source.c_str(), O_RDONLY);
    auto began = std::chrono::steady_clock::now();
    (void)ends.requests.blocking_send(SessionMessage::FileStart{++transfer, out.string(), kFileSize});
    for (std::uint64_t done = 0; done < kFileSize;) {
      // A fresh buffer for each piece, since the send moves it away; the resize below trims a
      // short read so that no padding is sent.
      common::Bytes data(core::files::kChunkSize);
      auto n = ::read(in, data.data(), data.size());
      if (n <= 0) break;
      data.resize(static_cast<std::size_t>(n));
      done += static_cast<std::uint64_t>(n);
      (void)ends.requests.blocking_send(SessionMessage::FileData{transfer, std::move(data)});
    }
    // Requests are handled in order: the listing's answer comes once every chunk is written.
    (void)ends.requests.blocking_send(SessionMessage::FsList{1, ""});
    (void)ends.messages.blocking_receive();
    written += std::chrono::steady_clock::now() - began;
    (void)ends.requests.blocking_send(SessionMessage::FileEnd{transfer});
    // The listing's answer has already been taken, so the next message is the result of the
    // upload.
    auto done = ends.messages.blocking_receive();
    spent += std::chrono::steady_clock::now() - began;
    ::close(in);
    if (!done || !done->is<SessionMessage::FileDone>() || done->get_if<SessionMessage::FileDone>()->error)
      state.SkipWithError("the upload failed");
  }
  fs::remove(out);
  const double rate = rate_of(state, spent);
  const double written_rate =
      static_cast<double>(kFileSize) * static_cast<double>(state.iterations()) / std::chrono::duration<double>(written).count();
  if (rates.count("upload")) {
    state.counters["x_cat"] = rate / rates["upload"];
    state.counters["x_cat_written"] = written_rate / rates["upload"];  // before the flush to the disk
  }
  // The like-for-like ratio: both sides include the flush to the disk.
  if (rates.count("upload_flushed")) state.counters["x_cat_fsync"] = rate / rates["upload_flushed"];
}

// Real time is needed because the work is done outside the benchmark's own thread, whose CPU time
// would miss it.
BENCHMARK(CatToDevNull)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WorkerDownload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// Argument 0 fills "upload" and 1 fills "upload_flushed", the two references of WorkerUpload.
BENCHMARK(CatToFile)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(WorkerUpload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  core::tune_allocator();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
