#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <random>

#include "harness.hpp"
#include "streams.hpp"

namespace orvel::test {
namespace {

using M = common::SessionMessage;
using S2V = core::ipc::ServiceToViewer;

// The service's end of one session at full rate: video of four monitors and events as fast as
// the pipe takes them, until the library's Close (answered with Closed) or its own random end.
class BusyService {
 public:
  // `video`: four monitors' frames besides the events.
  BusyService(std::string name, const std::vector<Unit>& video, bool with_video, std::uint32_t seed)
      : server_(std::move(name)), video_(video), with_video_(with_video), rng_(seed) {
    thread_ = std::thread([this] { run(); });
  }
  ~BusyService() { thread_.join(); }
  const std::string& name() const { return server_.name(); }

 private:
  void run() {
    if (!server_.accept(5s)) return;
    const int fd = client_fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<std::uint8_t> out, in;
    std::size_t sent = 0, next_unit = 0;
    const std::size_t end_after = std::uniform_int_distribution<std::size_t>(5, 40)(rng_);
    bool closing = false;
    const auto deadline = Clock::now() + 10s;
    for (std::size_t n = 0; Clock::now() < deadline;) {
      if (sent == out.size() && !closing) {
        out.clear();
        sent = 0;
        for (std::uint32_t monitor = 0; with_video_ && monitor < 4; ++monitor) {
          const auto& u = video_[next_unit % video_.size()];
          append(out, S2V::Session{M::VideoFrame{monitor, 64, 64, common::VideoCodec::H264, u.keyframe, 0, u.data}});
        }
        ++next_unit;
        append(out, S2V::Path{(n & 1) != 0});
        append(out, S2V::Session{M::Clipboard{"tick"}});
        append(out, S2V::Session{M::Cursor{true, std::nullopt}});
        if (++n == end_after) {
          append(out, S2V::Closed{common::CloseReason::Shutdown});
          closing = true;
        }
      }
      pollfd p{fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (p.revents & POLLOUT) {
        const ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) break;
        if (w > 0) sent += static_cast<std::size_t>(w);
      }
      if (closing && sent == out.size()) break;
      if (p.revents & (POLLIN | POLLHUP)) {
        std::uint8_t buf[65536];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) break;
        if (r > 0) in.insert(in.end(), buf, buf + r);
        if (saw_close(in)) {
          out.clear();
          sent = 0;
          append(out, S2V::Closed{common::CloseReason::ControllerClosed});
          closing = true;
        }
      }
    }
    server_.close_client();
  }

  int client_fd();

  static void append(std::vector<std::uint8_t>& out, const S2V& m) {
    auto frame = core::ipc::encode_frame(m);
    out.insert(out.end(), frame->begin(), frame->end());
  }
  // Frames from the library, whole ones taken off the front; true once a Close was among them.
  static bool saw_close(std::vector<std::uint8_t>& in) {
    bool close = false;
    for (;;) {
      if (in.size() < 4) return close;
      std::uint32_t len;
      std::memcpy(&len, in.data(), 4);
      if (in.size() < 4 + len) return close;
      common::Reader r(common::ByteView(in.data() + 4, len));
      auto m = core::ipc::read_viewer_to_service(r);
      close = close || (m && m->is<core::ipc::ViewerToService::Close>());
      in.erase(in.begin(), in.begin() + 4 + len);
    }
  }

