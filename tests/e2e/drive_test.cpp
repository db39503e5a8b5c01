// The shared drive in whole sessions: the library's example host shares folders of the
// controller, the target maps them with davfs2 for a real unprivileged console user, and the
// drive is used through the mount, with curl and with cadaver. Needs root, /dev/fuse and davfs2.
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "e2e/fixture.hpp"
#include "files/test_user.hpp"
#include "tests/common/log_lines.hpp"
#include "tests/common/davfs_daemons.hpp"
#include "orvel-service/drive_mount.hpp"

namespace orvel::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts = ORVEL_E2E_DRIVE_SCRIPTS;

struct DriveEvent {
  std::optional<std::string> drive, error;
};

// Mounts below `root` from the kernel's table: mount point and source (the gateway's URL).
std::map<std::string, std::string> mounts_below(const fs::path& root) {
  std::map<std::string, std::string> found;
  std::ifstream in("/proc/mounts");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target.starts_with(root.string() + "/")) found[target] = source;
  }
  return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
    if (done()) return true;
  return done();
}

// A shell command's exit status and what it printed.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::optional<std::string> text_of(const fs::path& path) { return test::read_bytes(path); }

bool has_partial_files(const fs::path& root) {
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.path().string().ends_with(".orvelpart")) return true;
  return false;
}

// The davfs2 daemon that serves the mount at `dir`, or -1.
pid_t davfs_daemon(const std::string& dir) {
  for (auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < args.size();) {
      auto end = args.find('\0', at);
      if (end == std::string::npos) end = args.size();
      argv.push_back(args.substr(at, end - at));
      at = end + 1;
    }
    if (argv.empty() || !argv[0].ends_with("mount.davfs")) continue;
    if (std::find(argv.begin(), argv.end(), dir) != argv.end()) return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

class DriveSessions : public TwoPoints {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "mounting and test users need root";
    if (!fs::exists("/dev/fuse") || !fs::exists("/usr/sbin/mount.davfs"))
      GTEST_SKIP() << "davfs2 or /dev/fuse is missing";
    TwoPoints::SetUp();
    user.emplace(scratch.root());
    ASSERT_TRUE(user->ok()) << "cannot make a test user";
    drives = system_roots ? fs::path(service::DriveMountConfig{}.drives_root) : scratch.root() / "drives";
    docs = controller_dirs.root / "docs";
    pics = controller_dirs.root / "pics";
    fs::create_directories(docs);
    fs::create_directories(pics);
    test::write_bytes(docs / "given.txt", "from the controller");
    work = scratch.root() / "work";
    fs::create_directories(work);
    start();
    // The console is the test user's, so the drive is mapped for that user.
    console->sign_in(user->uid());
    service::DriveMountConfig config;
    config.drives_root = drives;
    config.owner = service::drive_owner_key(target_dirs.data);  // as the service on that folder
    if (!system_roots) config.cache_root = scratch.root() / "cache";
    config.x11_socket_dir = target_dirs.root / "x11";
    config.mount_limit = 30s;
    config.unmount_limit = 30s;
    platform->set_drive_mounter(std::make_shared<service::DavfsMounter>(config));
  }
  void TearDown() override {
    host.reset();
    if (drives.empty()) return;
    (void)both_idle();
    // The session's end unmounts in the background; whatever is still there goes now.
    // Only the test user's: on the computer's own drives folder other services' drives may be.
    const auto mine = user ? user_drives() : drives;
    (void)eventually([&] { return mounts_below(mine).empty(); }, 20s);
    for (auto& [target, source] : mounts_below(mine)) ::umount2(target.c_str(), MNT_DETACH);
    // The unmount jobs end after the mount is gone: their last steps (the mount point, the label)
    // must be done before the services' runtimes go.
    if (user) (void)eventually([&] { std::error_code ec; return fs::is_empty(user_drives(), ec) || ec; }, 20s);
    std::this_thread::sleep_for(500ms);
  }

  void open_host() {
    host = std::make_unique<ViewerProcess>(
        controller_dirs.pipe, std::vector<std::string>{"--target", std::to_string(target_id), "--seconds", "550"},
        ORVEL_HOST);
    ASSERT_TRUE(host->until("{\"event\":\"established\"")) << "no session";
  }
  void share(bool writable) {
    nlohmann::json command{{"cmd", "drive_share"},
                           {"shares", {{{"name", "Docs"}, {"path", docs.string()}}, {{"name", "Pics"}, {"path", pics.string()}}}},
                           {"writable", writable}};
    host->command(command.dump());
  }
  // The next "drive" event; its members are in key order, so it begins with "drive".
  std::optional<DriveEvent> next_drive(std::chrono::milliseconds limit = 60s) {
    auto lines = host->until("{\"drive\":", limit);
    if (!lines) return std::nullopt;
    auto j = nlohmann::json::parse(lines->back());
    EXPECT_EQ(j.value("event", ""), "drive");
    DriveEvent e;
    if (j["drive"].is_string()) e.drive = j["drive"].get<std::string>();
    if (j["error"].is_string()) e.error = j["error"].get<std::string>();
    return e;
  }
  std::string as_user(const std::string& name) const {
    return "setpriv --reuid=" + name + " --regid=" + std::to_string(::getpwnam(name.c_str())->pw_gid) +
           " --clear-groups ";
  }
  std::string as_console_user() const { return as_user(user->name()); }
  fs::path user_drives() const { return drives / std::to_string(user->uid()); }

  test::Scratch scratch;
  std::optional<test::TestUser> user;
  fs::path drives, docs, pics, work;
  std::unique_ptr<ViewerProcess> host;
  bool system_roots = false;  // the computer's own drives and cache folders, as a real service has them
};

