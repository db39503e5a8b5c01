/*
 * Gives the agent's tests a real environment: X servers and agent processes run as children,
 * monitors and pictures are put on a display, and video is decoded again so it can be compared.
 * Children start through one fork helper and are stopped by pid, and a pid counts as spent once
 * its exit has been collected. The service end listens on a pipe in its own temporary directory,
 * starts the agent against it and runs all pipe traffic on one io thread. The test thread hands
 * work to that thread and waits for it, while received messages come back through a channel.
 * Pictures are BGRA when drawn and NV12 when encoded or compared.
 */
#include "harness.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "orvel-core/ipc/frame.hpp"
#include "orvel-core/ipc/pipe.hpp"
#include "orvel-core/media/video.hpp"

extern char** environ;

namespace orvel::agent::test {

namespace asio = boost::asio;
namespace ipc = core::ipc;

namespace {

// Started with fork so the child can be told to end with us, even when a test crashes;
// `out_fd` becomes its standard error (-1: /dev/null), `keep_fd` stays open in it.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, int out_fd = -1,
            int keep_fd = -1) {
  // All allocation is done before the fork. The test process has other threads, and a lock one of
  // them holds at that moment, such as the allocator's, would stay locked in the child.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    // Compares names up to and including the equals sign, so an extra DISPLAY=:2284 drops the
    // inherited DISPLAY=:0 but leaves DISPLAY_X=1 alone.
    for (const auto& x : extra_env)
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env_store.push_back(entry);
  }
  for (const auto& x : extra_env) env_store.push_back(x);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  // The death signal set in the child follows the thread that forked, not the whole process, so
  // call this from a thread that outlives the child.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Had the parent died before prctl took effect, no signal would ever come; a changed parent pid
  // shows that case.
  if (::getppid() != parent) ::_exit(127);
  const int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(out_fd >= 0 ? out_fd : null_fd, 2);
  // Runs after the dup2 calls, so out_fd lives on only as descriptor 2. Pipe ends left open here
  // would keep their readers from seeing the end of the stream.
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep_fd) ::close(fd);
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Polls every 5 ms and looks at least once, even with a zero limit. Gives the exit code, or 128
// plus the signal (137 for SIGKILL); nullopt means either that time ran out or that the pid is no
// child of ours. A result collects the child, so the pid must not be used afterwards.
std::optional<int> wait_pid(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// A child of ours not yet collected: any other pid may name another program's process by now.
bool ours(pid_t pid) {
  // WNOWAIT leaves an ended child to be collected by wait_pid. With WNOHANG the call also returns
  // 0 for a child still running, so 0 means ours in either state.
  siginfo_t info{};
  return pid > 0 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

void stop_pid(pid_t pid) {
  if (!ours(pid)) return;
  ::kill(pid, SIGTERM);
  // wait_pid also gives nullopt when the pid cannot be waited for, hence the second check before
  // the harder signal.
  if (!wait_pid(pid, 5s) && ours(pid)) {
    ::kill(pid, SIGKILL);
    wait_pid(pid, 5s);
  }
}

}  // namespace

// ---- Xvfb ----------------------------------------------------------------------------------

namespace {

// An Xvfb on display `number`; its pid once it is ready there, -1 when it could not take it.
// Ready is what the server itself writes back on the pipe: another server on that number,
// which we would otherwise reach instead, writes nothing to us.
pid_t start_xvfb(unsigned number, std::uint32_t width, std::uint32_t height) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The server gets the pipe's write end by its number, so that descriptor has to stay open across
  // the exec under the same number. Our own copy is closed right after, so a server that dies
  // early ends the read instead of leaving it to the deadline.
  pid_t pid = spawn({"Xvfb", ":" + std::to_string(number), "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                     "-nolisten", "tcp", "-noreset"},
                    {}, -1, fds[1]);
  ::close(fds[1]);
  std::string written;
  const auto deadline = Clock::now() + 20s;
  while (pid > 0 && Clock::now() < deadline) {
    // The short poll lets the loop look at the 20 s deadline again while the server is silent.
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    written += c;
  }
  ::close(fds[0]);
  // The server writes its number and a newline, "2284\n" for display 2284. Empty text after a
  // timeout, an early exit or a failed fork fails this comparison too, and stop_pid ignores a pid
  // of -1.
  if (written != std::to_string(number)) {
    stop_pid(pid);
    return -1;
  }
  return pid;
}

}  // namespace

// Numbers of the process's own, far above those the other suites' servers take (the lowest
// free ones): one freed by a restart is not taken by another suite meanwhile.
Xvfb::Xvfb(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
  static std::atomic<unsigned> next{0};
  for (int attempt = 0; attempt < 64 && pid_ <= 0; ++attempt) {
    // Numbers run from 1000 to 16999. Process 4321 starts at 1000 + 321 * 4 = 2284 and goes on
    // with 2285, and the counter is shared by every Xvfb of the process, so neither a retry nor a
    // second server repeats a number just tried.
    const unsigned number = 1000 + (static_cast<unsigned>(::getpid()) % 4000 * 4 + next++) % 16000;
    pid_ = start_xvfb(number, width, height);
    if (pid_ > 0) display_ = ":" + std::to_string(number);
  }
}

Xvfb::~Xvfb() { kill(); }

void Xvfb::kill() {
  stop_pid(pid_);
  pid_ = -1;
}

// Comes back on the same number or not at all, since clients hold on to the display string.
// Nothing is started if the first start never got a display.
bool Xvfb::restart() {
  kill();
  if (display_.empty()) return false;
  pid_ = start_xvfb(static_cast<unsigned>(std::stoul(display_.substr(1))), width_, height_);
  return pid_ > 0;
}

// ---- X client ------------------------------------------------------------------------------

namespace {
// Xlib's default handler ends the process on a protocol error; this one prints the error and
// returns, so the test goes on. Xlib ignores the returned value.
int report_x_error(Display* dpy, XErrorEvent* e) {
  char text[256] = {};
  XGetErrorText(dpy, e->error_code, text, sizeof(text));
  std::fprintf(stderr, "test X client: %s (request %d.%d)\n", text, e->request_code, e->minor_code);
  return 0;
}
}  // namespace

// The error handler is one for the whole process, not for this connection. dpy_ is null when the
// server cannot be reached, and the drawing and monitor methods must not be called then.
XClient::XClient(const std::string& display) {
  XSetErrorHandler(report_x_error);
  dpy_ = XOpenDisplay(display.c_str());
}

XClient::~XClient() {
  if (!dpy_) return;
  for (auto name : names_)
    if (name != None) XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), name);
  XCloseDisplay(dpy_);
}

