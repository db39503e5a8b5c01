// Control-pipe clients under a flood: one unprivileged user opening thousands of connections
// gets its share and no more, while root is still answered and the descriptors stay bounded.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/fixture.hpp"
#include "service/harness.hpp"

namespace orvel::core::daemon {
namespace {

using test::ControlClient;

constexpr uid_t kNobody = 65534;
constexpr int kFlood = 2000;
// The login range the tests give the daemon; a user in it counts as interactive.
constexpr uid_t kFirstLogin = 20000;
constexpr uid_t kLastLogin = 20999;

DaemonConfig login_range_config(const TempDirs& dirs) {
  DaemonConfig config;
  config.login_defs = dirs.root / "login.defs";
  std::ofstream(config.login_defs) << "# test accounts\nUID_MIN\t" << kFirstLogin << "\nUID_MAX " << kLastLogin
                                   << "\nSYS_UID_MIN 100\n";
  return config;
}

// A daemon with the tests' login range whose pipe folder every local user can reach, as the
// control pipe is open to all of them.
struct OpenDaemon {
  TempDirs dirs;
  bool reachable = ::chmod(dirs.root.c_str(), 0711) == 0 && ::chmod(dirs.pipe.c_str(), 0711) == 0;
  RunningDaemon running{dirs, std::make_shared<TestPlatform>("box"), login_range_config(dirs)};
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// What the flooding process saw of its connections, a while after opening them.
struct FloodReport {
  int opened = 0;
  int served = 0;  // received the first status
  int closed = 0;  // ended by the service at once
};

// A child process running as `uid` that opens `count` connections, reports, and holds them until
// `release` is readable. Only system calls after the fork: the test process has threads.
class Flooder {
 public:
  Flooder(const std::string& path, uid_t uid, int count) {
    if (::pipe2(report_, O_CLOEXEC) != 0 || ::pipe2(release_, O_CLOEXEC) != 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(report_[1]);
      ::close(release_[0]);
      return;
    }
    // Nothing of the test's own (the daemon's sockets among them) stays open in the child.
    for (int fd = 3; fd < 4096; ++fd)
      if (fd != report_[1] && fd != release_[0]) ::close(fd);
    rlimit limit{static_cast<rlim_t>(count + 64), static_cast<rlim_t>(count + 64)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    static int fds[kFlood];
    FloodReport report;
    timeval wait{20, 0};
    for (int i = 0; i < count && i < kFlood; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      fds[report.opened++] = fd;
    }
    // Until the service has settled every connection: served, or closed at once.
    for (auto until = ::time(nullptr) + 30; ::time(nullptr) < until; ::usleep(200'000)) {
      report.served = report.closed = 0;
      for (int i = 0; i < report.opened; ++i) {
        char byte;
        auto n = ::recv(fds[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        if (n > 0) ++report.served;
        else if (n == 0) ++report.closed;
      }
      if (report.served + report.closed == report.opened) break;
    }
    (void)!::write(report_[1], &report, sizeof report);
    char go;
    (void)!::read(release_[0], &go, 1);
    ::_exit(0);
  }
  ~Flooder() { stop(); }

  std::optional<FloodReport> report(std::chrono::milliseconds limit) {
    pollfd p{report_[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    FloodReport r;
    if (::read(report_[0], &r, sizeof r) != sizeof r) return std::nullopt;
    return r;
  }
  // Ends the child, which closes every connection it holds.
  void stop() {
    if (pid_ <= 0) return;
    ::close(release_[1]);
    ::close(report_[0]);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) ::kill(pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int report_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

bool root_is_answered(const TempDirs& dirs) {
  ControlClient client;
  if (!client.connect(dirs.control_path(), 5s)) return false;
  if (!client.status_until([](const nlohmann::json&) { return true; }, 5s)) return false;
  if (!client.send(R"({"id":7,"cmd":"get_status"})" "\n")) return false;
  auto answer = client.next(5s);
  return answer && (*answer)["type"] == "response" && (*answer)["id"] == 7 && (*answer)["ok"] == true;
}

TEST(ControlClients, OneUsersFloodLeavesRoomForEveryoneElse) {
  OpenDaemon open;
  auto& dirs = open.dirs;
  auto& running = open.running;
  ASSERT_TRUE(running.daemon());
  ASSERT_TRUE(root_is_answered(dirs));
  const auto baseline = open_descriptors();

  Flooder flood(dirs.control_path().string(), kFirstLogin, kFlood);
  auto report = flood.report(60s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->opened, kFlood);
  EXPECT_GE(report->served, 1);
  EXPECT_LE(report->served, 16);
  EXPECT_EQ(report->closed, report->opened - report->served);
  EXPECT_LE(open_descriptors(), baseline + 16 + 8);
  EXPECT_TRUE(root_is_answered(dirs));  // while the flood holds its connections

  flood.stop();
  auto deadline = test::Clock::now() + 10s;
  while (open_descriptors() > baseline + 2 && test::Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_LE(open_descriptors(), baseline + 2);
  // Its slots are given back: the same user is served in full again.
  Flooder again(dirs.control_path().string(), kFirstLogin, 16);
  auto second = again.report(30s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->served, 16);
  EXPECT_TRUE(root_is_answered(dirs));
}

TEST(ControlClients, OnlyRootAndInteractiveUsersAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  OpenDaemon open;
  auto& dirs = open.dirs;
  auto& running = open.running;
  ASSERT_TRUE(running.daemon());
  struct Case {
    uid_t uid;
    bool served;
  };
  const Case cases[] = {
      {kNobody, false}, {1, false}, {kFirstLogin - 1, false}, {kFirstLogin, true},
      {kLastLogin, true}, {kLastLogin + 1, false}, {0, true},
  };
  for (const auto& c : cases) {
    Flooder client(dirs.control_path().string(), c.uid, 1);
    auto report = client.report(30s);
    ASSERT_TRUE(report) << c.uid;
    EXPECT_EQ(report->opened, 1) << c.uid;
    EXPECT_EQ(report->served, c.served ? 1 : 0) << c.uid;
    EXPECT_EQ(report->closed, c.served ? 0 : 1) << c.uid;
  }
}

// Sixteen users holding their full shares would take every slot; the last ones are root's.
TEST(ControlClients, UsersHoldingEveryShareLeaveRootAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  OpenDaemon open;
  auto& dirs = open.dirs;
  auto& running = open.running;
  ASSERT_TRUE(running.daemon());
  std::vector<std::unique_ptr<Flooder>> users;
  for (uid_t uid = kFirstLogin; uid < kFirstLogin + 16; ++uid)
    users.push_back(std::make_unique<Flooder>(dirs.control_path().string(), uid, 16));
  int served = 0;
  for (auto& user : users) {
    auto report = user->report(60s);
    ASSERT_TRUE(report);
    served += report->served;
  }
  EXPECT_EQ(served, 240);
  EXPECT_TRUE(root_is_answered(dirs));
}

TEST(ControlClients, LoginRangeFromLoginDefs) {
  TempDirs dirs;
  const auto path = dirs.root / "login.defs";
  struct Case {
    std::string text;
    LoginRange range;
  };
  const Case cases[] = {
      {"UID_MIN 5000\nUID_MAX 6000\n", {5000, 6000}},
      {"#UID_MIN 1\n  UID_MIN\t\t 2000 \r\nGID_MIN 10\n", {2000, 60000}},
      {"UID_MAX 3000", {1000, 3000}},
      {"UID_MIN 0\n", {1000, 60000}},          // root is never a login account
      {"UID_MIN 7000\nUID_MAX 10\n", {1000, 60000}},
      {"UID_MIN 12x\nUID_MAX 99999999999\n", {1000, 60000}},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    EXPECT_EQ(read_login_range(path), c.range) << c.text;
  }
  EXPECT_EQ(read_login_range(dirs.root / "missing"), LoginRange{});
  EXPECT_FALSE(may_use_control_pipe(LoginRange{}, kNobody));
  EXPECT_TRUE(may_use_control_pipe(LoginRange{}, 0));
}

}  // namespace
}  // namespace orvel::core::daemon
