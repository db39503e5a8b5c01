// A 1 GiB file up and down between the client library and the target's file worker through both
// services (viewer pipe, controller service, relay or direct link, target service), the files on
// tmpfs; beside one core's sealing rate, the transport's own rate for 64 KiB messages on the same
// path, measured in the same run, and a plain copy of the same file over loopback TCP.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "common/json.hpp"
#include "file_source.hpp"
#include "include/orvel_client.h"
#include "session_pair.hpp"
#include "two_services.hpp"

namespace orvel::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Equals 1024 MiB, so a transfer that takes 2 s is reported as 512 MiB/s.
constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr std::size_t kMessage = 64 << 10;

// tmpfs, so that the disk does not set the pace.
struct Files {
  fs::path root, source, remote, local, pipes;
  Files() {
    // mkdtemp replaces the X's in place, so the template has to be a writable string, not a
    // literal.
    std::string pattern = "/dev/shm/orvel-bench-transfers-XXXXXX";
    root = ::mkdtemp(pattern.data());
    source = root / "source.bin";
    remote = root / "remote";
    local = root / "local";
    pipes = root / "pipes";
    fs::create_directories(remote);
    fs::create_directories(local);
    fs::create_directories(pipes);
    // The library reads its pipe folder once, on first use.
    ::setenv("ORVEL_PIPE_DIR", pipes.c_str(), 1);
    write_source(source, kFileSize, 12345);
  }
  ~Files() {
    // With an error code remove_all reports failure without throwing a filesystem_error, which
    // must not leave a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};
// Built on the first call and kept until the process exits, so all four benchmarks share one
// source file and one pipe folder.
Files& files() {
  static Files f;
  return f;
}

// Compares sizes first, then the mapped contents. A file that is missing or of another length
// gives false before anything is mapped, and the equal sizes let one length serve both mappings in
// memcmp.
bool same_bytes(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0 || sa.st_size != sb.st_size) return false;
  const int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
  void* ma = ::mmap(nullptr, sa.st_size, PROT_READ, MAP_SHARED, fa, 0);
  void* mb = ::mmap(nullptr, sb.st_size, PROT_READ, MAP_SHARED, fb, 0);
  // A failed open leaves -1 as the descriptor, which makes mmap fail too, so an unreadable file
  // counts as different and is never dereferenced.
  const bool same = ma != MAP_FAILED && mb != MAP_FAILED && std::memcmp(ma, mb, sa.st_size) == 0;
  if (ma != MAP_FAILED) ::munmap(ma, sa.st_size);
  if (mb != MAP_FAILED) ::munmap(mb, sb.st_size);
  ::close(fa);
  ::close(fb);
  return same;
}

// The host's side: the library's events, waited for by the benchmark.
struct Host {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> events;

  // `self` is the Host given to orvel_viewer_open. The text is copied into the queue under the
  // mutex, so the waiter never reads the caller's buffer.
  static void on_message(void* self, const char* text) {
    auto* h = static_cast<Host*>(self);
    std::lock_guard lock(h->mutex);
    h->events.emplace_back(text);
    h->cv.notify_all();
  }
  // The first event (those before it dropped) that holds every one of `parts`.
  std::optional<std::string> wait_for(std::initializer_list<std::string_view> parts, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    // One deadline for the whole call: events that don't match are dropped but don't extend the
    // wait.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      while (!events.empty()) {
        auto e = std::move(events.front());
        events.pop_front();
        bool all = true;
        // Plain substring search, so the parts must match the event's JSON exactly, including its
        // lack of spaces.
        for (auto p : parts) all = all && e.find(p) != std::string::npos;
        if (all) return e;
      }
      // The wait releases the mutex so that on_message can add events. If one arrived just as time
      // ran out, the queue is scanned once more before giving up.
      if (cv.wait_until(lock, deadline) == std::cv_status::timeout && events.empty()) return std::nullopt;
    }
  }
};

