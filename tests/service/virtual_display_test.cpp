// The virtual display on this platform: an Xvfb taking over a console whose server has gone,
// started as the console's user, stopped once at the end; and a monitor for a server without one.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "files/test_user.hpp"
#include "orvel-core/log.hpp"
#include "orvel-service/virtual_display.hpp"
#include "service/desk_user.hpp"
#include "service/display_squatter.hpp"
#include "tests/common/log_lines.hpp"
#include "service/harness.hpp"
#include "service/x_console.hpp"  // last: Xlib's macros

#include <X11/extensions/Xrandr.h>

namespace orvel::service {
namespace {

using test::Clock;
using namespace std::chrono_literals;

using Lines = test::LogLines;

// A system user made for the test and removed after it.
class TestUser {
 public:
  TestUser() {
    name_ = "orvel-vd-" + std::to_string(::getpid());
    auto cmd = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    if (auto* pw = ::getpwnam(name_.c_str())) uid_ = pw->pw_uid;
  }
  ~TestUser() {
    if (uid_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  std::optional<uid_t> uid() const { return uid_; }

 private:
  std::string name_;
  std::optional<uid_t> uid_;
};

// A socket file that nobody serves, as a server that died leaves it.
void make_stale_socket(const std::filesystem::path& path, uid_t owner) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The process that serves a socket, by the peer credentials of a connection to it.
std::optional<ucred> server_of(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  std::optional<ucred> found;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
    found = cred;
  ::close(fd);
  return found;
}

// Another local user who wants the console's display number. On its cue it binds the display's
// path socket and makes its lock (its own pid in, as an X server writes it) wherever it can:
// once, or over and over until it holds the socket. Whatever socket it holds it serves,
// accepting and never answering, until it is killed.
class NumberSquatter {
 public:
  enum class Cue : char { Once = 'o', Race = 'r' };
  NumberSquatter(unsigned number, uid_t uid) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    int cue[2], report[2];
    if (::pipe2(cue, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(cue[1]);
      ::close(report[0]);
      if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(1);
      char mode = 0;
      if (::read(cue[0], &mode, 1) != 1) ::_exit(0);
      char pid_text[16];
      std::snprintf(pid_text, sizeof pid_text, "%10d\n", static_cast<int>(::getpid()));
      int fd = -1;
      bool locked = false;
      for (;;) {
        if (!locked) {
          int lock_fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
          if (lock_fd >= 0) {
            locked = ::write(lock_fd, pid_text, 11) == 11;
            ::close(lock_fd);
          }
        }
        if (fd < 0) {
          fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
            ::close(fd);
            fd = -1;
          }
        }
        if (mode == static_cast<char>(Cue::Once) || fd >= 0) break;
      }
      const char took[2] = {fd >= 0 ? 's' : '-', locked ? 'l' : '-'};
      (void)!::write(report[1], took, 2);
      for (;;)
        if (fd < 0 || ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) < 0) ::pause();
    }
    ::close(cue[0]);
    ::close(report[1]);
    cue_ = cue[1];
    report_ = report[0];
  }
  ~NumberSquatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    for (int fd : {cue_, report_})
      if (fd >= 0) ::close(fd);
  }
  NumberSquatter(const NumberSquatter&) = delete;
  NumberSquatter& operator=(const NumberSquatter&) = delete;

  bool cue(Cue mode) { return pid_ > 0 && ::write(cue_, &mode, 1) == 1; }
  // What it took ("s" the socket, "l" the lock), once it has tried.
  std::optional<std::string> took(std::chrono::milliseconds limit = 20s) {
    pollfd p{report_, POLLIN, 0};
    char took[2];
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 || ::read(report_, took, 2) != 2) return std::nullopt;
    std::string text;
    if (took[0] == 's') text += 's';
    if (took[1] == 'l') text += 'l';
    return text;
  }

 private:
  pid_t pid_ = -1;
  int cue_ = -1, report_ = -1;
};

uid_t owner_of(pid_t pid) {
  struct stat st {};
  ::stat(("/proc/" + std::to_string(pid)).c_str(), &st);
  return st.st_uid;
}

