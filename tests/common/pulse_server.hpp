// What the sound suites share: a PulseAudio server of the test's own, with its socket, runtime
// and home in a temp folder, and the level of one frequency in a recorded signal.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace orvel::test {

// Owns one pulseaudio child and its folder. pid_ is positive after construction only if pactl got
// an answer; a failed start leaves -1, so check running() before using the address.
class PulseServer {
 public:
  PulseServer() {
    using namespace std::chrono_literals;
    char tmpl[] = "/tmp/orvel-pulse-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    address_ = "unix:" + dir_ + "/native";
    const std::string socket_arg = "module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after the prctl call; a changed parent pid
      // shows that it died before.
      if (::getppid() != parent) ::_exit(127);
      ::setenv("HOME", dir_.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
      const std::string log = dir_ + "/log";
      std::freopen(log.c_str(), "w", stderr);
      std::freopen("/dev/null", "w", stdout);
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1",
               "--disable-shm=yes", "--log-target=stderr", ("--load=" + socket_arg).c_str(), nullptr);
      ::_exit(127);
    }
    // The socket appears some time after the fork, so poll for it. A failed exec is not noticed
    // early: it runs into the same deadline, and stop() reaps the child.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (pactl("info") == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    stop();
  }
  ~PulseServer() {
    // The server must be gone before its folder is removed, or it could still write there.
    stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }
  // Returns a wait status, not an exit code, so compare it only with zero.
  int pactl(const std::string& args) const {
    return std::system(("timeout 10 pactl --server=" + address_ + " " + args + " >/dev/null 2>&1").c_str());
  }
  // A null sink made the default; the module's index, to unload it.
  int add_sink(const std::string& name, const std::string& format, int rate, int channels) {
    const std::string out = dir_ + "/module";
    std::system(("timeout 10 pactl --server=" + address_ + " load-module module-null-sink sink_name=" + name +
                 " format=" + format + " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                 " > " + out + " 2>/dev/null").c_str());
    // Stays -1 when loading fails: the shell still creates the file, but fscanf finds no number in
    // it.
    int index = -1;
    if (FILE* f = std::fopen(out.c_str(), "r")) {
      if (std::fscanf(f, "%d", &index) != 1) index = -1;
      std::fclose(f);
    }
    pactl("set-default-sink " + name);
    return index;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 500 tries 10 ms apart give SIGTERM about five seconds before SIGKILL.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string dir_, address_;
  pid_t pid_ = -1;
};

// The level of one frequency in a signal, as the amplitude of a sine (Goertzel).
inline double amplitude_at(const std::vector<float>& x, double frequency, double rate = 48000) {
  const double w = 2 * std::numbers::pi * frequency / rate;
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  // A sine of amplitude A over N samples has magnitude A * N / 2, hence the factor 2 / N: 0.5 over
  // 48000 samples gives 12000, then 0.5 again. max() absorbs a power rounded just below zero. x
  // must not be empty, since 0 / 0 is NaN.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

inline double db(double a, double b) { return 20 * std::log10(a / b); }

}  // namespace orvel::test
