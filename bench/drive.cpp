// A 1 GiB file fetched and stored with curl through the shared drive's WebDAV gateway, beside
// nginx's WebDAV serving the same folder on loopback. Two gateway paths: the gateway with the
// controller's drive operations in this process (no session), and the whole session: the
// gateway URL of the controlled service, the relay between both services, and the drive worker
// of the controller's client library in the example host.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "file_source.hpp"
#include "orvel-core/allocator.hpp"
#include "orvel-core/drive/operations.hpp"
#include "orvel-core/webdav/calls.hpp"
#include "orvel-core/webdav/gateway.hpp"
#include "two_services.hpp"

extern char** environ;

namespace orvel::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr std::string_view kToken = "Orvel-00000000b3ac4d71";

// Runs a program without a shell; its exit status, or -1. `out_fd` takes its standard output.
int run(std::vector<std::string> args, int out_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The served folder with the 1 GiB source file, on ORVEL_BENCH_DIR or the temporary folder.
struct Folder {
  fs::path dir, www, source;
  Folder() {
    dir = scratch_dir("orvel-bench-drive");
    www = dir / "www";
    fs::create_directories(www);
    source = www / "source.bin";
    write_source(source, kFileSize, 987654321);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Created at the first call, so a run filtered down to Listing does not write the 1 GiB file. A
// server whose constructor calls this finishes after the folder does and is therefore destroyed
// before it, which lets nginx and the session stop before their files are deleted.
Folder& folder() {
  static Folder f;
  return f;
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// nginx on loopback with our own configuration: PUT and the other WebDAV methods on the folder.
class Nginx {
 public:
  Nginx() {
    port_ = free_port();
    auto conf = folder().dir / "nginx.conf";
    fs::create_directories(folder().dir / "nginx-body");
    // The temporary ofstream closes at the end of this statement, so the whole configuration is on
    // disk before nginx starts. Doubled braces are fmt's escape for a literal brace. `daemon off`
    // keeps the spawned process as the nginx master, so pid_ is the process the destructor signals
    // and waits for.
    std::ofstream(conf) << fmt::format(
        "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n"
        "{}worker_processes 1;\ndaemon off;\npid {}/nginx.pid;\nerror_log {}/nginx-error.log;\n"
        "events {{}}\n"
        "http {{\n  access_log off;\n  sendfile on;\n  client_max_body_size 0;\n"
        "  client_body_temp_path {}/nginx-body;\n"
        "  server {{\n    listen 127.0.0.1:{};\n    root {};\n"
        "    location / {{ dav_methods PUT DELETE MKCOL COPY MOVE; dav_ext_methods PROPFIND OPTIONS; }}\n"
        "  }}\n}}\n",
        ::geteuid() == 0 ? "user root;\n" : "", folder().dir.string(), folder().dir.string(), folder().dir.string(),
        port_, folder().www.string());
    std::string program = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    std::string c = "-c", conf_text = conf.string(), p = "-p", prefix = folder().dir.string();
    char* argv[] = {program.data(), p.data(), prefix.data(), c.data(), conf_text.data(), nullptr};
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Asks for the root URL every 20 ms, for up to 10 seconds, until curl exits with 0. Without -f
    // curl does so for any HTTP answer, an error status included, so this tests that nginx is
    // listening, not that the folder can be read.
    for (auto deadline = Clock::now() + 10s; pid_ > 0 && Clock::now() < deadline; std::this_thread::sleep_for(20ms))
      if (run({"curl", "-s", "-o", "/dev/null", url("")}) == 0) return;
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ok() const { return pid_ > 0; }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}/{}", port_, path); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The gateway of one drive with the controller's drive operations answering in this process.
class InProcessDrive {
 public:
  // io_ is declared before work_ because the guard is built from it. The guard keeps run() from
  // returning while there is no gateway work yet; without it the three threads could end before
  // serve_webdav is called.
  InProcessDrive() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    auto [tx, rx] = core::async::channel<core::webdav::DriveCall>(16);
    // The answerer owns the receiving end and handles one drive operation at a time. The 100 ms
    // limit bounds how long a set stop_ goes unnoticed while no calls come in. A closed channel
    // ends the loop too.
    answerer_ = std::thread([this, rx = std::move(rx)]() mutable {
      core::drive::DriveWorkerState state;
      state.share({core::drive::SharedFolder{"s", folder().www.string()}}, true);
      while (!stop_) {
        auto call = rx.blocking_receive_within(100ms);
        if (call) (void)call->reply.send(state.run(call->op));
        else if (call.error() == core::async::RecvError::Closed) break;
      }
    });
    auto listener = core::webdav::GatewayListener::bind(io_.get_executor());
    // On failure port_ stays 0 and tx is destroyed with the constructor's scope, which closes the
    // channel. The object still exists, and the problem shows up in `transfer` as a failed curl.
    if (!listener) return;
    port_ = listener->port();
    core::webdav::GatewayConfig config;
    if (::geteuid() != 0) config.peer_uids = {::geteuid()};
    task_ = core::webdav::serve_webdav(std::move(*listener), std::string(kToken), std::move(tx), true, config);
  }
  // The order matters. Releasing the guard and stopping the context make run() return, and those
  // threads are joined before the answerer is told to stop, so a gateway thread still has someone
  // to answer it while it winds down. Destroying a std::thread that is still joinable would
  // terminate the process.
  ~InProcessDrive() {
    task_.abort();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    stop_ = true;
    answerer_.join();
  }
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}/{}/s/{}", port_, kToken, path);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::thread answerer_;
  std::atomic<bool> stop_{false};
  core::webdav::GatewayTask task_;
  std::uint16_t port_ = 0;
};

// Keeps the gateway's URL instead of mounting it: curl then plays the mounted drive.
class UrlMounter final : public core::daemon::DriveMounter {
 public:
  std::expected<std::string, std::string> mount(std::string url, std::string) override {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
    changed_.notify_all();
    return "bench:";
  }
  void unmount(std::string) override {}
  // Returns as soon as a URL is stored, also when mount() ran before this call, because the
  // predicate is tested first. If the limit passes, the result is an empty string.
  std::string wait_url(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !url_.empty(); });
    return url_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string url_;
};

// Both services and the example host, which shares the folder; the target's gateway URL.
class WholeSession {
 public:
  WholeSession() {
    auto& controller_dirs = services_.controller_dirs;
    services_.start(std::make_shared<BenchPlatform>(idle_agent(services_.target_dirs.pipe), nullptr, mounter_),
                    std::make_shared<BenchPlatform>(idle_agent(controller_dirs.pipe)));
    ::chmod(controller_dirs.root.c_str(), 0755);
    ::chmod(controller_dirs.pipe.c_str(), 0755);

    // Both pipes are close-on-exec, and the dup2 actions give the host descriptors 0 and 1 without
    // that flag, so it inherits no stray ends. The parent closes its copies of the child's ends
    // after the spawn; otherwise read() in wait_line could not report the end of output when the
    // host exits.
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_text{"ORVEL_PIPE_DIR=" + controller_dirs.pipe.string()};
    // An ORVEL_PIPE_DIR already in the environment is left out, since two entries under one name
    // would make it uncertain which directory the host uses.
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("ORVEL_PIPE_DIR=")) env_text.emplace_back(*e);
    std::vector<char*> envp;
    // Pointers are taken once env_text is complete. Growing the vector moves its strings, and a
    // short string keeps its text inside the object, so earlier pointers would dangle.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{ORVEL_HOST, "--target", std::to_string(services_.target_id), "--seconds", "3600"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int err = ::posix_spawn(&host_, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    host_out_ = out[0];
    host_in_ = in[1];
    if (err != 0) throw std::runtime_error("cannot start the host");
    if (!wait_line("\"event\":\"established\"", 30s)) throw std::runtime_error("no session");
    auto share = fmt::format(R"({{"cmd":"drive_share","shares":[{{"name":"s","path":"{}"}}],"writable":true}})" "\n",
                             folder().www.string());
    (void)!::write(host_in_, share.data(), share.size());
    if (!wait_line("\"event\":\"drive\"", 30s)) throw std::runtime_error("no drive");
    url_ = mounter_->wait_url(5s);
  }
  ~WholeSession() {
    // The host gets 10 seconds to report the close. The result is ignored because SIGKILL follows
    // in either case, and the services stop after their client is gone.
    std::string close = "{\"cmd\":\"close\"}\n";
    (void)!::write(host_in_, close.data(), close.size());
    (void)wait_line("\"event\":\"closed\"", 10s);
    ::kill(host_, SIGKILL);
    int status = 0;
    ::waitpid(host_, &status, 0);
    ::close(host_in_);
    ::close(host_out_);
    services_.stop();
  }
  std::string url(const std::string& path) const { return url_ + "/s/" + path; }

 private:
  // Reads the host's output until a line contains `needle`. Lines before it are dropped, the match
  // itself is consumed, and later text stays in buffer_ for the next call: with lines a, b and c
  // buffered and b sought, c remains. False means that the limit passed, poll or read failed, or
  // the host closed its output.
  bool wait_line(std::string_view needle, std::chrono::milliseconds limit) {
    for (auto deadline = Clock::now() + limit;;) {
      for (auto lf = buffer_.find('\n'); lf != std::string::npos; lf = buffer_.find('\n')) {
        auto line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (line.find(needle) != std::string::npos) return true;
      }
      // The time left is computed anew before every poll, so the limit holds for the whole call,
      // however many unrelated lines arrive.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{host_out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[4096];
      auto n = ::read(host_out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  TwoServices services_;
  std::shared_ptr<UrlMounter> mounter_ = std::make_shared<UrlMounter>();
  pid_t host_ = -1;
  int host_out_ = -1, host_in_ = -1;
  std::string buffer_, url_;
};

std::map<std::string, double> rates;  // bytes per second, by path and direction

// The rate comes from `spent`, not from the library's own clock. Three passes in 6 seconds give 3
// * 1024 / 6 = 512 MiB/s.
void report(benchmark::State& state, const std::string& key, Clock::duration spent) {
  const double rate = static_cast<double>(kFileSize) * static_cast<double>(state.iterations()) /
                      std::chrono::duration<double>(spent).count();
  state.counters["MiB/s"] = rate / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(kFileSize * state.iterations()));
  rates[key] = rate;
  // For "gateway/put" the direction is "/put", and "nginx/put" is looked up. That rate exists only
  // if its benchmark ran earlier in this process, so a filtered run leaves the ratio out.
  auto direction = key.substr(key.find('/'));
  if (auto it = rates.find("nginx" + direction); it != rates.end() && key != it->first)
    state.counters["x_nginx"] = rate / it->second;
  if (auto it = rates.find("gateway" + direction); it != rates.end() && key.starts_with("session"))
    state.counters["x_gateway"] = rate / it->second;
}

// GET to /dev/null, then PUT of the source as put.bin; the stored copy is checked once.
template <typename Server>
void transfer(benchmark::State& state, Server& server, const std::string& name) {
  const bool put = state.range(0) != 0;
  const auto stored = folder().www / "put.bin";
  Clock::duration spent{};
  for (auto _ : state) {
    std::error_code ec;
    // The old put.bin goes before the clock starts, so each PUT creates a new file and the
    // deletion is not counted in `spent`.
    fs::remove(stored, ec);
    auto began = Clock::now();
    // -f turns an HTTP status of 400 or more into a nonzero exit code, which the check on rc
    // relies on. The measured time includes starting and reaping curl, alike for all servers.
    int rc = put ? run({"curl", "-sf", "-o", "/dev/null", "-T", folder().source.string(), server.url("put.bin")})
                 : run({"curl", "-sf", "-o", "/dev/null", server.url("source.bin")});
    spent += Clock::now() - began;
    if (rc != 0) {
      state.SkipWithError(fmt::format("curl exited with {}", rc).c_str());
      return;
    }
    // On error file_size returns the largest uintmax_t, so a missing file fails the comparison
    // too. The size is compared, not the content.
    if (put && fs::file_size(stored, ec) != kFileSize) {
      state.SkipWithError("the stored file is short");
      return;
    }
  }
  report(state, name + (put ? "/put" : "/get"), spent);
}

void Nginx_(benchmark::State& state) {
  folder();
  (void)run({"cat", folder().source.string()});  // the page cache holds the file for every run alike
  // The static server starts with the first argument and serves the second as well, so GET and PUT
  // use the same nginx.
  static Nginx nginx;
  if (!nginx.ok()) return state.SkipWithError("nginx did not start");
  transfer(state, nginx, "nginx");
}

void Gateway(benchmark::State& state) {
  static InProcessDrive drive;
  transfer(state, drive, "gateway");
}

void Session(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("the service's gateway serves root only");
  static WholeSession session;
  transfer(state, session, "session");
}

// A controller that answers one folder's listing with N tiny entries: the memory the gateway
// takes for one PROPFIND of it (its peak above what it held before, and what stays after),
// for a listing at the limit and for one far beyond it, which is refused.
long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Starts and stops in the same order as InProcessDrive, but its answerer touches no files: a List
// gets entries named "0", "1" and so on, and any other operation gets one entry named "big", the
// folder in url(). The listing is built in this process, so it counts towards the memory that
// Listing measures.
class ListingDrive {
 public:
  explicit ListingDrive(std::size_t entries) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    auto [tx, rx] = core::async::channel<core::webdav::DriveCall>(16);
    answerer_ = std::thread([this, entries, rx = std::move(rx)]() mutable {
      using common::DriveResult;
      while (!stop_) {
        auto call = rx.blocking_receive_within(100ms);
        if (!call) {
          if (call.error() == core::async::RecvError::Closed) break;
          continue;
        }
        if (std::holds_alternative<common::DriveOp::List>(call->op.value)) {
          DriveResult::Entries listing;
          listing.entries.reserve(entries);
          for (std::size_t i = 0; i < entries; ++i) listing.entries.push_back(common::FsEntry{std::to_string(i), false, 1, 0});
          (void)call->reply.send(DriveResult{std::move(listing)});
        } else {
          (void)call->reply.send(DriveResult{DriveResult::Entry{common::FsEntry{"big", true, 0, 0}}});
        }
      }
    });
    auto listener = core::webdav::GatewayListener::bind(io_.get_executor());
    if (!listener) return;
    port_ = listener->port();
    core::webdav::GatewayConfig config;
    if (::geteuid() != 0) config.peer_uids = {::geteuid()};
    task_ = core::webdav::serve_webdav(std::move(*listener), std::string(kToken), std::move(tx), false, config);
  }
  ~ListingDrive() {
    task_.abort();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    stop_ = true;
    answerer_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/{}/s/big/", port_, kToken); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::thread answerer_;
  std::atomic<bool> stop_{false};
  core::webdav::GatewayTask task_;
  std::uint16_t port_ = 0;
};

void Listing(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  ListingDrive drive(entries);
  double peak = 0, after = 0;
  for (auto _ : state) {
    const long before = status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    (void)run({"curl", "-s", "-o", "/dev/null", "-X", "PROPFIND", "-H", "Depth: 1", drive.url()});
    // VmHWM is the highest resident size since the reset. With 51200 KiB resident before and a
    // peak of 153600, the difference is 102400 KiB, or 100 MiB. The largest of the passes is kept,
    // and a negative difference counts as 0.
    peak = std::max(peak, static_cast<double>(status_kib("VmHWM:") - before) / 1024);
    after = std::max(after, static_cast<double>(status_kib("VmRSS:") - before) / 1024);
  }
  state.counters["peak_MiB"] = peak;
  state.counters["after_MiB"] = after;
}

// Registration order is run order: Nginx comes first so that its rates exist when Gateway and
// Session compute their ratios. Real time is used because the work happens in child processes and
// other threads, which the CPU time of the benchmark's thread would miss.
BENCHMARK(Nginx_)->Name("Nginx")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Gateway)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Listing)->Arg(20'000)->Arg(740'000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Session)->Arg(0)->Arg(1)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvel::bench

int main(int argc, char** argv) {
  orvel::core::tune_allocator();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