TEST_F(DriveSessions, AWritableDriveServesTheMountCurlAndCadaverAndGoesOnStop) {
  open_host();
  share(true);
  auto mapped = next_drive();
  ASSERT_TRUE(mapped && mapped->drive) << (mapped && mapped->error ? *mapped->error : "no drive event");
  EXPECT_EQ(mapped->error, std::nullopt);
  const fs::path drive = *mapped->drive;
  EXPECT_EQ(drive, user_drives() / "G");
  EXPECT_EQ(fs::read_symlink(user_drives() / "controller-box (Orvel)"), "G");
  auto url = mounts_below(drives)[drive.string()];
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  // The console user's everyday operations reach the controller's folders.
  auto [mount_rc, mount_out] = run(as_console_user() + "sh -s " + drive.string() + " < " +
                                   (kScripts / "through_mount.sh").string());
  EXPECT_EQ(mount_rc, 0) << mount_out;
  EXPECT_TRUE(eventually([&] { return text_of(docs / "made" / "b.txt") == "first and more"; }))
      << text_of(docs / "made" / "b.txt").value_or("(missing)");
  EXPECT_FALSE(fs::exists(docs / "made" / "a.txt"));
  EXPECT_FALSE(fs::exists(pics / "tmp.txt"));
  EXPECT_FALSE(fs::exists(pics / "empty"));

  auto [curl_rc, curl_out] = run("sh " + (kScripts / "curl.sh").string() + " " + url + " " + work.string());
  EXPECT_EQ(curl_rc, 0) << curl_out;
  EXPECT_EQ(text_of(pics / "copy.txt"), "curl was here");
  EXPECT_FALSE(fs::exists(docs / "curl-dir"));

  auto [cadaver_rc, cadaver_out] = run("sh " + (kScripts / "cadaver.sh").string() + " " + url + " " + work.string());
  EXPECT_EQ(cadaver_rc, 0) << cadaver_out;
  EXPECT_EQ(text_of(docs / "cad-dir" / "renamed.txt"), "cadaver was here");
  EXPECT_FALSE(fs::exists(docs / "cad-dir" / "cad.txt"));
  EXPECT_FALSE(has_partial_files(controller_dirs.root));

  // The URL is in the mount table for everyone to read; other users' connections are closed
  // unanswered, the console user's own included (only davfs2 reaches the gateway for it).
  for (const std::string& who : {std::string("nobody"), user->name()}) {
    auto [rc, out] = run(as_user(who) + "curl -sS --max-time 10 -o /dev/null -w '%{http_code}' " + url +
                         "/Docs/given.txt");
    EXPECT_NE(rc, 0) << who << ": " << out;
    EXPECT_TRUE(out.ends_with("000")) << who << ": " << out;
  }

  host->command("{\"cmd\":\"drive_stop\"}");
  auto stopped = next_drive();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->drive, std::nullopt);
  EXPECT_EQ(stopped->error, std::nullopt);
  EXPECT_TRUE(eventually([&] { return mounts_below(drives).empty(); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(drive); }));
  EXPECT_TRUE(eventually([&] { return !fs::is_symlink(fs::symlink_status(user_drives() / "controller-box (Orvel)")); }));
  // The gateway went with the drive.
  auto [gone_rc, gone_out] = run("curl -sS --max-time 10 -o /dev/null " + url + "/Docs/given.txt");
  EXPECT_NE(gone_rc, 0) << gone_out;

  host->command("{\"cmd\":\"close\"}");
  EXPECT_TRUE(host->until("{\"event\":\"closed\"", 20s));
  EXPECT_EQ(text_of(docs / "given.txt"), "from the controller");
}

