// The tree that `cmake --install` makes in an empty prefix, as an administrator and a host
// developer meet it: what it holds, the example host built against it with pkg-config, and the
// service started with the unit's command line serving that host a session with its own agent on
// a real console display.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "orvel-core/store/state.hpp"
#include "orvel-service/child_process.hpp"
#include "service/harness.hpp"
#include "testserver/server.hpp"

#include "service/x_console.hpp"  // last: Xlib's macros clash with the headers above

namespace orvel::install_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::Child;
using service::ChildSpec;
using test::Clock;
using test::TempDirs;

// Output of a shell command and its exit status.
struct Ran {
  int status = -1;
  std::string output;
};
Ran run(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) r.output.append(chunk, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The tree of this run: the suite's fixture made it, or (the program run alone) this process.
class Tree {
 public:
  static const fs::path& prefix() {
    static Tree tree;
    return tree.prefix_;
  }

 private:
  Tree() {
    if (const char* made = std::getenv("ORVEL_INSTALLED_PREFIX"); made && *made) {
      prefix_ = made;
      return;
    }
    prefix_ = own_.root / "prefix";
    const auto r = run("cmake --install " + quoted(ORVEL_BUILD_DIR) + " --prefix " + quoted(prefix_) + " --strip");
    if (r.status != 0) ADD_FAILURE() << r.output;
  }
  TempDirs own_;
  fs::path prefix_;
};

const fs::path sbin = ORVEL_SBINDIR, lib = ORVEL_LIBDIR, include = ORVEL_INCLUDEDIR;

// The unit as systemd reads it: its command line and the environment it sets.
struct Unit {
  std::vector<std::string> command;
  std::map<std::string, std::string> environment;
};
std::optional<Unit> read_unit(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Unit unit;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ExecStart=", 0) == 0) {
      std::istringstream words(line.substr(10));
      for (std::string w; words >> w;) unit.command.push_back(w);
    } else if (line.rfind("Environment=", 0) == 0) {
      auto pair = line.substr(12);
      unit.environment[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
  }
  if (unit.command.empty()) return std::nullopt;
  return unit;
}

std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) found.insert(fs::relative(e.path(), root).string());
  return found;
}