// Both services with a session from the library's viewer to the target's file worker.
struct WholePath {
  explicit WholePath(bool direct) {
    auto platform = [](const fs::path& pipe) {
      return std::make_shared<BenchPlatform>(idle_agent(pipe), std::make_shared<SelfContext>());
    };
    services.start(platform(services.target_dirs.pipe), platform(services.controller_dirs.pipe),
                   controller_config(direct));
    // open_session returns only the pipe's name. The pipe is made in the same folder that
    // ORVEL_PIPE_DIR names, which is how the library and the service meet.
    const auto name = services.open_session(pool, files().pipes);
    viewer = orvel_viewer_open(name.c_str(), nullptr, &Host::on_message, &host);
    if (!viewer) throw std::runtime_error("viewer_open");
    if (!host.wait_for({"\"event\":\"established\""}, 20s)) throw std::runtime_error("not established");
    // The wait above discarded all events up to "established", so this relies on the path event
    // coming after it.
    if (direct && !host.wait_for({"\"direct\":true", "\"event\":\"path\""}, 20s)) throw std::runtime_error("no direct path");
  }
  // The close command goes out while the services still run, and "closed" is awaited for up to 10
  // s. The handle is released before the services stop, and `host`, a member, outlives this body,
  // so late callbacks still have a valid target.
  ~WholePath() {
    orvel_viewer_send(viewer, R"({"cmd":"close"})");
    host.wait_for({"\"event\":\"closed\""}, 10s);
    orvel_viewer_close(viewer);
    services.stop();
    pool.join();
  }

  // Seconds from the command to the transfer's "done".
  double transfer(const std::string& command, std::uint32_t number) {
    const auto began = Clock::now();
    if (orvel_viewer_send(viewer, command.c_str()) != 0) throw std::runtime_error("command refused");
    // The closing brace makes the number exact: the tag for 1 is `"transfer":1}`, which is not
    // found in `"transfer":12}`. It also requires the number to be the event's last field.
    const auto tag = "\"transfer\":" + std::to_string(number) + "}";
    for (;;) {
      // The limit starts again with each progress event, so 600 s bounds the silence between
      // events, not the whole transfer.
      auto e = host.wait_for({"\"event\":\"transfer\"", tag}, 600s);
      if (!e) throw std::runtime_error("the transfer did not end");
      if (e->find("\"state\":\"running\"") != std::string::npos) continue;
      // Any state other than running or done ends the benchmark with the event's text as the
      // error.
      if (e->find("\"state\":\"done\"") == std::string::npos) throw std::runtime_error(*e);
      return std::chrono::duration<double>(Clock::now() - began).count();
    }
  }

  TwoServices services;
  asio::thread_pool pool{2};
  Host host;
  ClientHandle* viewer = nullptr;
};

// The transport alone: 64 KiB file chunks one way, in MiB/s.
double transport_rate(bool direct, bool upload) {
  SessionPair pair(direct);
  auto& from = upload ? pair.controller : pair.target;
  auto& to = upload ? pair.target : pair.controller;
  constexpr int kMessages = 8192;  // 512 MiB, after a warm-up of 256
  std::thread sender([&] {
    for (int i = 0; i < kMessages + 256; ++i) {
      SessionMessage m{SessionMessage::FileData{1, common::Bytes(kMessage, static_cast<std::uint8_t>(i))}};
      // Gives up after 20 s without room in the queue, so the join below returns even if the
      // receiver has stopped early.
      if (!from->outbound.blocking_send_within(std::move(m), 20s)) return;
    }
  });
  Clock::time_point began;
  int got = 0;
  while (got < kMessages + 256) {
    auto e = to->inbound.blocking_receive_within(20s);
    if (!e) break;
    // Other transport events are skipped and don't count towards the total.
    if (!std::holds_alternative<TransportEvent::Message>(e->value)) continue;
    // The clock starts when the last warm-up message arrives, leaving exactly 8192 messages of 64
    // KiB to time; 512 MiB in 2 s gives 256 MiB/s.
    if (++got == 256) began = Clock::now();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  sender.join();
  // A run cut short gives 0, which whole_transfer takes as no rate to compare with.
  return got == kMessages + 256 ? double(kMessages) * kMessage / secs / (1 << 20) : 0;
}

// The same file over loopback TCP, read and written in 64 KiB pieces, in MiB/s.
double tcp_copy_rate() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so bind picks a free one and getsockname writes it back into `addr`
  // for the connect below.
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto out_path = files().local / "tcp-copy.bin";
  const auto began = Clock::now();
  std::thread receiver([&] {
    const int s = ::accept(listener, nullptr, nullptr);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buf(kMessage);
    for (;;) {
      const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      (void)!::write(out, buf.data(), static_cast<std::size_t>(n));
    }
    ::close(out);
    ::close(s);
  });
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int in = ::open(files().source.c_str(), O_RDONLY);
  std::vector<char> buf(kMessage);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    // send may take only part of a piece: if 40000 of 65536 bytes go out, the next turn sends the
    // remaining 25536.
    for (ssize_t put = 0; put < n;) {
      const ssize_t w = ::send(c, buf.data() + put, static_cast<std::size_t>(n - put), MSG_NOSIGNAL);
      if (w <= 0) break;
      put += w;
    }
  }
  ::close(in);
  ::shutdown(c, SHUT_WR);
  // The shutdown above makes the receiver's recv return 0 and end its loop. Joining before the
  // clock is read counts the time until the last piece is written.
  receiver.join();
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  ::close(c);
  ::close(listener);
  fs::remove(out_path);
  return double(kFileSize) / secs / (1 << 20);
}