// Sets monitor `index` under the name already stored in names_, so that entry must exist first.
// Only the owner lists the screen's output: the server takes an output away from the monitor that
// had it, and a monitor left without outputs is deleted, so two monitors listing it would not both
// last.
void XClient::put_monitor(std::size_t index, const Rect& rect) {
  Window root = DefaultRootWindow(dpy_);
  const int outputs = index == output_owner_ ? 1 : 0;
  XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, outputs);
  m->name = static_cast<Atom>(names_[index]);
  m->primary = index == 0;
  m->automatic = False;
  m->x = rect.x;
  m->y = rect.y;
  m->width = static_cast<int>(rect.width);
  m->height = static_cast<int>(rect.height);
  // Four pixels to the millimetre, about 102 dpi: 1280 pixels become 320 mm.
  m->mwidth = static_cast<int>(rect.width / 4);
  m->mheight = static_cast<int>(rect.height / 4);
  if (outputs) {
    XRRScreenResources* res = XRRGetScreenResources(dpy_, root);
    m->outputs[0] = res && res->noutput > 0 ? res->outputs[0] : None;
    if (res) XRRFreeScreenResources(res);
  }
  XRRSetMonitor(dpy_, root, m);
  XFree(m);
}

void XClient::set_monitors(const std::vector<Rect>& monitors) {
  // Whatever monitors are set, by whom: the server keeps them past their client.
  int count = 0;
  if (XRRMonitorInfo* list = XRRGetMonitors(dpy_, DefaultRootWindow(dpy_), False, &count)) {
    for (int i = 0; i < count; ++i)
      if (!list[i].automatic) XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), list[i].name);
    XRRFreeMonitors(list);
  }
  names_.clear();
  // The first monitor at the origin owns the output; if none starts there, index 0 does.
  output_owner_ = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].x == 0 && monitors[i].y == 0) {
      output_owner_ = i;
      break;
    }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    // names_ runs parallel to `monitors`, which is what lets set_monitor and delete_monitor
    // address a monitor by index. The atom has to be stored before put_monitor reads it.
    names_.push_back(XInternAtom(dpy_, ("TEST-" + std::to_string(i)).c_str(), False));
    put_monitor(i, monitors[i]);
  }
  XSync(dpy_, False);
}