class VirtualDisplays : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the display is started as another user";
    ASSERT_TRUE(user.uid()) << "useradd failed";
    // A display number nobody uses, on the real socket folder: Xvfb always serves there. Suites
    // run side by side, so the number is claimed by a file made exclusively, from a start of this
    // process's own; a claim whose process is gone is taken over.
    const unsigned start = static_cast<unsigned>(::getpid()) % 100;
    for (unsigned i = 0; i < 100 && claim_fd < 0; ++i) {
      number = 150 + (start + i) % 100;
      if (std::filesystem::exists(socket_path()) || std::filesystem::exists(lock_path())) continue;
      claim_fd = ::open(claim_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (claim_fd < 0) {
        std::ifstream in(claim_path());
        pid_t holder = 0;
        if (in >> holder && holder > 0 && !alive(holder)) {
          std::filesystem::remove(claim_path());
          claim_fd = ::open(claim_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
      }
    }
    ASSERT_GE(claim_fd, 0) << "no free display number";
    const auto me = std::to_string(::getpid());
    ASSERT_EQ(::write(claim_fd, me.data(), me.size()), static_cast<ssize_t>(me.size()));
    ::setenv("ORVEL_CONSOLE_DISPLAY", (":" + std::to_string(number)).c_str(), 1);
    config.data_dir = dirs.data;
    std::filesystem::create_directories(dirs.data);
    config.answer_limit = 10s;
    // Xvfb runs as the user and must reach its authority file.
    std::filesystem::permissions(dirs.root, std::filesystem::perms(0755));
    config.authority_dir = dirs.root / "auth";
    core::log::set_sink(lines);
  }
  // The user's own server, seen by the service, then gone as a crash leaves it.
  void served_then_crashed(uid_t uid) {
    seat.emplace("/tmp/.X11-unix", number);
    seat->sign_in(uid);
    auto seen = find_console_display("/tmp/.X11-unix");
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->uid, uid);
    seat->crash();
  }
  void TearDown() override {
    core::log::set_sink(nullptr);
    ::unsetenv("ORVEL_CONSOLE_DISPLAY");
    std::error_code ec;
    if (claim_fd < 0) return;
    std::filesystem::remove(socket_path(), ec);
    std::filesystem::remove(lock_path(), ec);
    std::filesystem::remove(claim_path(), ec);
    ::close(claim_fd);
  }
  std::filesystem::path socket_path() const { return "/tmp/.X11-unix/X" + std::to_string(number); }
  std::filesystem::path lock_path() const { return "/tmp/.X" + std::to_string(number) + "-lock"; }
  std::filesystem::path claim_path() const { return "/tmp/.orvel-test-display-" + std::to_string(number); }

  TestUser user;
  test::TempDirs dirs;
  std::optional<test::ConsoleSocket> seat;
  unsigned number = 0;
  int claim_fd = -1;
  VirtualDisplayConfig config;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
};