// Gives a complete JSON string with its quotes and escapes, so the command templates put no quotes
// around these placeholders.
std::string quoted(const std::string& s) {
  common::json::Writer w(common::json::Style::Compact);
  w.value(common::json::Value::string(s));
  return *w.finish();
}

void whole_transfer(benchmark::State& state, bool direct, bool upload) {
  // Creates the files before anything is timed and sets ORVEL_PIPE_DIR before the library is first
  // used.
  files();
  // One core's sealing rate, before and after the rest, so that a neighbour's load shows in both.
  const double seal_before = seal_rate();
  const double transport = transport_rate(direct, upload);
  const double tcp = tcp_copy_rate();
  double rate = 0;
  bool intact = false;
  {
    // Lives in its own scope so that the session and both services are gone before the second
    // sealing measurement.
    WholePath path(direct);
    std::uint32_t number = 0;
    for (auto _ : state) {
      ++number;
      fs::path received;
      std::string command;
      if (upload) {
        received = files().remote / "source.bin";
        command = fmt::format(R"({{"cmd":"upload","transfer":{},"local":{},"remote_dir":{}}})", number,
                              quoted(files().source.string()), quoted(files().remote.string()));
      } else {
        received = files().local / "source.bin";
        command = fmt::format(R"({{"cmd":"download","transfer":{},"remote":{},"is_dir":false,"local_dir":{}}})",
                              number, quoted(files().source.string()), quoted(files().local.string()));
      }
      const double secs = path.transfer(command, number);
      // Uses only the time from command to "done"; the comparison and removal below count in the
      // benchmark's own time but not in this rate.
      rate = double(kFileSize) / secs / (1 << 20);
      intact = same_bytes(files().source, received);
      // Frees the tmpfs memory and leaves the name unused for the next transfer into the same
      // folder.
      fs::remove(received);
    }
  }
  // The mean of both measurements, turned from bytes to MiB per second.
  const double seal = (seal_before + seal_rate()) / 2 / (1 << 20);
  state.counters["MiBps"] = rate;
  state.counters["seal_MiBps"] = seal;
  state.counters["ratio_to_seal"] = rate / seal;
  state.counters["transport_MiBps"] = transport;
  state.counters["ratio_transport"] = transport > 0 ? rate / transport : 0;
  state.counters["tcp_MiBps"] = tcp;
  state.counters["ratio_tcp"] = tcp > 0 ? rate / tcp : 0;
  if (!intact) state.SkipWithError("the received file differs");
}

void BM_TransferUploadRelay(benchmark::State& state) { whole_transfer(state, false, true); }
void BM_TransferDownloadRelay(benchmark::State& state) { whole_transfer(state, false, false); }
void BM_TransferUploadDirect(benchmark::State& state) { whole_transfer(state, true, true); }
void BM_TransferDownloadDirect(benchmark::State& state) { whole_transfer(state, true, false); }
// One iteration already moves the whole file. Real time is used because the work happens on other
// threads, which the calling thread's CPU time would miss.
BENCHMARK(BM_TransferUploadRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TransferDownloadRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TransferUploadDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TransferDownloadDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace orvel::bench

ORVEL_SESSION_BENCHMARK_MAIN()