void XClient::set_monitor(std::size_t index, const Rect& rect) {
  // The server refuses to replace a monitor in place.
  XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), names_[index]);
  // Uses the same atom again, so the index keeps its name. An index already given to
  // delete_monitor has none left and must not come here.
  put_monitor(index, rect);
  XSync(dpy_, False);
}

void XClient::delete_monitor(std::size_t index) {
  XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), names_[index]);
  // The slot stays, so later indexes do not shift, and None tells the destructor there is nothing
  // to delete.
  names_[index] = None;
  XSync(dpy_, False);
}

// `bgra` must hold width * height * 4 bytes with no padding between rows. The XSync makes the call
// return only once the server has handled the picture, so a capture started afterwards can see it.
void XClient::draw(const Rect& rect, const Bytes& bgra) {
  const int screen = DefaultScreen(dpy_);
  XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<std::uint8_t*>(bgra.data())), rect.width,
                               rect.height, 32, static_cast<int>(rect.width * 4));
  GC gc = DefaultGC(dpy_, screen);
  XPutImage(dpy_, DefaultRootWindow(dpy_), gc, image, 0, 0, rect.x, rect.y, rect.width, rect.height);
  // XDestroyImage would free the pixels too, but they belong to the caller's vector.
  image->data = nullptr;
  XDestroyImage(image);
  XSync(dpy_, False);
}

void XClient::sync() { XSync(dpy_, False); }

void XClient::warp_pointer(int x, int y) {
  // With no source window and a zero source size the move is unconditional, to coordinates in the
  // root window.
  XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
  XSync(dpy_, False);
}

// ---- pictures ------------------------------------------------------------------------------

Bytes pattern(std::uint32_t width, std::uint32_t height, int mark, int frame) {
  Bytes out(static_cast<std::size_t>(width) * height * 4);
  // The 64-pixel block moves with `mark` and stays inside the picture: at 320x180, mark 1 puts it
  // at x = 137 % 256 = 137, y = 83 % 116 = 83, and mark 2 at x = 234, y = 136 % 116 = 20. A side
  // of 64 or less gives modulus 1, so the block starts at 0.
  const std::uint32_t bx = (static_cast<std::uint32_t>(mark) * 97 + 40) % (width > 64 ? width - 64 : 1);
  const std::uint32_t by = (static_cast<std::uint32_t>(mark) * 53 + 30) % (height > 64 ? height - 64 : 1);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &out[(static_cast<std::size_t>(y) * width + x) * 4];
      const bool block = x >= bx && x < bx + 64 && y >= by && y < by + 64;
      // `frame` shifts only the blue ramp, by 7 a frame, wrapping at 256; `mark` shifts the red
      // one by 80. Pictures thus differ by mark strongly and by frame slightly.
      p[0] = static_cast<std::uint8_t>(block ? 255 : (x * 255 / width + frame * 7));
      p[1] = static_cast<std::uint8_t>(block ? 40 : (y * 255 / height));
      p[2] = static_cast<std::uint8_t>(block ? 20 : ((x + y + static_cast<std::uint32_t>(mark) * 80) & 0xFF));
      p[3] = 255;
    }
  return out;
}

