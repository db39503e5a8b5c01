// Starting the agent: a real process of the stand-in agent, a real Unix socket as the console
// display, authority files written as the X server's tools write them.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/test_user.hpp"
#include "orvel-service/agent_launch.hpp"
#include "orvel-service/child_process.hpp"
#include "orvel-service/platform_linux.hpp"
#include "service/clean_child.hpp"
#include "service/harness.hpp"

namespace orvel::service {
namespace {

using test::Clock;
using test::TempDirs;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Record {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::vector<int> fds;
};

std::optional<Record> wait_record(const fs::path& path, Clock::duration limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (!fs::exists(path)) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  Record r;
  std::istringstream in(test::read_text(path));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("arg ")) r.args.push_back(line.substr(4));
    if (line.starts_with("env ")) {
      auto eq = line.find('=');
      r.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
    }
    if (line.starts_with("fd ")) r.fds.push_back(std::stoi(line.substr(3)));
  }
  return r;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool wait_gone(pid_t pid, Clock::duration limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!gone(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void put_field(std::string& out, std::string_view field) {
  out.push_back(static_cast<char>(field.size() >> 8));
  out.push_back(static_cast<char>(field.size() & 0xff));
  out.append(field);
}

void write_xauthority(const fs::path& path, std::string_view number) {
  std::string out("\x01\x00", 2);
  put_field(out, "host");
  put_field(out, number);
  put_field(out, "MIT-MAGIC-COOKIE-1");
  put_field(out, std::string(16, '\x5a'));
  std::ofstream(path, std::ios::binary) << out;
}

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    sockets = dirs.root / "x11";
    home = dirs.root / "home";
    fs::create_directories(sockets);
    fs::create_directories(home);
    // An agent folder with blanks in its name: the path must reach the agent as one argument.
    fs::create_directories(dirs.root / "Program Files");
    agent = dirs.root / "Program Files" / "orvel-agent";
    fs::create_symlink(ORVEL_FAKE_AGENT_PATH, agent);
    record = dirs.root / "record";
    ::setenv("ORVEL_FAKE_AGENT_RECORD", record.c_str(), 1);
    ::setenv("ORVEL_CONSOLE_DISPLAY", ":37", 1);
    ::setenv("XAUTHORITY", "/the/service/own", 1);
    ::setenv("ORVEL_SERVICE_SECRET", "hunter2", 1);
    config.agent_program = agent;
    config.pass_env.push_back("ORVEL_FAKE_AGENT_RECORD");
    config.x11_socket_dir = sockets;
    config.home_override = home;
    config.authority_dir = dirs.root / "auth";
  }
  void TearDown() override {
    if (listener >= 0) ::close(listener);
    ::unsetenv("ORVEL_CONSOLE_DISPLAY");
    ::unsetenv("XAUTHORITY");
    ::unsetenv("ORVEL_SERVICE_SECRET");
  }
  // A listening socket where the X server of display :N would have it.
  void open_display(unsigned n) {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto path = (sockets / fmt::format("X{}", n)).string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 128), 0);
  }

  TempDirs dirs;
  fs::path sockets, home, agent, record;
  LaunchConfig config;
  int listener = -1;
};

TEST_F(Launch, StartsTheAgentWithThePipeNameTheDisplayAndNoInheritedDescriptors) {
  open_display(37);
  // A descriptor the service forgot to mark close-on-exec.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto agent_process = launch_agent_process("Vantorelle.agent 1a2b", config);
  ::close(leaked);
  ASSERT_TRUE(agent_process) << agent_process.error().message;
  auto r = wait_record(record);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->args, (std::vector<std::string>{agent.string(), "--pipe", "Vantorelle.agent 1a2b"}));
  EXPECT_EQ(r->env["DISPLAY"], ":37");
  EXPECT_EQ(r->env["XAUTHORITY"], (config.authority_dir / "X37").string())
      << "no cookie for the display: the virtual display's file, not the service's own";
  EXPECT_EQ(r->fds, (std::vector<int>{0, 1, 2}));

  pid_t pid = (*agent_process)->pid();
  EXPECT_FALSE(gone(pid));
  (*agent_process)->terminate();
  EXPECT_TRUE(gone(pid)) << "terminated and reaped";
  (*agent_process)->terminate();  // again: nothing happens
}

