// The orvel-service program as a process: console and service mode in temporary data, pipe and
// registry directories, against the project's test server.
#include <pwd.h>
#include <functional>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "orvel-core/store/state.hpp"
#include "service/desk_user.hpp"
#include "service/harness.hpp"
#include "testserver/server.hpp"

namespace orvel::test {
namespace {

const bool kElevated = ::geteuid() == 0;

// Lines of `log` that contain `text`, in the order found: positions let a test check order.
std::size_t position_of(const std::string& log, std::string_view text) { return log.find(text); }

void expect_stopped_in_order(const std::string& log) {
  auto start = position_of(log, "INFO orvel_service: Vantorelle service 26.344.4 starting; data in ");
  auto down = position_of(log, "INFO orvel_core::daemon: shutting down");
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(down, std::string::npos) << log;
  EXPECT_LT(start, down) << log;
}

// A Point enrolled with `server` as state.json says it.
void write_enrolled_state(const TempDirs& dirs, testserver::TestServer& server) {
  auto key = common::SigningKey::generate();
  core::store::State state;
  state.server = core::store::ServerEndpoint{"127.0.0.1", server.port(), true};
  state.identity = key.seed();
  state.point_id = server.enroll("test-box", key.public_key());
  state.organization = "Stored Org";
  ASSERT_TRUE(core::store::save_state(dirs.data, state));
}

TEST(ServiceProgram, ConsoleServesStatusAndStopsOnEitherSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDirs dirs;
    ServiceProcess service;
    ASSERT_TRUE(service.start(dirs, {"--console"}));
    ControlClient client;
    ASSERT_TRUE(client.connect(dirs.control_path()));

    auto status = client.next();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["type"], "status");
    auto s = (*status)["status"];
    EXPECT_EQ(s["version"], "26.344.4");
    EXPECT_EQ(s["connection"], "not_enrolled");
    EXPECT_EQ(s["name"], "test-box");
    EXPECT_TRUE(s["point_id"].is_null());
    EXPECT_EQ(s["has_password"], false);
    EXPECT_EQ(s["caller_elevated"], kElevated);
    auto points = client.next();
    ASSERT_TRUE(points);
    EXPECT_EQ((*points)["type"], "points");
    EXPECT_TRUE((*points)["points"].empty());

    ASSERT_TRUE(client.send("{\"id\":7,\"cmd\":\"get_status\"}\n{\"id\":8,\"cmd\":\"end_incoming_session\"}\n"));
    auto answer = client.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["type"], "response");
    EXPECT_EQ((*answer)["id"], 7);
    EXPECT_EQ((*answer)["ok"], true);
    EXPECT_EQ((*answer)["data"]["kind"], "status");
    EXPECT_EQ((*answer)["data"]["status"], s);
    auto refused = client.next();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["id"], 8);
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["error"], "no_session");

    service.signal(sig);
    auto code = service.wait_exit(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << service.output();
    expect_stopped_in_order(service.output());
    EXPECT_FALSE(std::filesystem::exists(dirs.control_path()));
    EXPECT_TRUE(client.closed_within(5s));
  }
}

TEST(ServiceProgram, EnrolledPointConnectsAndReconnectsAfterServerRestart) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  TempDirs dirs;
  write_enrolled_state(dirs, server);
  ServiceProcess service;
  ASSERT_TRUE(service.start(dirs, {"--console"}));
  ControlClient client;
  ASSERT_TRUE(client.connect(dirs.control_path()));

  auto connected = client.status_until([](const nlohmann::json& s) { return s["connection"] == "connected"; });
  ASSERT_TRUE(connected) << service.output();
  EXPECT_EQ(connected->first["server_host"], "127.0.0.1");
  EXPECT_EQ(connected->first["server_port"], server.port());
  ASSERT_FALSE(connected->second.empty());

  server.stop();
  ASSERT_TRUE(client.status_until([](const nlohmann::json& s) { return s["connection"] == "connecting"; }));
  auto restarted = server.start();
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_TRUE(client.status_until([](const nlohmann::json& s) { return s["connection"] == "connected"; }, 60s))
      << service.output();

  service.signal(SIGTERM);
  auto code = service.wait_exit(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << service.output();
  expect_stopped_in_order(service.output());
}