Bytes noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  Bytes out(static_cast<std::size_t>(width) * height * 4);
  // This generator turns seed 0 into 1, so without the + 1 seeds 0 and 1 would give the same
  // picture. Equal seeds give equal pictures.
  std::minstd_rand rng(seed + 1);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes to_nv12(const Bytes& bgra, std::uint32_t pitch_pixels, std::uint32_t width, std::uint32_t height) {
  Bytes out;
  // The pitch comes in pixels and is passed on in bytes: 320 becomes 1280.
  core::media::bgra_to_nv12(bgra.data(), bgra.size(), std::size_t{pitch_pixels} * 4, width, height, out);
  return out;
}

// The thread starts in the initialiser list, so running_ and frames_ have to be declared before
// thread_ in the class. It opens its own connection, which keeps its Xlib calls apart from the
// test's.
Animator::Animator(const std::string& display, Rect rect, std::uint32_t block_width, std::uint32_t block_height)
    : thread_([this, display, rect, block_width, block_height] {
        XClient x(display);
        if (!x.ok()) return;
        // Pictures made ahead, so drawing is all the loop does.
        std::vector<Bytes> pictures;
        for (std::uint32_t i = 0; i < 8; ++i) pictures.push_back(noise(block_width, block_height, i));
        // The block's offset stays below this, so it never leaves the rectangle sideways: 640 wide
        // with a 64 wide block leaves 576, and the block is back at the left after 72 steps. A
        // block as wide as the rectangle gives 1 and stays put.
        const int room = std::max<int>(1, static_cast<int>(rect.width) - static_cast<int>(block_width));
        for (int i = 0; running_; ++i) {
          const Rect r{rect.x + (i * 8) % room, rect.y, block_width, block_height};
          x.draw(r, pictures[static_cast<std::size_t>(i) % pictures.size()]);
          ++frames_;
          // A 640x360 block (230,400 pixels) waits 25 ms between pictures, a 320x180 one (57,600)
          // only 5 ms.
          std::this_thread::sleep_for(std::size_t{block_width} * block_height > 100'000 ? 25ms : 5ms);
        }
      }) {}

Animator::~Animator() { stop(); }

// Can be called again, as the destructor does: a joined thread is no longer joinable. frames_
// stands still once this returns.
void Animator::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

// Looks only at direct children of the root and gives 0 when none matches. The window must be
// viewable, not merely exist.
unsigned long mapped_bar(Display* dpy) {
  Window root = 0, parent = 0, *children = nullptr, found = 0;
  unsigned count = 0;
  XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    XClassHint hint{};
    if (XGetClassHint(dpy, children[i], &hint)) {
      XWindowAttributes a{};
      if (hint.res_class && std::string(hint.res_class) == "VantorelleIndicator" &&
          XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable) {
        // No break: XQueryTree lists children from bottom to top, so the topmost match wins.
        found = children[i];
      }
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  if (children) XFree(children);
  return found;
}

// In decibels over all bytes alike: a difference of 1 in every byte gives 10 * log10(65025), about
// 48.1. Buffers of different size, or empty ones, count as the worst result, 0.
double psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  // Equal buffers would divide by zero; 99 stands for a perfect match.
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

// Puts the reference's pixels over the top centre, so a later comparison sees no difference there.
// At width 1280 that is columns 360 to 921 of the first 34 rows. If the sizes do not fit, the
// picture comes back unchanged.
Bytes without_bar(Bytes nv12, const Bytes& reference, std::uint32_t width, std::uint32_t height) {
  if (nv12.size() != reference.size() || nv12.size() < std::size_t{width} * height * 3 / 2) return nv12;
  const std::uint32_t bar_w = std::min<std::uint32_t>(560, width), bar_h = std::min<std::uint32_t>(34, height);
  // Rounded down to even so that a chroma pair is never split; the two extra columns copied below
  // make up for the shift, cut off at the right edge.
  const std::uint32_t x0 = ((width - bar_w) / 2) & ~1u;
  for (std::uint32_t y = 0; y < bar_h; ++y) {
    const std::size_t row = std::size_t{y} * width + x0;
    std::copy_n(reference.begin() + static_cast<std::ptrdiff_t>(row), bar_w + 2 > width - x0 ? width - x0 : bar_w + 2,
                nv12.begin() + static_cast<std::ptrdiff_t>(row));
    if (y % 2 == 0) {
      // The chroma plane follows width * height luma bytes and has one row for two luma rows. Its
      // U and V bytes alternate, so the byte offset within a row equals the luma column.
      const std::size_t uv = std::size_t{width} * height + std::size_t{y / 2} * width + x0;
      std::copy_n(reference.begin() + static_cast<std::ptrdiff_t>(uv), bar_w + 2 > width - x0 ? width - x0 : bar_w + 2,
                  nv12.begin() + static_cast<std::ptrdiff_t>(uv));
    }
  }
  return nv12;
}

// ---- service end ---------------------------------------------------------------------------

struct ServiceEnd::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no coroutine is pending, as before the accept.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  std::filesystem::path dir;
  std::optional<ipc::LocalListener> listener;
  std::unique_ptr<ipc::LocalStream> read_stream;
  std::optional<ipc::PipeWriteHalf> writer;
  core::async::Sender<ipc::AgentToService> tx;
  core::async::Receiver<ipc::AgentToService> rx;
  // Guards the three rate fields below: the test thread sets them while the reader on the io
  // thread counts.
  std::mutex rate_mutex;
  std::optional<std::uint32_t> rate;
  Clock::time_point rate_start;
  std::uint64_t rate_bytes = 0;
};

ServiceEnd::ServiceEnd(const std::string& display, std::optional<std::uint32_t> read_bits_per_second,
                       const std::string& stderr_path)
    : impl_(std::make_unique<Impl>()) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/orvel-agent-test-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  impl_->dir = tmpl;
  auto [tx, rx] = core::async::channel<ipc::AgentToService>(1 << 20);
  impl_->tx = std::move(tx);
  impl_->rx = std::move(rx);
  impl_->rate = read_bits_per_second;
  impl_->rate_start = Clock::now();
  // Must run before the accept below, whose get() blocks this thread until the io thread has done
  // the work.
  impl_->thread = std::thread([this] { impl_->io.run(); });

  const std::string name = ipc::fresh_pipe_name("agent");
  ipc::ListenerOptions lo;
  lo.dir = impl_->dir;
  // The listener exists before the agent is started, so the agent finds the pipe at its first try.
  auto listener = ipc::create_listener(impl_->io.get_executor(), name, true, lo);
  if (!listener) return;
  impl_->listener.emplace(std::move(*listener));
  // The file must exist already, as it is opened without O_CREAT. A failed open gives -1, which
  // spawn turns into /dev/null.
  const int err_fd = stderr_path.empty() ? 2 : ::open(stderr_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  pid_ = spawn({ORVEL_AGENT_PATH, "--pipe", name},
               {"DISPLAY=" + display, "ORVEL_PIPE_DIR=" + impl_->dir.string()}, err_fd);
  if (err_fd != 2 && err_fd >= 0) ::close(err_fd);
  auto result = asio::co_spawn(
                    impl_->io,
                    [this]() -> asio::awaitable<std::optional<ipc::IoResult<ipc::Accepted>>> {
                      co_return co_await impl_->listener->accept_within(std::chrono::seconds(15));
                    },
                    asio::use_future)
                    .get();
  // Without a connection the writer stays empty, and send_raw and close_write then do nothing.
  if (!result || !*result) return;
  auto& accepted = *result;
  connected_ = true;
  auto [read_half, write_half] = std::move(*accepted->stream).split();
  impl_->writer.emplace(std::move(write_half));
  asio::co_spawn(
      impl_->io,
      [this, half = std::move(read_half)]() mutable -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
          auto body = co_await ipc::read_frame(half.stream());
          if (!body || !*body) break;
          read_any_ = true;
          common::Reader r(**body);
          auto message = ipc::read_agent_to_service(r);
          if (!message) break;
          std::optional<Clock::time_point> until;
          {
            // The lock ends before the next co_await: a coroutine suspended with it held would
            // block set_read_rate for the whole wait.
            std::lock_guard lock(impl_->rate_mutex);
            impl_->rate_bytes += (*body)->size() + 4;
            if (impl_->rate) {
              // The time by which all bytes since rate_start are due: 100,000 bytes at 800,000
              // bits per second give 1 s. The pace is an average, so a quiet spell is made up for
              // by faster reading. A rate of 0 counts as 1 bit per second, which all but stops the
              // reading.
              until = impl_->rate_start +
                      std::chrono::microseconds(impl_->rate_bytes * 8'000'000 / std::max<std::uint32_t>(*impl_->rate, 1));
            }
          }
          // The message is handed over before the pause, so the limit delays the next read and not
          // this message. While nothing is read the pipe fills, and the agent meets a slow link.
          if (!co_await impl_->tx.send(std::move(*message))) break;
          if (until && *until > Clock::now()) {
            asio::steady_timer timer(ex, *until);
            co_await timer.async_wait(asio::use_awaitable);
          }
        }
        impl_->tx.reset();
      },
      asio::detached);
}