TEST_F(DriveSessions, AReadOnlyDriveRefusesEveryChange) {
  open_host();
  share(false);
  auto mapped = next_drive();
  ASSERT_TRUE(mapped && mapped->drive) << (mapped && mapped->error ? *mapped->error : "no drive event");
  const std::string d = *mapped->drive;
  auto url = mounts_below(drives)[d];

  auto [read_rc, read_out] = run(as_console_user() + "cat " + d + "/Docs/given.txt");
  EXPECT_EQ(read_rc, 0);
  EXPECT_EQ(read_out, "from the controller");
  for (const std::string& change : {"mkdir " + d + "/Docs/nope", "rm " + d + "/Docs/given.txt",
                                   "mv " + d + "/Docs/given.txt " + d + "/Docs/moved.txt"}) {
    auto [rc, out] = run(as_console_user() + change);
    EXPECT_NE(rc, 0) << change << " was allowed: " << out;
  }
  // davfs2 may take a new file into its cache; the controller never gets it.
  (void)run(as_console_user() + "sh -c 'printf x > " + d + "/Pics/new.txt'");
  auto [put_rc, put_code] = run("curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -T " +
                                (docs / "given.txt").string() + " " + url + "/Pics/put.txt");
  EXPECT_EQ(put_code, "403");

  host->command("{\"cmd\":\"drive_stop\"}");
  ASSERT_TRUE(next_drive());
  EXPECT_TRUE(eventually([&] { return mounts_below(drives).empty(); }));
  EXPECT_EQ(text_of(docs / "given.txt"), "from the controller");
  EXPECT_FALSE(fs::exists(docs / "nope"));
  EXPECT_FALSE(fs::exists(docs / "moved.txt"));
  EXPECT_TRUE(fs::is_empty(pics));
}