// The supervisor's end of NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  const std::filesystem::path& path() const { return path_; }
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char text[4096];
    auto n = ::recv(fd_, text, sizeof text, 0);
    if (n < 0) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(n));
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(ServiceProgram, ServiceModeReportsReadyAndStopsOnSigterm) {
  TempDirs dirs;
  NotifySocket notify(dirs.root / "notify");
  ASSERT_TRUE(notify.ok());
  ServiceProcess service;
  ASSERT_TRUE(service.start(dirs, {}, {{"NOTIFY_SOCKET", notify.path().string()}}));
  EXPECT_EQ(notify.next(20s), "READY=1");
  ControlClient client;
  ASSERT_TRUE(client.connect(dirs.control_path()));
  auto status = client.next();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["type"], "status");

  service.signal(SIGTERM);
  EXPECT_EQ(notify.next(20s), "STOPPING=1");
  auto code = service.wait_exit(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // Service mode logs to files in the data directory, not to standard error.
  auto log = read_text(dirs.data / "logs" / "service.log");
  expect_stopped_in_order(log);
  EXPECT_EQ(service.output().find("starting"), std::string::npos);
}

TEST(ServiceProgram, FailingDaemonEndsServiceModeWithNonZeroStatus) {
  TempDirs dirs;
  std::filesystem::create_directories(dirs.data);
  { std::ofstream(dirs.data / "state.json") << "{ damaged"; }
  NotifySocket notify(dirs.root / "notify");
  ServiceProcess service;
  ASSERT_TRUE(service.start(dirs, {}, {{"NOTIFY_SOCKET", notify.path().string()}}));
  auto code = service.wait_exit(20s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  auto log = read_text(dirs.data / "logs" / "service.log");
  EXPECT_NE(log.find("ERROR orvel_service::service: service failed: cannot read the saved state in " +
                     dirs.data.string()),
            std::string::npos)
      << log;
}

// A second copy on the same data folder (whatever its pipe folder) or on the same pipe folder
// stops at once with one line on standard error, in either mode, and the first copy serves on.
TEST(ServiceProgram, SecondCopyIsRefusedAndLeavesTheFirstServing) {
  struct Case {
    const char* name;
    bool same_data, same_pipe, service_mode;
    const char* error;  // what standard error begins with; "<data>" is the data folder
  };
  const std::string in_use = "Error: cannot use the data directory <data>: another copy of the service is using it\n";
  const std::string pipe_held =
      "Error: cannot create the control pipe (is another copy of the service already running?): ";
  const std::vector<Case> cases{
      {"same folders", true, true, false, in_use.c_str()},
      {"same data, another pipe folder", true, false, false, in_use.c_str()},
      {"same data, another pipe folder, service mode", true, false, true, in_use.c_str()},
      {"another data folder, same pipe", false, true, false, pipe_held.c_str()},
      {"another data folder, same pipe, service mode", false, true, true, pipe_held.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirs dirs, other;
    ServiceProcess first;
    ASSERT_TRUE(first.start(dirs, {"--console"}));
    ControlClient client;
    ASSERT_TRUE(client.connect(dirs.control_path()));
    ASSERT_TRUE(client.next());

    std::map<std::string, std::string> env;
    if (c.same_data) env["ORVEL_DATA_DIR"] = dirs.data.string();
    if (c.same_pipe) env["ORVEL_PIPE_DIR"] = dirs.pipe.string();
    ServiceProcess second;
    std::vector<std::string> args;
    if (!c.service_mode) args.push_back("--console");
    ASSERT_TRUE(second.start(other, args, env));
    EXPECT_EQ(second.wait_exit(20s), 1);
    std::string expected = c.error;
    if (auto at = expected.find("<data>"); at != std::string::npos) expected.replace(at, 6, dirs.data.string());
    // Refused on the data folder: that line alone. On the pipe: a line of its own among the log's.
    if (c.same_data) EXPECT_EQ(second.output(), expected);
    else EXPECT_NE(("\n" + second.output()).find("\n" + expected), std::string::npos) << second.output();
    // Refused before it wrote anything: no log of its own beside the first's.
    if (c.same_data) EXPECT_FALSE(std::filesystem::exists(dirs.data / "logs"));

    ControlClient again;
    ASSERT_TRUE(again.connect(dirs.control_path()));
    auto status = again.next();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["type"], "status");
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(20s), 0);
  }
}