// The agent is stopped first, then the io thread is joined before any member goes, because the
// coroutines use impl_ through `this`. After an early return from the constructor there may be no
// thread to join.
ServiceEnd::~ServiceEnd() {
  stop_pid(pid_);
  if (impl_->thread.joinable()) {
    asio::post(impl_->io, [this] {
      impl_->writer.reset();
      impl_->listener.reset();
    });
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
  }
  impl_->rx.close();
  if (!impl_->dir.empty()) std::filesystem::remove_all(impl_->dir);
}

// Counting starts afresh, so bytes read under the old rate do not weigh on the new one. A pause
// already begun runs to its old end.
void ServiceEnd::set_read_rate(std::optional<std::uint32_t> bits_per_second) {
  std::lock_guard lock(impl_->rate_mutex);
  impl_->rate = bits_per_second;
  impl_->rate_start = Clock::now();
  impl_->rate_bytes = 0;
}

void ServiceEnd::send(const ipc::ServiceToAgent& message) {
  auto frame = ipc::encode_frame(message);
  if (frame) send_raw(*frame);
}

// Takes any bytes, so a test can also send broken or partial frames. Blocks until they are
// written, without a limit, and must not be called on the io thread, which has to do the writing.
// Write errors are dropped.
void ServiceEnd::send_raw(const Bytes& bytes) {
  if (!impl_->writer) return;
  asio::co_spawn(
      impl_->io,
      [this, bytes]() -> asio::awaitable<void> { (void)co_await impl_->writer->write_all(bytes); }, asio::use_future)
      .get();
}