  PipeServer server_;
  const std::vector<Unit>& video_;
  bool with_video_;
  std::mt19937 rng_;
  std::thread thread_;
};

int BusyService::client_fd() { return server_.native_client(); }

// This test was once ended by a SIGTERM from outside: the sender's pid and name go to standard
// error first, then the signal ends the process as it would have. Only system calls, as a
// handler may make.
void name_the_sender(int, siginfo_t* info, void*) {
  char text[96] = "SIGTERM from pid ";
  std::size_t n = 17;
  char digits[12];
  int d = 0;
  for (unsigned v = static_cast<unsigned>(info->si_pid); d == 0 || v != 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0) text[n++] = digits[--d];
  (void)!::write(2, text, n);
  char path[32] = "/proc/";
  std::size_t p = 6;
  for (std::size_t i = 17; i < n; ++i) path[p++] = text[i];
  const char comm[] = "/comm";
  for (char c : comm) path[p++] = c;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  char name[32] = " ";
  ssize_t got = fd >= 0 ? ::read(fd, name + 1, sizeof name - 2) : 0;
  if (fd >= 0) ::close(fd);
  (void)!::write(2, name, got > 0 ? static_cast<std::size_t>(got) + 1 : 1);
  (void)!::write(2, "\n", 1);
  ::signal(SIGTERM, SIG_DFL);
  ::raise(SIGTERM);
}

[[maybe_unused]] const bool kSenderNamed = [] {
  struct sigaction a {};
  a.sa_sigaction = name_the_sender;
  a.sa_flags = SA_SIGINFO | SA_RESETHAND;
  return ::sigaction(SIGTERM, &a, nullptr) == 0;
}();

TEST(Stress, CallbacksNeverOverlapAndNeverOutliveTheClose) {
  const auto video = encode_stream({false, false, 64, 64, 10, 5});
  ASSERT_EQ(video.size(), 10u);
  constexpr int kHandles = 1000, kAtOnce = 20, kSenders = 8;
  std::mt19937 rng(1234);
  std::atomic<int> late{0};
  std::vector<std::unique_ptr<Recorder>> recorders;  // kept: a late callback must find its recorder
  for (int first = 0; first < kHandles; first += kAtOnce) {
    struct One {
      std::unique_ptr<BusyService> service;
      Recorder* recorder;
      ClientHandle* handle;
      std::mutex lock;  // held around each send and around the close
      std::atomic<bool> returned{false};
      int close_after_ms;
    };
    std::vector<std::unique_ptr<One>> batch;
    for (int i = 0; i < kAtOnce; ++i) {
      auto one = std::make_unique<One>();
      recorders.push_back(std::make_unique<Recorder>());
      one->recorder = recorders.back().get();
      auto* returned = &one->returned;
      std::uniform_int_distribution<int> pause(0, 300);
      auto seed = static_cast<std::uint32_t>(rng());
      one->recorder->in_callback = [returned, &late, seed]() mutable {
        if (returned->load()) ++late;
        // Sleeps at random, up to a third of a millisecond.
        seed = seed * 1664525u + 1013904223u;
        std::this_thread::sleep_for(std::chrono::microseconds(seed % 300));
      };
      // Every tenth session carries video: decoders cost threads, and enough of them overlap.
      const bool with_video = (first + i) % 10 == 0;
      one->service = std::make_unique<BusyService>(unique_pipe_name(), video, with_video, static_cast<std::uint32_t>(rng()));
      one->handle = library().viewer_open(one->service->name().c_str(), &Recorder::on_frame, &Recorder::on_message,
                                          one->recorder);
      one->close_after_ms = std::uniform_int_distribution<int>(0, 30)(rng);
      batch.push_back(std::move(one));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&batch, &stop, s] {
        for (std::uint32_t n = 0; !stop; ++n) {
          auto& one = *batch[(n + static_cast<std::uint32_t>(s)) % batch.size()];
          {
            std::unique_lock lock(one.lock, std::try_to_lock);
            if (lock && one.handle) {
              const std::string text = R"({"cmd":"mouse_move","x":)" + std::to_string(n % 65536) + R"(,"y":1})";
              library().viewer_send(one.handle, text.c_str());
            }
          }
          // About as fast as a pointer moves: a host that sends faster only lengthens the queue.
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    const auto start = Clock::now();
    for (auto& one : batch) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(one->close_after_ms));
      std::lock_guard lock(one->lock);
      library().viewer_close(one->handle);
      one->handle = nullptr;
      one->returned = true;
    }
    stop = true;
    for (auto& t : senders) t.join();
    batch.clear();  // waits for each service to end
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(late.load(), 0);
  int overlaps = 0;
  for (const auto& r : recorders) overlaps += r->overlaps();
  EXPECT_EQ(overlaps, 0);
}

}  // namespace
}  // namespace orvel::test