bool executable(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

// The datagram socket a supervisor gives a Type=notify service.
class NotifySocket {
 public:
  explicit NotifySocket(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool ok() const { return ok_; }
  const fs::path& path() const { return path_; }
  // Waits for `state` among the notifications.
  bool saw(std::string_view state, std::chrono::milliseconds limit) {
    for (auto deadline = Clock::now() + limit;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char text[4096];
      auto n = ::recv(fd_, text, sizeof text, 0);
      if (n > 0 && std::string_view(text, static_cast<std::size_t>(n)).find(state) != std::string_view::npos) return true;
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool ok_ = false;
};

// The service as its unit starts it: the unit's command line and environment, with data, pipe
// and registry folders of the test's own in place of the machine's, standard output and error
// in one file (what the journal would show).
class UnitService {
 public:
  UnitService(const Unit& unit, const TempDirs& dirs, std::vector<std::string> extra_env)
      : notify_(dirs.root / "notify"), output_(dirs.root / "service-output.txt") {
    auto environment = unit.environment;
    environment["ORVEL_DATA_DIR"] = dirs.data.string();
    environment["ORVEL_PIPE_DIR"] = dirs.pipe.string();
    environment["ORVEL_REGISTRY_DIR"] = dirs.reg.string();
    ChildSpec plan;
    plan.program = unit.command.front();
    plan.args.assign(unit.command.begin() + 1, unit.command.end());
    plan.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "NOTIFY_SOCKET=" + notify_.path().string()};
    for (const auto& [name, value] : environment) plan.env.push_back(name + "=" + value);
    plan.env.insert(plan.env.end(), extra_env.begin(), extra_env.end());
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    plan.stdout_fd = out;
    plan.stderr_fd = out;
    if (notify_.ok())
      if (auto child = service::spawn_child(plan)) child_.emplace(std::move(*child));
    ::close(out);
  }
  bool ready() { return child_ && notify_.saw("READY=1", 30s); }
  // As `systemctl stop` does it: SIGTERM, then the exit status.
  std::optional<int> stop() {
    if (!child_) return std::nullopt;
    ::kill(child_->pid(), SIGTERM);
    auto status = child_->wait_for(30s);
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }
  std::string output() const { return test::read_text(output_); }

 private:
  NotifySocket notify_;
  fs::path output_;
  std::optional<Child> child_;
};

// A program with its standard input and output on pipes of the test's.
class Program {
 public:
  Program(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    ::signal(SIGPIPE, SIG_IGN);  // a command to a program that has ended fails, no more
    ChildSpec plan;
    plan.program = program;
    plan.args = std::move(args);
    plan.env = std::move(env);
    plan.stdin_fd = in[0];
    plan.stdout_fd = out[1];
    plan.stderr_fd = out[1];
    if (auto child = service::spawn_child(plan)) child_.emplace(std::move(*child));
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Program() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void command(const std::string& text) {
    const std::string line = text + "\n";
    (void)!::write(in_, line.data(), line.size());
  }
  // Waits for a line that holds `part`; false at the program's end or the limit.
  bool saw(std::string_view part, std::chrono::milliseconds limit = 60s) {
    for (auto deadline = Clock::now() + limit;;) {
      for (auto lf = buffer_.find('\n'); lf != std::string::npos; lf = buffer_.find('\n')) {
        const auto line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        seen_ += line + "\n";
        if (line.find(part) != std::string::npos) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[65536];
      auto n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::optional<int> exit_status(std::chrono::milliseconds limit = 30s) {
    if (!child_) return std::nullopt;
    auto status = child_->wait_for(limit);
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }
  const std::string& seen() const { return seen_; }

 private:
  std::optional<Child> child_;
  int in_ = -1, out_ = -1;
  std::string buffer_, seen_;
};

// The console's display as the person in front of it sees it: where the pointer is, and a
// window of theirs with the keyboard focus that hears what is typed.
class Desk {
 public:
  explicit Desk(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window root = DefaultRootWindow(dpy_);
    window_ = XCreateSimpleWindow(dpy_, root, 0, 0, 1280, 800, 0, 0, 0xffffff);
    XSelectInput(dpy_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(dpy_, window_);
    XEvent e;
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;)
      if (next(e, 200ms) && e.type == MapNotify) {
        XSetInputFocus(dpy_, window_, RevertToPointerRoot, CurrentTime);
        XSync(dpy_, False);
        focused_ = true;
        break;
      }
  }
  ~Desk() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return focused_; }

  bool pointer_at(int x, int y, std::chrono::milliseconds limit = 20s) {
    for (auto deadline = Clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
      Window root = 0, child = 0;
      int rx = -1, ry = -1, wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
      last_pointer_ = {rx, ry};
      if (rx == x && ry == y) return true;
      if (Clock::now() >= deadline) return false;
    }
  }
  std::pair<int, int> last_pointer() const { return last_pointer_; }

  // A press and then a release of the key that `key` is on.
  bool typed(KeySym key, std::chrono::milliseconds limit = 20s) {
    const KeyCode code = XKeysymToKeycode(dpy_, key);
    bool pressed = false;
    XEvent e;
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      if (!next(e, 200ms)) continue;
      if (e.type == KeyPress && e.xkey.keycode == code) pressed = true;
      if (e.type == KeyRelease && e.xkey.keycode == code && pressed) return true;
    }
    return false;
  }

 private:
  bool next(XEvent& e, std::chrono::milliseconds wait) {
    if (XPending(dpy_) == 0) {
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0 || XPending(dpy_) == 0) return false;
    }
    XNextEvent(dpy_, &e);
    return true;
  }
  Display* dpy_;
  Window window_ = 0;
  bool focused_ = false;
  std::pair<int, int> last_pointer_{-1, -1};
};

// An enrolled Point's saved state, as enrollment leaves it.
std::uint32_t enroll(testserver::TestServer& server, const TempDirs& dirs, const std::string& name,
                     const std::optional<std::string>& password) {
  auto key = common::SigningKey::generate();
  core::store::State state;
  state.server = core::store::ServerEndpoint{"127.0.0.1", server.port(), true};
  state.identity = key.seed();
  state.point_id = server.enroll(name, key.public_key(), false);
  state.name = name;
  if (password) {
    core::store::StoredPassword stored;
    common::random_bytes(stored.params.salt);
    stored.params.m_cost = 8192;
    stored.params.t_cost = 1;
    stored.params.p_cost = 1;
    auto hash = common::hash_password(*password, stored.params);
    EXPECT_TRUE(hash);
    if (hash) stored.verifier = hash->array();
    state.password = stored;
  }
  EXPECT_TRUE(core::store::save_state(dirs.data, state));
  return *state.point_id;
}

class InstalledTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the service runs as root";
    prefix = Tree::prefix();
    ASSERT_TRUE(fs::exists(prefix / sbin / "orvel-service")) << "no tree in " << prefix;
  }
  fs::path unit_file() const { return prefix / "lib/systemd/system/vantorelle.service"; }

  // The example host, built against the tree as its opening comment says.
  std::optional<fs::path> build_example(const fs::path& dir) {
    const auto program = dir / "minimal-host";
    const auto r = run("export PKG_CONFIG_PATH=" + quoted(prefix / lib / "pkgconfig") + "; " + ORVEL_C_COMPILER +
                       " " + ORVEL_HOST_FLAGS + " " + quoted(ORVEL_EXAMPLE_HOST) +
                       " $(pkg-config --cflags --libs orvel_client) -pthread -o " + quoted(program));
    EXPECT_EQ(r.status, 0) << r.output;
    if (r.status != 0) return std::nullopt;
    return program;
  }

  fs::path prefix;
};

TEST_F(InstalledTree, HoldsTheServiceBesideItsAgentTheLibraryAndAUnitThatNamesThem) {
  const std::set<std::string> expected{(sbin / "orvel-service").string(),
                                       (sbin / "orvel-agent").string(),
                                       (lib / "liborvel_client.so").string(),
                                       (lib / "pkgconfig/orvel_client.pc").string(),
                                       (include / "orvel_client.h").string(),
                                       "lib/systemd/system/vantorelle.service"};
  EXPECT_EQ(files_below(prefix), expected);
  EXPECT_TRUE(executable(prefix / sbin / "orvel-service"));
  EXPECT_TRUE(executable(prefix / sbin / "orvel-agent"));

  auto unit = read_unit(unit_file());
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->command, std::vector<std::string>{(prefix / sbin / "orvel-service").string()});
  EXPECT_EQ(unit->environment["ORVEL_PIPE_DIR"], "/run/vantorelle");
  if (fs::exists("/usr/bin/systemd-analyze")) {
    // It also checks that the command names a program that is there.
    const auto r = run("systemd-analyze verify " + quoted(unit_file()));
    EXPECT_EQ(r.status, 0) << r.output;
  }

  const auto r = run("PKG_CONFIG_PATH=" + quoted(prefix / lib / "pkgconfig") + " pkg-config --modversion orvel_client");
  EXPECT_EQ(r.output, "26.344.4\n");
}

TEST_F(InstalledTree, AServiceWithoutItsAgentSaysSoOnStandardError) {
  auto unit = read_unit(unit_file());
  ASSERT_TRUE(unit);
  TempDirs dirs;
  // The program alone in a folder, as a copy made by hand leaves it.
  const auto alone = dirs.root / "sbin" / "orvel-service";
  fs::create_directories(alone.parent_path());
  std::error_code ec;
  fs::create_hard_link(unit->command.front(), alone, ec);
  if (ec) fs::copy_file(unit->command.front(), alone);
  unit->command.front() = alone.string();

  UnitService service(*unit, dirs, {});
  ASSERT_TRUE(service.ready()) << service.output();
  EXPECT_EQ(service.stop(), 0);
  const auto missing = (dirs.root / "sbin" / "orvel-agent").string();
  EXPECT_NE(service.output().find("Warning: cannot start the screen agent " + missing), std::string::npos)
      << service.output();
  EXPECT_NE(test::read_text(dirs.data / "logs" / "service.log").find("cannot start the screen agent " + missing),
            std::string::npos);
}

TEST_F(InstalledTree, TheUnitsServiceServesTheExampleHostASessionWithItsAgent) {
  auto unit = read_unit(unit_file());
  ASSERT_TRUE(unit);
  TempDirs build_dir, controller_dirs, target_dirs;
  auto host_program = build_example(build_dir.root);
  ASSERT_TRUE(host_program);

  service::Xvfb console;
  ASSERT_FALSE(console.display().empty()) << "no console display";
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  // The agent runs as the console's user and opens its pipe in the target's folder.
  fs::permissions(target_dirs.root, fs::perms(0755));
  fs::permissions(target_dirs.pipe, fs::perms(0755));
  enroll(server, controller_dirs, "controller-box", std::nullopt);
  const std::string password = "correct horse battery";
  const auto target_id = enroll(server, target_dirs, "target-box", password);

  UnitService controller(*unit, controller_dirs, {"COMPUTERNAME=controller-box"});
  UnitService target(*unit, target_dirs, {"COMPUTERNAME=target-box", "ORVEL_CONSOLE_DISPLAY=" + console.display()});
  ASSERT_TRUE(controller.ready()) << controller.output();
  ASSERT_TRUE(target.ready()) << target.output();
  for (auto deadline = Clock::now() + 30s; server.online().size() < 2 && Clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.online().size(), 2u);

  std::vector<std::string> env{"PATH=/usr/bin:/bin", "ORVEL_PIPE_DIR=" + controller_dirs.pipe.string(),
                               "ORVEL_PASSWORD=" + password, "LD_LIBRARY_PATH=" + (prefix / lib).string()};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  Program host(*host_program, {std::to_string(target_id)}, env);
  ASSERT_TRUE(host.saw("\"event\":\"offer\"")) << host.seen() << target.output();
  ASSERT_TRUE(host.saw("\"event\":\"established\"")) << host.seen();
  ASSERT_TRUE(host.saw("picture 1280x800")) << host.seen();

  Desk desk(console.display());
  ASSERT_TRUE(desk.ok());
  // The corners too: the whole range of positions reaches the whole picture.
  const std::pair<int, int> pixels[] = {{1000, 600}, {0, 799}, {1279, 0}, {517, 333}};
  for (auto [x, y] : pixels) {
    host.command("move " + std::to_string(x) + " " + std::to_string(y));
    EXPECT_TRUE(desk.pointer_at(x, y)) << "asked " << x << "," << y << ", the pointer is at "
                                       << desk.last_pointer().first << "," << desk.last_pointer().second;
  }
  // The A key of a PC keyboard: set-1 scan code 0x1E.
  host.command("key 0x1e");
  EXPECT_TRUE(desk.typed(XK_a));

  host.command("close");
  EXPECT_TRUE(host.saw("\"event\":\"closed\"", 30s)) << host.seen();
  EXPECT_EQ(host.exit_status(), 0);
  EXPECT_EQ(target.stop(), 0) << target.output();
  EXPECT_EQ(controller.stop(), 0) << controller.output();
  // The service found its agent beside it: nothing for the journal.
  EXPECT_EQ(target.output(), "");
}

}  // namespace
}  // namespace orvel::install_test