TEST(ServiceProgram, RemoveVirtualDisplayWinsOverConsoleAndTouchesNothing) {
  TempDirs dirs;
  ServiceProcess service;
  ASSERT_TRUE(service.start(dirs, {"--console", "--remove-virtual-display"}));
  EXPECT_EQ(service.wait_exit(20s), 0);
  EXPECT_EQ(service.output(), "");
  EXPECT_FALSE(std::filesystem::exists(dirs.data));
  EXPECT_FALSE(std::filesystem::exists(dirs.reg));
}

// A pseudo-terminal: what standard input is when someone types the command.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name) side_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Terminal() {
    if (side_ >= 0) ::close(side_);
    if (master_ >= 0) ::close(master_);
  }
  int side() const { return side_; }

 private:
  int master_ = -1, side_ = -1;
};

TEST(ServiceProgram, ServiceModeFromATerminalPrintsTheHintAndDoesNothing) {
  const std::string hint =
      "Error: standard input is a terminal. This program is a Windows service; use --console to run it in the "
      "foreground.\n";
  // Unknown arguments, a near miss and another letter case are no option: still service mode.
  // So are the helpers' options in any form but the one the service starts them with.
  const std::vector<std::vector<std::string>> argument_lists{
      {}, {"--help"}, {"--consol"}, {"--Console"}, {"--virtual-monitor", "again"}, {"--consent-prompt"},
      {"--consent-prompt", "soon"}, {"--consent-prompt", "-1"}, {"--help", "--consent-prompt", "1000"}};
  for (const auto& args : argument_lists) {
    SCOPED_TRACE(testing::PrintToString(args));
    Terminal terminal;
    ASSERT_GE(terminal.side(), 0);
    TempDirs dirs;
    ServiceProcess service;
    service.input = terminal.side();
    ASSERT_TRUE(service.start(dirs, args));
    EXPECT_EQ(service.wait_exit(20s), 1);
    EXPECT_EQ(service.output(), hint);
    EXPECT_FALSE(std::filesystem::exists(dirs.data));
  }
  // Console mode from the same terminal runs.
  Terminal terminal;
  TempDirs dirs;
  ServiceProcess service;
  service.input = terminal.side();
  ASSERT_TRUE(service.start(dirs, {"--console"}));
  ControlClient client;
  ASSERT_TRUE(client.connect(dirs.control_path()));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(20s), 0) << service.output();
}

// The helpers that the service starts as the console user run only from the exact command line
// the service gives them; anywhere else their options are unknown arguments and change nothing.
TEST(ServiceProgram, HelperOptionsChooseTheirModeOnlyInTheServicesOwnForm) {
  const std::vector<std::vector<std::string>> argument_lists{{"--virtual-monitor", "--console"},
                                                             {"--console", "--virtual-monitor"},
                                                             {"--consent-prompt", "1000", "--console"}};
  for (const auto& args : argument_lists) {
    SCOPED_TRACE(testing::PrintToString(args));
    TempDirs dirs;
    ServiceProcess service;
    ASSERT_TRUE(service.start(dirs, args));
    ControlClient client;
    ASSERT_TRUE(client.connect(dirs.control_path())) << service.output();
    auto status = client.next();
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["type"], "status");
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(20s), 0) << service.output();
  }
  // The service's own form still runs the monitor helper, which finds no display here.
  TempDirs dirs;
  ServiceProcess service;
  ASSERT_TRUE(service.start(dirs, {"--virtual-monitor"}, {{"DISPLAY", ":none"}}));
  EXPECT_EQ(service.wait_exit(20s), 0);
  EXPECT_EQ(service.output(), "unreachable\n");
  EXPECT_FALSE(std::filesystem::exists(dirs.data));
}