// Ends only our sending direction; the reader goes on, so the agent's last messages can still be
// received.
void ServiceEnd::close_write() {
  if (!impl_->writer) return;
  asio::co_spawn(
      impl_->io, [this]() -> asio::awaitable<void> { (void)impl_->writer->shutdown_write(); co_return; },
      asio::use_future)
      .get();
}

std::optional<ipc::AgentToService> ServiceEnd::next(Clock::duration limit) {
  auto m = impl_->rx.blocking_receive_within(limit);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::optional<int> ServiceEnd::wait_exit(Clock::duration limit) {
  if (pid_ <= 0) return std::nullopt;
  auto code = wait_pid(pid_, limit);
  // A collected pid is forgotten, so the destructor sends no signal and a second call gives
  // nullopt at once. After a timeout the pid stays and the wait can be repeated.
  if (code) pid_ = -1;
  return code;
}

ProgramResult run_agent_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<std::string> argv{ORVEL_AGENT_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = spawn(argv, env, fds[1]);
  ::close(fds[1]);
  ProgramResult result;
  char buf[512];
  // Reads to the end of the stream before waiting for the exit: a child with more to say than the
  // pipe holds would otherwise block in its write and never end. The 10 s limit is on silence, not
  // on the whole run.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const auto n = ::read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    result.err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  auto code = wait_pid(pid, 10s);
  // A program that had to be stopped returns what it wrote, with `code` left at its initial value.
  if (!code) {
    stop_pid(pid);
    return result;
  }
  result.code = *code;
  return result;
}

// ---- decoder -------------------------------------------------------------------------------

struct Decoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

Decoder::Decoder(common::VideoCodec codec) : impl_(std::make_unique<Impl>()) {
  const AVCodec* c = avcodec_find_decoder(codec == common::VideoCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  impl_->ctx = avcodec_alloc_context3(c);
  // One thread and low delay, since decode expects the picture straight after its packet; frame
  // threading would hold pictures back.
  impl_->ctx->thread_count = 1;
  impl_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(impl_->ctx, c, nullptr);
  impl_->packet = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

Decoder::~Decoder() {
  av_frame_free(&impl_->frame);
  av_packet_free(&impl_->packet);
  avcodec_free_context(&impl_->ctx);
}

// Feeds one access unit and gives its picture as NV12 without row padding. nullopt covers a
// decoder error and a decoder that has no picture yet; the sizes are written only on success. The
// decoder keeps its state, so later units may refer to earlier ones.
std::optional<Bytes> Decoder::decode(const Bytes& au, std::uint32_t* width, std::uint32_t* height) {
  av_packet_unref(impl_->packet);
  // FFmpeg's decoders may read past the end of the data; this allocates the padding they need,
  // which the caller's vector lacks.
  if (av_new_packet(impl_->packet, static_cast<int>(au.size())) < 0) return std::nullopt;
  std::memcpy(impl_->packet->data, au.data(), au.size());
  if (avcodec_send_packet(impl_->ctx, impl_->packet) < 0) return std::nullopt;
  if (avcodec_receive_frame(impl_->ctx, impl_->frame) < 0) return std::nullopt;
  AVFrame* f = impl_->frame;
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P && f->format != AV_PIX_FMT_NV12) {
    return std::nullopt;
  }
  const std::size_t w = static_cast<std::size_t>(f->width), h = static_cast<std::size_t>(f->height);
  if (width) *width = static_cast<std::uint32_t>(w);
  if (height) *height = static_cast<std::uint32_t>(h);
  // At 320x180 this is 57,600 luma bytes and 28,800 of chroma, 86,400 in all.
  Bytes out(w * h * 3 / 2);
  // Copied row by row because a decoded row may be longer in memory than the picture is wide.
  for (std::size_t y = 0; y < h; ++y) std::memcpy(&out[y * w], f->data[0] + y * static_cast<std::size_t>(f->linesize[0]), w);
  for (std::size_t y = 0; y < h / 2; ++y) {
    std::uint8_t* row = &out[w * h + y * w];
    if (f->format == AV_PIX_FMT_NV12) {
      std::memcpy(row, f->data[1] + y * static_cast<std::size_t>(f->linesize[1]), w);
    } else {
      // The planar formats keep U and V in separate planes, each with its own row length, so they
      // are woven into pairs here.
      for (std::size_t x = 0; x < w / 2; ++x) {
        row[2 * x] = f->data[1][y * static_cast<std::size_t>(f->linesize[1]) + x];
        row[2 * x + 1] = f->data[2][y * static_cast<std::size_t>(f->linesize[2]) + x];
      }
    }
  }
  av_frame_unref(f);
  return out;
}

}  // namespace orvel::agent::test

// libx265 leaks a little of its own with every encoder it closes; a connection given up inside
// XOpenDisplay (its server went away) leaves the GC Xlib was making for it. Fontconfig holds a
// pattern's parts by offsets from it, which the leak check cannot follow: the font of a bar whose
// server went away is kept, as its connection is, and its pattern's parts look lost.
extern "C" const char* __lsan_default_suppressions() {
  // The leak checker's runtime finds this function by its exact C name. Each line drops the leaks
  // whose allocation stack contains a matching function or library.
  return "leak:libx265.so\nleak:XCreateGC\nleak:libfontconfig.so\n";
}