TEST_F(DriveSessions, TwoHundredStopsInARowLeaveTheSessionAnswering) {
  open_host();
  share(true);
  for (int i = 0; i < 200; ++i) host->command("{\"cmd\":\"drive_stop\"}");
  int stops = 0, mapped = 0;
  while (stops < 200) {
    auto e = next_drive();
    ASSERT_TRUE(e) << "after " << stops << " stops";
    EXPECT_EQ(e->error, std::nullopt);
    if (e->drive) ++mapped;
    else ++stops;
  }
  EXPECT_LE(mapped, 1);
  // Every drive of that share is gone, and the session still maps a new one.
  EXPECT_TRUE(eventually([&] { return mounts_below(drives).empty(); }));
  share(true);
  auto again = next_drive();
  ASSERT_TRUE(again && again->drive) << (again && again->error ? *again->error : "no drive event");
  // Mounts of the stopped share that arrive late are removed by their own job.
  EXPECT_TRUE(eventually([&] { return mounts_below(drives).size() == 1; }));
  auto [rc, out] = run(as_console_user() + "cat " + *again->drive + "/Docs/given.txt");
  EXPECT_EQ(out, "from the controller");

  // The session's end takes the drive with it.
  host->command("{\"cmd\":\"close\"}");
  EXPECT_TRUE(host->until("{\"event\":\"closed\"", 20s));
  EXPECT_TRUE(eventually([&] { return mounts_below(drives).empty(); }));
}