TEST_F(Launch, AuthorityFileOnlyWhenItHoldsACookieForTheDisplay) {
  open_display(37);
  struct Case {
    const char* what;
    std::optional<std::string_view> number;  // none: no file at all
    bool expected;
  };
  for (const Case& c : {Case{"no file", std::nullopt, false}, Case{"another display", "5", false},
                        Case{"this display", "37", true}, Case{"every display", "", true}}) {
    SCOPED_TRACE(c.what);
    fs::remove(home / ".Xauthority");
    fs::remove(record);
    if (c.number) write_xauthority(home / ".Xauthority", *c.number);
    auto agent_process = launch_agent_process("p", config);
    ASSERT_TRUE(agent_process) << agent_process.error().message;
    auto r = wait_record(record);
    ASSERT_TRUE(r);
    // The agent is the user's own program: it reads the user's file itself, and no copy of the
    // cookie is made anywhere.
    EXPECT_EQ(r->env["XAUTHORITY"], (c.expected ? home / ".Xauthority" : config.authority_dir / "X37").string());
    EXPECT_FALSE(fs::exists(config.authority_dir / "agent-X37"));
    (*agent_process)->terminate();
  }
  // A damaged file (an entry cut short) holds no cookie.
  std::ofstream(home / ".Xauthority", std::ios::binary) << std::string("\x01\x00\x00\x04ho", 6);
  EXPECT_FALSE(has_cookie_for(home / ".Xauthority", 37));
}

// The console user's file is read as root: none of these may hand over another file, or hold the
// reader. Each is given a few seconds; a reader that hangs fails the case instead of the suite.
TEST_F(Launch, AnAuthorityFileThatIsNotTheUsersOwnIsNotRead) {
  open_display(37);
  const auto other = dirs.root / "other-cookie";
  write_xauthority(other, "37");
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  const auto xauth = home / ".Xauthority";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  for (const Case& c : {
           Case{"a link to another user's file", [&] { fs::create_symlink(other, xauth); }},
           Case{"a link to an endless device", [&] { fs::create_symlink("/dev/zero", xauth); }},
           Case{"a FIFO", [&] { ASSERT_EQ(::mkfifo(xauth.c_str(), 0600), 0); }},
           Case{"another user's regular file", [&] {
                  fs::copy_file(other, xauth);
                  ASSERT_EQ(::chown(xauth.c_str(), 65534, 65534), 0);
                }},
           Case{"a file beyond the size bound", [&] {
                  write_xauthority(xauth, "37");
                  std::ofstream(xauth, std::ios::app) << std::string(kMaxAuthoritySize, 'x');
                }},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove(xauth);
    fs::remove(record);
    c.make();
    auto looked = std::async(std::launch::async, [&] {
      auto console = find_console_display(sockets);
      return console ? console_xauthority(*console, home) : std::nullopt;
    });
    ASSERT_EQ(looked.wait_for(5s), std::future_status::ready) << "the reader is held";
    EXPECT_FALSE(looked.get());
    auto agent_process = launch_agent_process("p", config);
    ASSERT_TRUE(agent_process) << agent_process.error().message;
    auto r = wait_record(record);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->env["XAUTHORITY"], (config.authority_dir / "X37").string());
    (*agent_process)->terminate();
  }
  fs::remove(xauth);
}

TEST_F(Launch, NoConsoleDisplayIsNoInteractiveSession) {
  open_display(37);
  for (const char* display : {":38", ":", "37", ":x", ":37x"}) {
    SCOPED_TRACE(display);
    ::setenv("ORVEL_CONSOLE_DISPLAY", display, 1);
    auto agent_process = launch_agent_process("p", config);
    ASSERT_FALSE(agent_process);
    EXPECT_EQ(agent_process.error().message, kNoInteractiveSession);
  }
  // A plain file where the socket belongs is no display either.
  std::ofstream(sockets / "X40") << "";
  ::setenv("ORVEL_CONSOLE_DISPLAY", ":40", 1);
  EXPECT_FALSE(launch_agent_process("p", config));
  // The screen number does not matter.
  ::setenv("ORVEL_CONSOLE_DISPLAY", ":37.0", 1);
  auto console = find_console_display(sockets);
  ASSERT_TRUE(console);
  EXPECT_EQ(console->number, 37u);
  EXPECT_EQ(console->uid, ::geteuid());
  EXPECT_FALSE(fs::exists(record)) << "nothing was started";
}

