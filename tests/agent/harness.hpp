// What the agent's suites share: an Xvfb of their own, monitors set on it, pictures drawn on
// it, the service end of the agent pipe and a decoder per stream.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/session.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/ipc/envelope.hpp"

struct _XDisplay;

namespace orvel::agent::test {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& condition, Clock::duration limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// An Xvfb on a free display number of the process's own, stopped by pid.
class Xvfb {
 public:
  explicit Xvfb(std::uint32_t width = 1920, std::uint32_t height = 1080);
  ~Xvfb();
  const std::string& display() const { return display_; }  // ":N"
  bool running() const { return pid_ > 0; }
  void kill();
  // Again on the same number; false when the server could not take it again.
  bool restart();

 private:
  std::uint32_t width_, height_;
  pid_t pid_ = -1;
  std::string display_;
};

struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// The test's own connection: it owns the monitors it sets, which vanish with it.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  bool ok() const { return dpy_ != nullptr; }
  // Replaces every monitor this client set; the one at (0, 0), else the first, takes the
  // screen's output, so that the automatic monitor goes.
  void set_monitors(const std::vector<Rect>& monitors);
  void set_monitor(std::size_t index, const Rect& rect);
  void delete_monitor(std::size_t index);
  // BGRA rows of rect.width * 4 bytes, drawn onto the root window.
  void draw(const Rect& rect, const Bytes& bgra);
  void sync();
  void warp_pointer(int x, int y);

 private:
  void put_monitor(std::size_t index, const Rect& rect);
  _XDisplay* dpy_ = nullptr;
  std::vector<unsigned long> names_;
  std::size_t output_owner_ = 0;
};

// A picture that tells monitors apart: a gradient and a block at a place of its own.
Bytes pattern(std::uint32_t width, std::uint32_t height, int mark, int frame = 0);
Bytes noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed);
// NV12 of the top-left width x height of a picture `pitch_pixels` wide.
Bytes to_nv12(const Bytes& bgra, std::uint32_t pitch_pixels, std::uint32_t width, std::uint32_t height);

// Draws changing pictures into a rectangle from a thread and connection of its own.
class Animator {
 public:
  // A block of noise that moves along the rectangle's top.
  Animator(const std::string& display, Rect rect, std::uint32_t block_width = 64, std::uint32_t block_height = 64);
  ~Animator();
  void stop();
  int frames() const { return frames_.load(); }

 private:
  std::atomic<bool> running_{true};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

// The service end of one agent pipe, with the agent process behind it.
class ServiceEnd {
 public:
  // `read_bits_per_second`: a slow reader, else as fast as it comes.
  // `stderr_path`: a file for the agent's standard error, else the test's own.
  explicit ServiceEnd(const std::string& display, std::optional<std::uint32_t> read_bits_per_second = {},
                      const std::string& stderr_path = {});
  ~ServiceEnd();

  void send(const core::ipc::ServiceToAgent& message);
  void send(const common::SessionMessage& message) { send(core::ipc::ServiceToAgent::Session{message}); }
  void start() { send(core::ipc::ServiceToAgent::Start{7, "tester"}); }
  void send_raw(const Bytes& bytes);
  void close_write();

  std::optional<core::ipc::AgentToService> next(Clock::duration limit = 10s);
  // The next session message of that kind, skipping others; none within the limit.
  template <class T>
  std::optional<T> next_of(Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto m = next(deadline - Clock::now());
      if (!m) return std::nullopt;
      if (auto* s = m->get_if<core::ipc::AgentToService::Session>()) {
        if (auto* v = s->message.get_if<T>()) return *v;
      }
    }
    return std::nullopt;
  }
  // Exit code once the agent has ended within the limit, else none.
  std::optional<int> wait_exit(Clock::duration limit = 10s);
  bool connected() const { return connected_; }
  pid_t pid() const { return pid_; }
  bool read_anything() const { return read_any_.load(); }
  void set_read_rate(std::optional<std::uint32_t> bits_per_second);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  pid_t pid_ = -1;
  bool connected_ = false;
  std::atomic<bool> read_any_{false};
};

// Runs the agent program with these arguments and environment; its exit code and stderr.
struct ProgramResult {
  int code = -1;
  std::string err;
};
ProgramResult run_agent_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// A libavcodec decoder for one stream.
class Decoder {
 public:
  explicit Decoder(common::VideoCodec codec);
  ~Decoder();
  // The picture of this access unit as NV12 (chroma interleaved), or none when it does not
  // decode into one.
  std::optional<Bytes> decode(const Bytes& access_unit, std::uint32_t* width = nullptr, std::uint32_t* height = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The agent's indicator bar when it is mapped, else 0.
unsigned long mapped_bar(_XDisplay* dpy);

double psnr(const Bytes& a, const Bytes& b);
// The picture of the display at the desktop's origin, where the indicator bar shows (top
// centre, 560 x 34 at 96 DPI), with the bar's pixels taken from `reference`.
Bytes without_bar(Bytes nv12, const Bytes& reference, std::uint32_t width, std::uint32_t height);

}  // namespace orvel::agent::test