// A data directory the service cannot use ends it before anything else, in either mode, with one
// line on standard error (the log would have gone into that folder).
TEST(ServiceProgram, AnUnusableDataDirectoryIsOneLineWithThePathAndTheReason) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const TempDirs&)> make;
    const char* reason;
    bool as_user;  // run as an unprivileged user
  };
  const std::vector<Case> cases{
      {"a file", [](const TempDirs& d) { std::ofstream(d.data) << "x"; return d.data; }, "Not a directory", false},
      {"below a file",
       [](const TempDirs& d) {
         std::ofstream(d.data) << "x";
         return d.data / "inner";
       },
       "Not a directory", false},
      {"a folder closed to the user",
       [](const TempDirs& d) {
         std::filesystem::create_directories(d.data);
         ::chmod(d.data.c_str(), 0700);
         return d.data;
       },
       "Permission denied", true},
      {"a folder the user may only read",
       [](const TempDirs& d) {
         std::filesystem::create_directories(d.data);
         ::chmod(d.data.c_str(), 0755);
         return d.data;
       },
       "Permission denied", true},
      {"a folder the user cannot make",
       [](const TempDirs& d) {
         std::filesystem::create_directories(d.data);
         ::chmod(d.data.c_str(), 0755);
         return d.data / "inner";
       },
       "Permission denied", true},
  };
  std::optional<service::DeskUser> user;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uid_t uid = 0;
    gid_t gid = 0;
    if (c.as_user) {
      if (!kElevated) continue;  // the account is made by root
      if (!user) user.emplace();
      ASSERT_TRUE(user->ok());
      uid = user->uid();
      gid = ::getpwuid(uid)->pw_gid;
    }
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--console"}}) {
      SCOPED_TRACE(args.empty() ? "service mode" : "console mode");
      TempDirs dirs;
      ::chmod(dirs.root.c_str(), 0755);
      const auto data = c.make(dirs);
      ServiceProcess service;
      service.run_as_uid = uid;
      service.run_as_gid = gid;
      ASSERT_TRUE(service.start(dirs, args, {{"ORVEL_DATA_DIR", data.string()}}));
      EXPECT_EQ(service.wait_exit(20s), 1);
      EXPECT_EQ(service.output(), "Error: cannot use the data directory " + data.string() + ": " + c.reason + "\n");
    }
  }
}

// Bad input on the control pipe ends at most that client's connection, never the service.
TEST(ServiceProgram, BadControlInputNeverStopsTheService) {
  TempDirs dirs;
  ServiceProcess service;
  ASSERT_TRUE(service.start(dirs, {"--console"}));

  struct Probe {
    const char* name;
    std::string bytes;
    bool answered;  // a "bad_request" with id 0 comes back, and the connection stays
  };
  const std::vector<Probe> probes = {
      {"not json", "hello\n", true},
      {"empty object", "{}\n", true},
      {"array", "[]\n", true},
      {"unknown command", "{\"id\":3,\"cmd\":\"format_disk\"}\n", true},
      {"negative id", "{\"id\":-1,\"cmd\":\"get_status\"}\n", true},
      {"trailing text", "{\"id\":1,\"cmd\":\"get_status\"} x\n", true},
      {"invalid utf-8", std::string("{\"id\":1,\"cmd\":\"get_\xff\"}\n"), false},
      {"over-long line", std::string(300000, 'a'), false},
      {"nul bytes", std::string("\0\0\0\n", 4), true},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.name);
    ControlClient client;
    ASSERT_TRUE(client.connect(dirs.control_path()));
    ASSERT_TRUE(client.next());  // status
    ASSERT_TRUE(client.next());  // points
    // The service may hang up on an over-long line before it has taken all of it.
    const bool sent = client.send(probe.bytes);
    if (probe.answered) {
      ASSERT_TRUE(sent);
      auto answer = client.next();
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["id"], 0);
      EXPECT_EQ((*answer)["error"], "bad_request");
      ASSERT_TRUE(client.send("{\"id\":9,\"cmd\":\"get_status\"}\n"));
      auto still = client.next();
      ASSERT_TRUE(still);
      EXPECT_EQ((*still)["id"], 9);
    } else {
      EXPECT_TRUE(client.closed_within(10s));
    }
  }
  // A blank line and a carriage return are no requests.
  ControlClient client;
  ASSERT_TRUE(client.connect(dirs.control_path()));
  ASSERT_TRUE(client.next());
  ASSERT_TRUE(client.next());
  ASSERT_TRUE(client.send(" \t\n\r\n{\"id\":4,\"cmd\":\"get_status\"}\r\n"));
  auto answer = client.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], 4);

  EXPECT_FALSE(service.wait_exit(0ms));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(20s), 0);
}

}  // namespace
}  // namespace orvel::test