// davfs2 uploads a file after close() has returned: what the console user saved must reach the
// controller's folder however the share ends right after, or the host must hear that it did not.
TEST_F(DriveSessions, ASaveReachesTheControllerOrTheHostHearsItFailed) {
  std::string content(6'000'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  test::write_bytes(work / "save.bin", content);
  ::chmod(work.c_str(), 0755);
  ::chmod((work / "save.bin").c_str(), 0644);

  // A small file system of its own for the full case, taken away again by the test.
  struct SmallFolder {
    fs::path dir;
    bool mounted = false;
    ~SmallFolder() {
      if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
  };

  // What the controller's service logged of the remote drive's failures.
  auto controller_log = std::make_shared<test::LogLines>("the remote shared drive reported");
  core::log::set_sink(controller_log);
  struct Restore {
    ~Restore() { core::log::set_sink(nullptr); }
  } restore;

  // A save far slower than the controller's stop wait: davfs2's daemon stopped mid-save.
  std::string large(150'000'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 5);
  test::write_bytes(work / "large.bin", large);
  ::chmod((work / "large.bin").c_str(), 0644);

  enum class End { Stays, DriveStop, Close };
  struct Case {
    const char* name;
    bool full;
    End end;
    bool daemon_stopped = false;
  };
  const std::vector<Case> cases{
      {"the controller's folder is full", true, End::Stays},
      {"drive_stop right after close()", false, End::DriveStop},
      {"the session closed right after close()", false, End::Close},
      {"drive_stop while davfs2 is stopped mid-save", false, End::DriveStop, true},
      {"the session closed while davfs2 is stopped mid-save", false, End::Close, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallFolder small{docs};
    if (c.full) {
      ASSERT_EQ(::mount("tmpfs", docs.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << std::strerror(errno);
      small.mounted = true;
    }
    open_host();
    share(true);
    auto mapped = next_drive();
    ASSERT_TRUE(mapped && mapped->drive) << (mapped && mapped->error ? *mapped->error : "no drive event");
    const auto& source = c.daemon_stopped ? large : content;
    auto [rc, out] = run(as_console_user() + "cp " + (work / (c.daemon_stopped ? "large.bin" : "save.bin")).string() +
                         " " + *mapped->drive + "/Docs/save.bin");
    ASSERT_EQ(rc, 0) << out;  // the save reports success
    pid_t stopped = -1;
    if (c.daemon_stopped) {
      stopped = davfs_daemon(*mapped->drive);
      ASSERT_GT(stopped, 0) << "no davfs2 daemon for " << *mapped->drive;
      ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    }
    struct Resume {
      pid_t pid;
      ~Resume() {
        if (pid > 0) ::kill(pid, SIGCONT);
      }
    } resume{stopped};

    std::optional<std::string> error;
    // davfs2 stopped mid-save: the host must hear of the file while the daemon is still stopped;
    // then the daemon goes on, and the drive's end follows.
    auto heard_while_stopped = [&] {
      for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
        auto lines = host->until("{", std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!lines) return false;
        const auto& line = lines->back();
        if (line.find("\"event\":\"closed\"") != std::string::npos) return false;
        if (line.find("save.bin was not saved") == std::string::npos) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j["error"].is_string()) error = j["error"].get<std::string>();
        ::kill(stopped, SIGCONT);
        return true;
      }
      return false;
    };
    if (c.end == End::Stays) {
      auto e = next_drive();
      ASSERT_TRUE(e) << "no drive event";
      error = e->error;
    } else if (c.end == End::DriveStop) {
      host->command("{\"cmd\":\"drive_stop\"}");
      if (c.daemon_stopped) {
        ASSERT_TRUE(heard_while_stopped()) << "the host was not told of the unsaved file";
      }
      for (auto e = next_drive(); e; e = next_drive()) {
        if (e->error) error = e->error;
        if (!e->drive) break;
      }
    } else {
      host->command("{\"cmd\":\"close\"}");
      if (c.daemon_stopped) {
        ASSERT_TRUE(heard_while_stopped()) << "the host was not told before closed";
      }
      auto lines = host->until("{\"event\":\"closed\"", 60s);
      ASSERT_TRUE(lines);
      for (const auto& line : *lines) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == "drive" && j["error"].is_string()) error = j["error"].get<std::string>();
      }
    }
    if (error) {
      EXPECT_NE(error->find("save.bin"), std::string::npos) << *error;
      auto logged = controller_log->take();
      EXPECT_TRUE(logged.size() == 1 && logged[0].find("save.bin") != std::string::npos)
          << "the controller's service did not log the failed save";
      // Nothing that looks saved: no empty stand-in, no part of the file.
      EXPECT_FALSE(fs::exists(docs / "save.bin")) << fs::file_size(docs / "save.bin");
    } else {
      EXPECT_TRUE(text_of(docs / "save.bin") == source) << text_of(docs / "save.bin").value_or("(missing)").size();
    }
    if (stopped > 0) ::kill(stopped, SIGCONT);
    if (c.full) {
      EXPECT_TRUE(error) << "a lost save was not reported";
    }
    if (c.end != End::Close) {
      host->command("{\"cmd\":\"close\"}");
      EXPECT_TRUE(host->until("{\"event\":\"closed\"", 60s));
    }
    host.reset();
    ASSERT_TRUE(both_idle(40s));
    ASSERT_TRUE(eventually([&] { return mounts_below(drives).empty(); }, 40s));
    // Nothing of the controller's stays in the drive's cache.
    const auto cache = scratch.root() / "cache" / service::drive_owner_key(target_dirs.data);
    EXPECT_TRUE(eventually([&] { return fs::is_empty(cache); }, 10s));
    std::error_code ec;
    fs::remove(docs / "save.bin", ec);
  }
}

using test::daemons_serving;

// A drive daemon killed during a save: the host hears that the drive is gone and why, nothing
// of it stays mounted, and the next share mounts again, in the same session and in a new one.
TEST_F(DriveSessions, AKilledDriveDaemonIsReportedAndTheNextShareMounts) {
  open_host();
  share(true);
  auto mapped = next_drive();
  ASSERT_TRUE(mapped && mapped->drive) << (mapped && mapped->error ? *mapped->error : "no drive event");
  const fs::path drive = *mapped->drive;
  auto [rc, out] = run(as_console_user() + "sh -c 'head -c 8388608 /dev/zero > " + drive.string() + "/Docs/big.bin'");
  EXPECT_EQ(rc, 0) << out;
  auto daemons = daemons_serving(drive);
  ASSERT_EQ(daemons.size(), 1u);
  ::kill(daemons.front(), SIGKILL);
  auto lost = next_drive();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->drive, std::nullopt);
  EXPECT_EQ(lost->error, std::string(service::kDriveDaemonEnded));
  EXPECT_TRUE(eventually([&] { return mounts_below(drives).empty(); }));

  for (bool same_session : {true, false}) {
    SCOPED_TRACE(same_session ? "same session" : "new session");
    if (!same_session) {
      host->command("{\"cmd\":\"close\"}");
      ASSERT_TRUE(host->until("{\"event\":\"closed\"", 20s));
      ASSERT_TRUE(both_idle());
      open_host();
    }
    share(true);
    auto again = next_drive();
    ASSERT_TRUE(again && again->drive) << (again && again->error ? *again->error : "no drive event");
    EXPECT_EQ(fs::path(*again->drive), user_drives() / "G");
    auto [write_rc, write_out] =
        run(as_console_user() + "sh -c 'printf saved > " + *again->drive + "/Docs/after.txt'");
    EXPECT_EQ(write_rc, 0) << write_out;
    host->command("{\"cmd\":\"drive_stop\"}");
    auto stopped = next_drive();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->error, std::nullopt);
    EXPECT_EQ(text_of(docs / "after.txt"), "saved");
    fs::remove(docs / "after.txt");
  }
  host->command("{\"cmd\":\"close\"}");
  EXPECT_TRUE(host->until("{\"event\":\"closed\"", 20s));
}