TEST_F(Launch, MissingAgentProgramIsAnError) {
  open_display(37);
  config.agent_program = dirs.root / "nowhere" / "orvel-agent";
  auto agent_process = launch_agent_process("p", config);
  ASSERT_FALSE(agent_process);
  EXPECT_EQ(agent_process.error().kind, core::ipc::IoErrorKind::NotFound) << agent_process.error().message;
  // The log line must say which program was looked for.
  EXPECT_EQ(agent_process.error().message, config.agent_program->string() + ": " + std::strerror(ENOENT));
}

std::vector<unsigned> id_list(const std::string& text) {
  std::istringstream in(text);
  std::vector<unsigned> ids;
  for (unsigned id = 0; in >> id;) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string net_namespace(const std::string& pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + pid + "/ns/net", ec).string();
}

// X11 keeps no client of a display from another: the agent is the console user's own program,
// with their ids and groups, an environment of theirs with nothing of the service's, and a
// network of its own, where nobody else's abstract socket or port can stand in for the display.
TEST_F(Launch, TheAgentRunsAsTheUserWhoServesTheDisplay) {
  if (!test::is_root()) GTEST_SKIP() << "needs root";
  test::TestUser user(home);
  ASSERT_TRUE(user.ok());
  fs::permissions(dirs.root, fs::perms(0755));
  const auto records = dirs.root / "records";  // the user's, so that the agent can write there
  fs::create_directories(records);
  ASSERT_EQ(::chown(records.c_str(), user.uid(), user.gid()), 0);
  record = records / "record";
  ::setenv("ORVEL_FAKE_AGENT_RECORD", record.c_str(), 1);
  ::setenv("ORVEL_CONSOLE_DISPLAY", ":38", 1);
  test::ConsoleSocket console(sockets, 38);
  // The user's cookie in a home of theirs.
  write_xauthority(home / ".Xauthority", "38");
  ASSERT_EQ(::chown((home / ".Xauthority").c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(::chmod((home / ".Xauthority").c_str(), 0600), 0);
  ASSERT_EQ(::chown(home.c_str(), user.uid(), user.gid()), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  const auto runtime = fs::path(fmt::format("/run/user/{}", user.uid()));
  fs::create_directories(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), user.uid(), user.gid()), 0);
  struct RuntimeGone {
    fs::path path;
    ~RuntimeGone() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } runtime_gone{runtime};

  struct Case {
    const char* what;
    uid_t uid;
    fs::path xauthority;
    std::optional<std::string> runtime;
  };
  const std::set<std::string> allowed{"PATH",       "HOME",       "USER",           "LOGNAME",
                                      "SHELL",      "DISPLAY",    "XAUTHORITY",     "ORVEL_DISPLAY_UID",
                                      "XDG_RUNTIME_DIR", "ORVEL_PIPE_DIR", "PULSE_SERVER", "ORVEL_FAKE_AGENT_RECORD"};
  for (const Case& c : {Case{"the sign-in screen, served by root", 0, config.authority_dir / "X38", std::nullopt},
                        Case{"a display served by a user", user.uid(), home / ".Xauthority", runtime.string()}}) {
    SCOPED_TRACE(c.what);
    if (c.uid != 0) console.sign_in(c.uid);
    fs::remove(record);
    auto agent_process = launch_agent_process("p", config);
    ASSERT_TRUE(agent_process) << agent_process.error().message;
    auto r = wait_record(record);
    ASSERT_TRUE(r);
    const auto pid = std::to_string((*agent_process)->pid());
    const auto uid = std::to_string(c.uid);
    EXPECT_EQ(test::status_field((*agent_process)->pid(), "Uid"), fmt::format("{0}\t{0}\t{0}\t{0}", c.uid));
    if (c.uid != 0) {
      auto ids = account_ids(c.uid);
      ASSERT_TRUE(ids);
      EXPECT_EQ(test::status_field((*agent_process)->pid(), "Gid"), fmt::format("{0}\t{0}\t{0}\t{0}", ids->gid));
      std::vector<unsigned> groups(ids->groups.begin(), ids->groups.end());
      std::sort(groups.begin(), groups.end());
      EXPECT_EQ(id_list(test::status_field((*agent_process)->pid(), "Groups")), groups);
      EXPECT_EQ(r->env["USER"], user.name());
    }
    EXPECT_NE(net_namespace(pid), net_namespace("self"));
    EXPECT_FALSE(net_namespace(pid).empty());
    EXPECT_EQ(r->env["DISPLAY"], ":38");
    EXPECT_EQ(r->env["ORVEL_DISPLAY_UID"], uid);
    EXPECT_EQ(r->env["XAUTHORITY"], c.xauthority.string());
    if (c.runtime) {
      EXPECT_EQ(r->env["XDG_RUNTIME_DIR"], *c.runtime);
    }
    for (const auto& [name, value] : r->env) EXPECT_TRUE(allowed.contains(name)) << name << " reached the agent";
    EXPECT_FALSE(r->env.contains("ORVEL_SERVICE_SECRET"));
    (*agent_process)->terminate();
  }

  // The user's file is looked at with the user's ids: one that only root could reach is not theirs.
  ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
  fs::remove(record);
  auto agent_process = launch_agent_process("p", config);
  ASSERT_TRUE(agent_process) << agent_process.error().message;
  auto r = wait_record(record);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->env["XAUTHORITY"], (config.authority_dir / "X38").string());
  (*agent_process)->terminate();
}

