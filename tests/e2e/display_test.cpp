// A whole session with the real agent on a console whose X server goes away: the agent finds no
// display, the service starts an Xvfb on the console's number as the console's user, pictures
// follow at the host, and the session's end takes that Xvfb away again.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <iomanip>

#include <gtest/gtest.h>

#include "e2e/fixture.hpp"
#include "orvel-service/virtual_display.hpp"

#include <X11/Xlib.h>  // last: its macros clash with the headers above
#include <X11/extensions/Xrandr.h>

namespace orvel::e2e {
namespace {

// The target's platform with the service's own virtual display.
class DisplayPlatform final : public SessionPlatform {
 public:
  DisplayPlatform(service::LaunchConfig launch, service::VirtualDisplayConfig display)
      : SessionPlatform(std::move(launch)), display_(std::move(display)) {}
  std::atomic<int> ensured{0}, released{0};

  std::string computer_name() override { return "display-box"; }
  bool ensure_display() override {
    ++ensured;
    return display_.ensure();
  }
  void release_display() override {
    display_.release();
    ++released;
  }

 private:
  service::VirtualDisplay display_;
};

// An account without a login, made for the test and removed after it.
class ConsoleUser {
 public:
  ConsoleUser() {
    name_ = "orvel-e2e-" + std::to_string(::getpid());
    if (std::system(("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1").c_str()) != 0)
      return;
    if (auto* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~ConsoleUser() {
    if (uid_) (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  std::optional<uid_t> uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  std::optional<uid_t> uid_;
  gid_t gid_ = 0;
};

// Something that moves on a display, so that the agent has pictures to send.
using service::XCookie;

class Painter {
 public:
  Painter(const std::string& display, const XCookie& cookie) {
    thread_ = std::thread([this, display, cookie] {
      std::string name = cookie.name, data = cookie.data;
      XSetAuthorization(name.data(), static_cast<int>(name.size()), data.data(), static_cast<int>(data.size()));
      Display* dpy = XOpenDisplay(display.c_str());
      XSetAuthorization(nullptr, 0, nullptr, 0);
      if (!dpy) return;
      const Window root = DefaultRootWindow(dpy);
      GC gc = XCreateGC(dpy, root, 0, nullptr);
      for (unsigned long i = 0; running_; ++i) {
        XSetForeground(dpy, gc, 0x3060c0 + (i % 64) * 0x020100);
        XFillRectangle(dpy, root, gc, static_cast<int>(i * 16 % 1600), 100, 200, 200);
        XSync(dpy, False);
        std::this_thread::sleep_for(40ms);
      }
      XFreeGC(dpy, gc);
      XCloseDisplay(dpy);
    });
  }
  ~Painter() {
    running_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The console's own X server: Xvfb as the console user on a number of its own, on the real
// socket folder (Xvfb serves nowhere else).
class ConsoleServer {
 public:
  ConsoleServer(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {
    for (unsigned n = 400; n < 500 && pid_ < 0; ++n) {
      if (std::filesystem::exists(socket_path(n)) || std::filesystem::exists(lock_path(n))) continue;
      number_ = n;
      start();
    }
  }
  ~ConsoleServer() {
    kill();
    std::error_code ec;
    if (number_) {
      std::filesystem::remove(socket_path(number_), ec);
      std::filesystem::remove(lock_path(number_), ec);
    }
  }
  bool running() const { return pid_ > 0; }
  unsigned number() const { return number_; }
  std::filesystem::path socket() const { return socket_path(number_); }
  // As a crash does it: the socket and lock stay behind.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // As a display manager's restart does it: the server and its socket go, then come back.
  // Meanwhile the lock names this process, so that no other test's server takes the number.
  void vanish() {
    kill();
    std::error_code ec;
    std::filesystem::remove(socket_path(number_), ec);
    std::ofstream(lock_path(number_), std::ios::trunc) << std::setw(10) << ::getpid() << "\n";
  }
  bool come_back() {
    std::error_code ec;
    std::filesystem::remove(lock_path(number_), ec);
    start();
    return running();
  }

 private:
  static std::filesystem::path socket_path(unsigned n) { return "/tmp/.X11-unix/X" + std::to_string(n); }
  // Another test's server may answer on a number both tried: only our own counts.
  bool served_by(pid_t child) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = socket_path(number_).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool ours = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == child;
    ::close(fd);
    return ours;
  }
  static std::filesystem::path lock_path(unsigned n) { return "/tmp/.X" + std::to_string(n) + "-lock"; }
  void start() {
    std::vector<std::string> args{"/usr/bin/Xvfb", ":" + std::to_string(number_), "-screen", "0", "1024x768x24",
                                  "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    pid_t child = ::fork();
    if (child == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    if (child < 0) return;
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (served_by(child)) {
        pid_ = child;
        return;
      }
      if (::waitpid(child, nullptr, WNOHANG) == child) return;  // the number was taken meanwhile
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  uid_t uid_;
  gid_t gid_;
  unsigned number_ = 0;
  pid_t pid_ = -1;
};

std::optional<pid_t> recorded_pid(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / service::kVirtualDisplayPidFile);
  long pid = 0;
  if (in >> pid && pid > 1) return static_cast<pid_t>(pid);
  return std::nullopt;
}

uid_t owner_of(pid_t pid) {
  struct stat st {};
  ::stat(("/proc/" + std::to_string(pid)).c_str(), &st);
  return st.st_uid;
}

class VirtualDisplaySession : public TwoPoints {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the console belongs to another user";
    TwoPoints::SetUp();
    ASSERT_TRUE(user.uid()) << "useradd failed";
    console_x.emplace(*user.uid(), user.gid());
    ASSERT_TRUE(console_x->running()) << "no console X server";
    ::setenv("ORVEL_CONSOLE_DISPLAY", (":" + std::to_string(console_x->number())).c_str(), 1);
  }
  void TearDown() override {
    // Whatever the test left: the target first, so that it releases its display, then a
    // display it could not release.
    controller.reset();
    target.reset();
    service::remove_virtual_display(target_dirs.data);
    console_x.reset();
  }

  void start_with_real_agent() {
    controller_id = enroll(controller_dirs, "controller-box", std::nullopt);
    target_id = enroll(target_dirs, "target-box", std::nullopt);
    service::LaunchConfig launch;
    launch.agent_program = ORVEL_AGENT;
    launch.authority_dir = target_dirs.root / "auth";
    std::filesystem::permissions(target_dirs.root, std::filesystem::perms(0755));
    service::VirtualDisplayConfig display;
    display.data_dir = target_dirs.data;
    display.authority_dir = launch.authority_dir;
    display.monitor_program = ORVEL_SERVICE;
    display_platform = std::make_shared<DisplayPlatform>(launch, display);
    core::daemon::DaemonConfig target_config;
    target_config.supervisor.relaunch_pause = 50ms;
    target.emplace(target_dirs, display_platform, target_config);
    controller.emplace(controller_dirs, std::make_shared<SessionPlatform>(launch), core::daemon::DaemonConfig{});
    ASSERT_TRUE(target->daemon() && controller->daemon());
    auto deadline = Clock::now() + 20s;
    while (server.online().size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(server.online().size(), 2u);
  }

  // The host with its standard error on the same pipe: its "fps:" lines count pictures.
  std::unique_ptr<ViewerProcess> host() {
    return std::make_unique<ViewerProcess>(
        controller_dirs.pipe,
        std::vector<std::string>{"-c", "exec \"$0\" \"$@\" 2>&1", ORVEL_HOST, "--target", std::to_string(target_id),
                                 "--seconds", "120"},
        "/bin/sh");
  }

  ConsoleUser user;
  std::optional<ConsoleServer> console_x;
  std::shared_ptr<DisplayPlatform> display_platform;
};

bool monitors_of_width(const std::string& line, unsigned width) {
  return line.find("\"event\":\"monitors\"") != std::string::npos &&
         line.find("\"width\":" + std::to_string(width)) != std::string::npos;
}

// Lines up to the first that `match` accepts; empty when it never comes.
std::optional<std::string> line_where(ViewerProcess& host, const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds limit) {
  for (auto deadline = Clock::now() + limit;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return std::nullopt;
    auto l = host.line(left);
    if (!l) return std::nullopt;
    if (match(*l)) return l;
  }
}

bool is_fps(const std::string& l) { return l.rfind("fps: ", 0) == 0; }

TEST_F(VirtualDisplaySession, TheServiceStartsADisplayWhenTheConsolesServerDiesAndStopsItAtTheEnd) {
  start_with_real_agent();
  auto h = host();
  ASSERT_TRUE(line_where(*h, [](const auto& l) { return l.find("\"event\":\"established\"") != std::string::npos; },
                         30s))
      << "no session";
  // The console's own server first: its size, then its pictures.
  ASSERT_TRUE(line_where(*h, [](const auto& l) { return monitors_of_width(l, 1024); }, 30s));
  ASSERT_TRUE(line_where(*h, [](const auto& l) { return l.rfind("first frame: 1024x768", 0) == 0; }, 30s));
  EXPECT_FALSE(recorded_pid(target_dirs.data)) << "a display was started while the console had one";

  console_x->kill();
  ASSERT_TRUE(std::filesystem::exists(console_x->socket())) << "the dead server's socket is the console's trace";

  // The virtual display's size, then pictures from it.
  ASSERT_TRUE(line_where(*h, [](const auto& l) { return monitors_of_width(l, 1920); }, 60s))
      << "the agent did not come back on a new display";
  EXPECT_EQ(display_platform->ensured.load(), 1);
  auto pid = recorded_pid(target_dirs.data);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(alive(*pid));
  EXPECT_EQ(owner_of(*pid), *user.uid()) << "the display runs as the console's user, never as root";
  EXPECT_TRUE(service::display_answers(console_x->socket()));
  {
    // The virtual display lets in only clients with its cookie.
    auto console = service::find_console_display();
    ASSERT_TRUE(console);
    auto authority = service::console_xauthority(*console, std::nullopt);
    ASSERT_TRUE(authority);
    auto cookie = service::find_cookie(*authority, console_x->number());
    ASSERT_TRUE(cookie);
    Painter painter(":" + std::to_string(console_x->number()), *cookie);
    int frames = 0;
    for (auto deadline = Clock::now() + 20s; frames < 20 && Clock::now() < deadline;) {
      auto l = line_where(*h, is_fps, 20s);
      if (!l) break;
      frames += std::atoi(l->c_str() + 5);
    }
    EXPECT_GE(frames, 20) << "too few pictures from the virtual display";
  }

  h->command("{\"cmd\":\"close\"}");
  EXPECT_TRUE(line_where(*h, [](const auto& l) { return l.find("\"event\":\"closed\"") != std::string::npos; }, 20s));
  EXPECT_EQ(h->wait_exit(20s), 0);
  EXPECT_TRUE(both_idle());
  auto deadline = Clock::now() + 15s;
  while ((alive(*pid) || display_platform->released.load() == 0) && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(*pid)) << "the session's display outlived it";
  EXPECT_EQ(display_platform->released.load(), 1);
  EXPECT_FALSE(recorded_pid(target_dirs.data));
}


// A server that goes and comes back (a display manager's restart) leaves the session's one
// display free: when it later dies for good, the service's display still follows.
TEST_F(VirtualDisplaySession, AServerThatBlinksAndThenDiesStillGetsTheDisplay) {
  start_with_real_agent();
  auto h = host();
  ASSERT_TRUE(line_where(*h, [](const auto& l) { return l.find("\"event\":\"established\"") != std::string::npos; },
                         30s))
      << "no session";
  ASSERT_TRUE(line_where(*h, [](const auto& l) { return l.rfind("first frame: 1024x768", 0) == 0; }, 30s));

  // Gone with its socket: the agent finds no display, and the service finds no console to act for.
  console_x->vanish();
  for (auto deadline = Clock::now() + 30s; display_platform->ensured.load() == 0 && Clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(display_platform->ensured.load(), 1) << "the agent did not report the lost display";
  EXPECT_FALSE(recorded_pid(target_dirs.data));
  ASSERT_TRUE(console_x->come_back());
  {
    Painter painter(":" + std::to_string(console_x->number()), XCookie{});
    // Counts printed before the return and read only now are not pictures from it.
    const auto back = Clock::now();
    auto pictures = [back](const std::string& l) { return Clock::now() > back + 2s && is_fps(l); };
    ASSERT_TRUE(line_where(*h, pictures, 30s)) << "no pictures once the server was back";
  }
  EXPECT_FALSE(recorded_pid(target_dirs.data)) << "a display was started while the console had one";
  ASSERT_TRUE(service::display_answers(console_x->socket())) << "the console's server went away";

  // Now for good, its socket left behind as a crash leaves it.
  const int before = display_platform->ensured.load();
  console_x->kill();
  ASSERT_TRUE(line_where(*h, [](const auto& l) { return monitors_of_width(l, 1920); }, 60s))
      << "the blink used up the session's display (preparations: " << display_platform->ensured.load() << ")";
  EXPECT_GT(display_platform->ensured.load(), before);
  auto pid = recorded_pid(target_dirs.data);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(alive(*pid));

  h->command("{\"cmd\":\"close\"}");
  EXPECT_TRUE(line_where(*h, [](const auto& l) { return l.find("\"event\":\"closed\"") != std::string::npos; }, 20s));
  EXPECT_EQ(h->wait_exit(20s), 0);
  for (auto deadline = Clock::now() + 15s; alive(*pid) && Clock::now() < deadline;) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(*pid)) << "the session's display outlived it";
}

// A console server that runs without a monitor gets one for the session, added as its user: the
// agent finds it and pictures follow; the session's end takes it away again.
TEST_F(VirtualDisplaySession, AServerWithoutMonitorGetsOneAndPicturesFollow) {
  // The desktop's own client holds the server (no reset) with every CRTC off.
  Display* desk = XOpenDisplay((":" + std::to_string(console_x->number())).c_str());
  ASSERT_TRUE(desk);
  auto count = [&] {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(desk, DefaultRootWindow(desk), True, &n);
    if (m) XRRFreeMonitors(m);
    return n;
  };
  XRRScreenResources* res = XRRGetScreenResources(desk, DefaultRootWindow(desk));
  ASSERT_TRUE(res);
  for (int i = 0; i < res->ncrtc; ++i)
    XRRSetCrtcConfig(desk, res, res->crtcs[i], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
  XRRFreeScreenResources(res);
  ASSERT_EQ(count(), 0);

  start_with_real_agent();
  auto h = host();
  ASSERT_TRUE(line_where(*h, [](const auto& l) { return l.find("\"event\":\"established\"") != std::string::npos; },
                         30s))
      << "no session";
  ASSERT_TRUE(line_where(*h, [](const auto& l) { return l.rfind("first frame: 1024x768", 0) == 0; }, 60s))
      << "no picture from the monitor made for the session";
  EXPECT_EQ(display_platform->ensured.load(), 1);
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(recorded_pid(target_dirs.data)) << "no server of its own beside the console's";

  h->command("{\"cmd\":\"close\"}");
  EXPECT_TRUE(line_where(*h, [](const auto& l) { return l.find("\"event\":\"closed\"") != std::string::npos; }, 20s));
  EXPECT_EQ(h->wait_exit(20s), 0);
  auto deadline = Clock::now() + 15s;
  while ((count() != 0 || display_platform->released.load() == 0) && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(), 0) << "the session's monitor outlived it";
  EXPECT_EQ(display_platform->released.load(), 1);
  XCloseDisplay(desk);
}

}  // namespace
}  // namespace orvel::e2e