TEST_F(VirtualDisplays, AStaleConsoleGetsAnXvfbOfItsUserUntilReleasedOnce) {
  served_then_crashed(*user.uid());
  std::ofstream(lock_path()) << "      99999\n";
  VirtualDisplay display(config);
  ASSERT_TRUE(display.ensure());
  auto pid = display.running_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(owner_of(*pid), *user.uid()) << "never as root";
  EXPECT_TRUE(display_answers(socket_path()));
  auto probe = "DISPLAY=:" + std::to_string(number) + " xdpyinfo >/dev/null 2>&1";
  auto without_cookie = "XAUTHORITY=/nonexistent " + probe;
  EXPECT_NE(std::system(without_cookie.c_str()), 0) << "a client without the cookie is refused";
  auto authority = display.authority();
  ASSERT_TRUE(authority);
  struct stat st {};
  ASSERT_EQ(::lstat(authority->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, *user.uid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto with_cookie = "XAUTHORITY=" + authority->string() + " " + probe;
  EXPECT_EQ(std::system(with_cookie.c_str()), 0) << "a client with the cookie is served";
  auto console = find_console_display("/tmp/.X11-unix");
  ASSERT_TRUE(console);
  EXPECT_EQ(console_xauthority(*console, std::nullopt), *authority) << "the agent and the dialog get its file";
  EXPECT_EQ(test::read_text(dirs.data / kVirtualDisplayPidFile), std::to_string(*pid) + "\n");
  EXPECT_EQ(lines->take(), std::vector<std::string>{"virtual display enabled for this session"});

  // Its own server answers now: a second request starts nothing.
  EXPECT_FALSE(display.ensure());
  EXPECT_TRUE(lines->take().empty());

  display.release();
  display.release();
  EXPECT_FALSE(alive(*pid));
  EXPECT_EQ(lines->take(), std::vector<std::string>{"virtual display disabled"});
  EXPECT_FALSE(std::filesystem::exists(dirs.data / kVirtualDisplayPidFile));
  EXPECT_FALSE(std::filesystem::exists(*authority));
}

// Another user who holds the display's abstract name and port cannot keep the server from
// starting: it listens in a network of its own, and its path socket is the one that serves.
TEST_F(VirtualDisplays, ASquattedAbstractNameDoesNotKeepTheServerFromStarting) {
  served_then_crashed(*user.uid());
  test::DisplaySquatter squatter(number, 65534);
  ASSERT_TRUE(squatter.ok());
  ASSERT_TRUE(squatter.listen());
  VirtualDisplay display(config);
  ASSERT_TRUE(display.ensure());
  EXPECT_TRUE(display_answers(socket_path()));
  auto authority = display.authority();
  ASSERT_TRUE(authority);
  auto probe = "XAUTHORITY=" + authority->string() + " DISPLAY=:" + std::to_string(number) + " unshare -n xdpyinfo >/dev/null 2>&1";
  EXPECT_EQ(std::system(probe.c_str()), 0) << "a client in a network of its own reaches it by its path socket";
  display.release();
  EXPECT_EQ(squatter.connections(), 0);
}

// Another user who races for the display number as the console's server dies never gets a
// display reported that the service did not start: the number stays the console user's until its
// server is there, and only that server counts.
TEST_F(VirtualDisplays, AnotherUserRacingForTheNumberIsNeverTakenForTheDisplay) {
  DeskUser other;
  ASSERT_TRUE(other.ok());
  enum class When { NoOne, BeforeTheStart, InTheGap };
  struct Case {
    const char* name;
    When when;
  };
  for (auto c : {Case{"no other user", When::NoOne}, Case{"racing from before the start", When::BeforeTheStart},
                 Case{"taking it just before the server starts", When::InTheGap}}) {
    SCOPED_TRACE(c.name);
    served_then_crashed(*user.uid());
    std::ofstream(lock_path()) << "      99999\n";
    ASSERT_EQ(::chown(lock_path().c_str(), *user.uid(), static_cast<gid_t>(-1)), 0);
    NumberSquatter squatter(number, other.uid());
    std::optional<std::string> took;
    auto cfg = config;
    if (c.when == When::BeforeTheStart) {
      ASSERT_TRUE(squatter.cue(NumberSquatter::Cue::Race));
    }
    if (c.when == When::InTheGap)
      cfg.before_start = [&] {
        if (squatter.cue(NumberSquatter::Cue::Once)) took = squatter.took();
      };
    VirtualDisplay display(cfg);
    const bool made = display.ensure();
    auto logged = lines->take();
    const bool enabled = std::count(logged.begin(), logged.end(), "virtual display enabled for this session") > 0;
    EXPECT_EQ(made, enabled) << ::testing::PrintToString(logged);
    if (c.when == When::InTheGap) {
      EXPECT_EQ(took, "") << "the other user took the display's files";
    }
    if (c.when != When::BeforeTheStart) {
      EXPECT_TRUE(made) << ::testing::PrintToString(logged);
    }
    if (made) {
      auto pid = display.running_pid();
      ASSERT_TRUE(pid);
      auto server = server_of(socket_path());
      ASSERT_TRUE(server) << "nobody serves the display";
      EXPECT_EQ(server->pid, *pid) << "the display reported is another process's";
      EXPECT_EQ(server->uid, *user.uid());
    } else {
      EXPECT_FALSE(display.running_pid());
    }
    display.release();
    lines->take();
    seat.reset();
    std::error_code ec;
    std::filesystem::remove(socket_path(), ec);
    std::filesystem::remove(lock_path(), ec);
  }
}

// The service blocks SIGINT and SIGTERM in its threads and may hold descriptors without
// close-on-exec: the server has none of it, and stops on SIGTERM.
TEST_F(VirtualDisplays, TheServerStartsWithNothingOfTheService) {
  served_then_crashed(*user.uid());
  const auto marker = dirs.root / "leaked-descriptor";
  int leaked = ::open(marker.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(leaked, 3);
  std::optional<pid_t> pid;
  std::optional<VirtualDisplay> display;
  std::thread([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    display.emplace(config);
    if (display->ensure()) pid = display->running_pid();
  }).join();
  ::close(leaked);
  ASSERT_TRUE(pid);
  std::string status = test::read_text("/proc/" + std::to_string(*pid) + "/status");
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  for (auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(fd.path(), ec), marker) << "descriptor " << fd.path().filename();
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  ASSERT_GE(pidfd, 0);
  // Through the descriptor: should the server have ended already, its pid may name another process.
  (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 1) << "SIGTERM did not stop the server within 1 s";
  ::close(pidfd);
  display->release();
}

TEST_F(VirtualDisplays, NothingIsStartedWhereItMustNotBe) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string program;
    std::string warning;  // empty: silent
  };
  const auto nobody = "the virtual display could not be enabled: no interactive session";
  std::vector<Case> cases{
      {"no Xvfb on PATH", [&] { served_then_crashed(*user.uid()); }, "Xvfb-not-installed",
       "no display to capture and the virtual display driver is not installed with Vantorelle"},
      {"root's server gone", [&] { served_then_crashed(0); }, "Xvfb",
       "the virtual display could not be enabled: the console display belongs to root"},
      {"a socket planted by another user after the user's server ended",
       [&] {
         served_then_crashed(*user.uid());
         seat.reset();
         make_stale_socket(socket_path(), 65534);
       },
       "Xvfb", nobody},
      {"no console socket at all", [] {}, "Xvfb", nobody},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove(socket_path(), ec);
    c.prepare();
    auto cfg = config;
    cfg.program = c.program;
    VirtualDisplay display(cfg);
    EXPECT_FALSE(display.ensure());
    EXPECT_FALSE(display.running_pid());
    EXPECT_EQ(lines->take(), std::vector<std::string>{c.warning});
    display.release();
    EXPECT_TRUE(lines->take().empty());
  }
}

TEST_F(VirtualDisplays, AWorkingServerIsLeftAlone) {
  // The user's own server, started the way the display itself is.
  served_then_crashed(*user.uid());
  VirtualDisplay theirs(config);
  ASSERT_TRUE(theirs.ensure());
  lines->take();
  auto cfg = config;
  cfg.data_dir = dirs.root;
  VirtualDisplay mine(cfg);
  EXPECT_FALSE(mine.ensure());
  EXPECT_TRUE(lines->take().empty());
  mine.release();
  EXPECT_TRUE(display_answers(socket_path()));
  theirs.release();
}

TEST_F(VirtualDisplays, RemovalStopsARecordedXvfbAndNothingElse) {
  served_then_crashed(*user.uid());
  auto display = std::make_unique<VirtualDisplay>(config);
  ASSERT_TRUE(display->ensure());
  auto pid = *display->running_pid();
  display.reset();  // a service that ended without releasing it
  ASSERT_TRUE(alive(pid));
  remove_virtual_display(dirs.data);
  EXPECT_TRUE([&] {  // it is this test's child: reaped here once it has ended
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(20ms))
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    return false;
  }());
  EXPECT_FALSE(std::filesystem::exists(dirs.data / kVirtualDisplayPidFile));
  // A record naming another program stops nothing.
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  std::ofstream(dirs.data / kVirtualDisplayPidFile) << sleeper << '\n';
  remove_virtual_display(dirs.data);
  EXPECT_TRUE(alive(sleeper));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  remove_virtual_display(dirs.data);  // nothing recorded: nothing to do
}

}  // namespace
}  // namespace orvel::service