// Before the agent runs, the pipe is handed to the user it runs as; a refusal stops the launch.
TEST_F(Launch, ThePipeIsGrantedToTheAgentsUserFirst) {
  open_display(37);
  std::optional<std::uint32_t> granted;
  auto agent_process = launch_agent_process("p", config, [&](std::uint32_t uid) -> std::expected<void, core::ipc::IoError> {
    granted = uid;
    EXPECT_FALSE(fs::exists(record)) << "the agent started before its pipe was granted";
    return {};
  });
  ASSERT_TRUE(agent_process) << agent_process.error().message;
  EXPECT_EQ(granted, ::geteuid());
  ASSERT_TRUE(wait_record(record));
  (*agent_process)->terminate();
  fs::remove(record);
  auto refused = launch_agent_process("p", config, [](std::uint32_t) -> std::expected<void, core::ipc::IoError> {
    return std::unexpected(core::ipc::IoError::os(EPERM));
  });
  EXPECT_FALSE(refused);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(record)) << "nothing was started";
}

TEST_F(Launch, AnAgentThatExitedOrWasDroppedLeavesNoZombie) {
  open_display(37);
  auto first = launch_agent_process("p", config);
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_record(record));
  pid_t pid = (*first)->pid();
  ::kill(pid, SIGKILL);
  // Dropped after its exit: collected at once. Dropped while running: it keeps running, and
  // its exit is collected later.
  std::this_thread::sleep_for(50ms);
  first->reset();
  EXPECT_TRUE(wait_gone(pid));

  fs::remove(record);
  auto second = launch_agent_process("p", config);
  ASSERT_TRUE(second);
  ASSERT_TRUE(wait_record(record));
  pid = (*second)->pid();
  second->reset();
  EXPECT_FALSE(gone(pid)) << "dropping does not end the agent";
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(wait_gone(pid)) << "a zombie still answers kill(pid, 0)";
}

TEST_F(Launch, ThroughThePlatform) {
  open_display(37);
  LinuxPlatform platform(core::os::Registry(dirs.reg), PlatformConfig{config, {}, {}});
  auto agent_process = platform.launch_agent("Vantorelle.agent.9");
  ASSERT_TRUE(agent_process) << agent_process.error().message;
  auto r = wait_record(record);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->args.at(2), "Vantorelle.agent.9");
  (*agent_process)->terminate();
  ::setenv("ORVEL_CONSOLE_DISPLAY", ":39", 1);
  auto none = platform.launch_agent("x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoInteractiveSession);
}

}  // namespace
}  // namespace orvel::service