// The drives where every service on this computer has them, as a second copy would look.
class DriveSessionsOnSystemFolders : public DriveSessions {
 protected:
  DriveSessionsOnSystemFolders() { system_roots = true; }
};

// A second copy of the service started by mistake while the console user saves a file on the
// drive, with the same data folder (the running copy holds it, as the program does) or with
// folders of its own: the running copy's drive stays mounted and the save reaches the controller.
TEST_F(DriveSessionsOnSystemFolders, ASecondCopyLeavesTheRunningSessionsDriveAlone) {
  int held = ::open(target_dirs.data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  open_host();
  share(true);
  auto mapped = next_drive();
  ASSERT_TRUE(mapped && mapped->drive) << (mapped && mapped->error ? *mapped->error : "no drive event");
  const fs::path drive = *mapped->drive;
  for (bool same_data : {true, false}) {
    SCOPED_TRACE(same_data ? "same data folder" : "folders of its own");
    const std::string name = same_data ? "same.bin" : "own.bin";
    auto [rc, out] = run(as_console_user() + "sh -c 'head -c 16777216 /dev/zero > " + drive.string() + "/Docs/" +
                         name + "'");
    EXPECT_EQ(rc, 0) << out;
    TempDirs own;
    test::ServiceProcess second;
    std::map<std::string, std::string> env;
    if (same_data) env["ORVEL_DATA_DIR"] = target_dirs.data.string();
    ASSERT_TRUE(second.start(own, {"--console"}, env));
    if (same_data) {
      EXPECT_EQ(second.wait_exit(20s), 1);
      EXPECT_NE(second.output().find("another copy of the service is using it"), std::string::npos) << second.output();
    } else {
      // It runs beside the first, then stops.
      ASSERT_TRUE(eventually([&] { return fs::exists(own.control_path()); }, 20s)) << second.output();
      second.signal(SIGTERM);
      EXPECT_EQ(second.wait_exit(20s), 0) << second.output();
    }
    EXPECT_TRUE(mounts_below(user_drives()).contains(drive.string()));
    auto [read_rc, read_out] = run(as_console_user() + "cat " + drive.string() + "/Docs/given.txt");
    EXPECT_EQ(read_rc, 0) << read_out;
    EXPECT_EQ(read_out, "from the controller");
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      return fs::file_size(docs / name, ec) == 16777216u;
    }, 60s));
  }
  host->command("{\"cmd\":\"drive_stop\"}");
  auto stopped = next_drive();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->drive, std::nullopt);
  EXPECT_EQ(stopped->error, std::nullopt);
  host->command("{\"cmd\":\"close\"}");
  EXPECT_TRUE(host->until("{\"event\":\"closed\"", 20s));
  ::close(held);
}

}  // namespace
}  // namespace orvel::e2e