namespace orvel::service {
namespace {

std::vector<std::string> monitor_names(Display* dpy) {
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char* name = XGetAtomName(dpy, monitors[i].name);
    names.emplace_back(name ? name : "");
    if (name) XFree(name);
  }
  if (monitors) XRRFreeMonitors(monitors);
  return names;
}

// Every CRTC off: RandR reports no monitor, as on a server without one.
void unplug_everything(Display* dpy) {
  XRRScreenResources* res = XRRGetScreenResources(dpy, DefaultRootWindow(dpy));
  ASSERT_TRUE(res);
  for (int i = 0; i < res->ncrtc; ++i)
    XRRSetCrtcConfig(dpy, res, res->crtcs[i], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
  XRRFreeScreenResources(res);
  XSync(dpy, False);
}

class VirtualDisplaysWithoutMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the monitor is added as another user";
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    ::setenv("ORVEL_CONSOLE_DISPLAY", server.display().c_str(), 1);
    dpy = XOpenDisplay(server.display().c_str());
    ASSERT_TRUE(dpy);
    unplug_everything(dpy);
    ASSERT_TRUE(monitor_names(dpy).empty());
    config.authority_dir = dirs.root / "auth";
    config.home_override = dirs.root;  // no cookie: the server lets local clients in
    core::log::set_sink(lines);
  }
  void TearDown() override {
    core::log::set_sink(nullptr);
    ::unsetenv("ORVEL_CONSOLE_DISPLAY");
    if (dpy) XCloseDisplay(dpy);
  }
  Xvfb server;
  Display* dpy = nullptr;
  test::TempDirs dirs;
  VirtualDisplayConfig config;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
};

TEST_F(VirtualDisplaysWithoutMonitor, AServerWithoutMonitorGetsOneOfItsUserUntilReleasedOnce) {
  config.program = "Xvfb-not-installed";  // a running server needs none
  VirtualDisplay display(config);
  ASSERT_TRUE(display.ensure()) << ::testing::PrintToString(lines->take());
  EXPECT_EQ(lines->take(), std::vector<std::string>{"virtual display enabled for this session"});
  EXPECT_EQ(monitor_names(dpy), std::vector<std::string>{std::string(kVirtualMonitorName)});
  // Over the whole screen, and added by the user who serves it: its holder runs with that uid.
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(monitors[0].width, DisplayWidth(dpy, DefaultScreen(dpy)));
  EXPECT_EQ(monitors[0].height, DisplayHeight(dpy, DefaultScreen(dpy)));
  XRRFreeMonitors(monitors);
  EXPECT_EQ(display.running_pid(), std::nullopt) << "no server of its own";

  EXPECT_FALSE(display.ensure()) << "one display per service";
  display.release();
  EXPECT_TRUE(monitor_names(dpy).empty());
  EXPECT_EQ(lines->take(), std::vector<std::string>{"virtual display disabled"});
  display.release();
  EXPECT_TRUE(lines->take().empty());
  // A later session that again finds none gets it again.
  ASSERT_TRUE(display.ensure());
  EXPECT_EQ(monitor_names(dpy).size(), 1u);
  display.release();
  EXPECT_TRUE(monitor_names(dpy).empty());
}

TEST_F(VirtualDisplaysWithoutMonitor, TheMonitorIsAddedByTheConsoleUserAndGoesWithTheService) {
  std::optional<VirtualDisplay> display(std::in_place, config);
  ASSERT_TRUE(display->ensure());
  // The holder: this process's child with the hidden option.
  std::optional<pid_t> holder;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = 0;
    if (std::sscanf(entry.path().filename().c_str(), "%d", &pid) != 1) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    std::ifstream stat(entry.path() / "stat");
    std::string stat_line((std::istreambuf_iterator<char>(stat)), {});
    pid_t parent = 0;
    auto close_paren = stat_line.rfind(')');
    if (close_paren == std::string::npos || std::sscanf(stat_line.c_str() + close_paren + 1, " %*c %d", &parent) != 1)
      continue;
    if (parent == ::getpid() && text.find(std::string(kVirtualMonitorOption)) != std::string::npos) holder = pid;
  }
  ASSERT_TRUE(holder);
  EXPECT_EQ(owner_of(*holder), server.uid());
  display.reset();  // a service that ends without a release
  EXPECT_TRUE(monitor_names(dpy).empty());
}

}  // namespace
}  // namespace orvel::service
