// The davfs2 mounter, with fake tools for its failures and with the real davfs2 over the real
// gateway for the drive itself. Needs root; everything made is unmounted and removed.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "files/test_user.hpp"
#include "tests/common/davfs_daemons.hpp"
#include "orvel-service/drive_mount.hpp"
#include "webdav/fixture.hpp"

namespace orvel::test {
namespace {

using service::DavfsMounter;
using service::DriveMountConfig;

class DriveMount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    base_ = fs::temp_directory_path() / ("drive-mount-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "x11");
    fs::create_directories(base_ / "share");
    config_.drives_root = base_ / "drives";
    config_.cache_root = base_ / "cache";
    config_.x11_socket_dir = base_ / "x11";
    config_.mount_limit = std::chrono::milliseconds(20'000);
    config_.unmount_limit = std::chrono::milliseconds(20'000);
    config_.owner = "svc-test-first";
    ::setenv("ORVEL_CONSOLE_DISPLAY", ":0", 1);
  }
  void TearDown() override {
    if (base_.empty()) return;
    task_.abort();
    // Whatever a failed test left mounted goes before the folders do.
    std::error_code ec;
    for (auto& user : fs::directory_iterator(config_.drives_root, ec))
      for (auto& letter : fs::directory_iterator(user.path(), ec)) ::umount2(letter.path().c_str(), MNT_DETACH);
    answerer_.reset();
    console_.reset();
    user_.reset();
    fs::remove_all(base_, ec);
  }

  // The console user is whoever really serves the display's socket: root's display is the
  // sign-in screen, where nobody is signed in.
  void sign_in(uid_t uid) {
    console_.emplace(base_ / "x11");
    console_->sign_in(uid);
  }
  // A real unprivileged user at the console.
  uid_t sign_in_user() {
    user_.emplace(base_ / "home");
    EXPECT_TRUE(user_->ok()) << "useradd failed";
    sign_in(user_->uid());
    return user_->uid();
  }

  // A mount program that records its arguments and exits with `code`.
  fs::path fake_tool(int code) {
    auto script = base_ / "fake-mount";
    std::ofstream(script) << "#!/bin/sh\necho \"$2\" >> " << (base_ / "calls").string() << "\nexit " << code << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  std::vector<std::string> calls() {
    std::ifstream in(base_ / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Files below `dir` whose content is `text`, links not followed.
  static std::vector<fs::path> files_holding(const fs::path& dir, const std::string& text) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::ifstream in(it->path());
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content.find(text) != std::string::npos) found.push_back(it->path());
    }
    return found;
  }

  bool davfs_available() { return fs::exists("/usr/sbin/mount.davfs") && fs::exists("/dev/fuse"); }

  std::string start_gateway(bool writable) {
    auto [tx, rx] = core::async::channel<core::webdav::DriveCall>(16);
    answerer_ = std::make_unique<FolderAnswerer>(base_ / "share", std::move(rx), writable);
    auto listener = core::webdav::GatewayListener::bind(runtime_.executor());
    EXPECT_TRUE(listener);
    auto port = listener->port();
    core::webdav::GatewayConfig config;
    task_ = core::webdav::serve_webdav(std::move(*listener), "Orvel-00000000000000aa", std::move(tx), writable, config);
    return "http://127.0.0.1:" + std::to_string(port) + "/Orvel-00000000000000aa";
  }

  Runtime runtime_;
  fs::path base_;
  DriveMountConfig config_;
  std::unique_ptr<FolderAnswerer> answerer_;
  std::optional<TestUser> user_;
  std::optional<ConsoleSocket> console_;
  core::webdav::GatewayTask task_;
};

TEST_F(DriveMount, RefusalsBeforeAnyMount) {
  config_.mount_programs = {fake_tool(0)};
  {
    DavfsMounter mounter(config_);
    EXPECT_EQ(mounter.mount("http://127.0.0.1:1/T", "a (Orvel)"), std::unexpected(std::string(service::kNobodyForDrive)));
  }
  // Root's display is the sign-in screen: nothing is mounted for root.
  sign_in(0);
  {
    DavfsMounter mounter(config_);
    EXPECT_EQ(mounter.mount("http://127.0.0.1:1/T", "a (Orvel)"), std::unexpected(std::string(service::kNobodyForDrive)));
  }
  const auto uid = sign_in_user();
  {
    auto missing = config_;
    missing.mount_programs = {base_ / "no-such-program"};
    DavfsMounter mounter(missing);
    EXPECT_EQ(mounter.mount("http://127.0.0.1:1/T", "a (Orvel)"), std::unexpected(std::string(service::kNoDavClient)));
  }
  {
    auto no_fuse = config_;
    no_fuse.fuse_device = base_ / "no-fuse";
    DavfsMounter mounter(no_fuse);
    EXPECT_EQ(mounter.mount("http://127.0.0.1:1/T", "a (Orvel)"), std::unexpected(std::string(service::kNoDavClient)));
  }
  {
    // Every letter is mounted already.
    auto table = base_ / "mounts";
    std::ofstream out(table);
    for (char l : std::string_view("DEFGHIJKLMNOPQRSTUVWXYZ"))
      out << "x " << (config_.drives_root / std::to_string(uid) / std::string(1, l)).string() << " fuse 0 0\n";
    out.close();
    auto full = config_;
    full.mounts_table = table;
    DavfsMounter mounter(full);
    EXPECT_EQ(mounter.mount("http://127.0.0.1:1/T", "a (Orvel)"), std::unexpected(std::string(service::kNoDavClient)));
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(DriveMount, ThreeLettersAreTriedThenTheFailureIsReported) {
  const auto uid = sign_in_user();
  config_.mount_programs = {fake_tool(2)};
  DavfsMounter mounter(config_);
  EXPECT_EQ(mounter.mount("http://127.0.0.1:1/T", "a (Orvel)"), std::unexpected(std::string(service::kNoDavClient)));
  auto user_dir = config_.drives_root / std::to_string(uid);
  EXPECT_EQ(calls(), (std::vector<std::string>{(user_dir / "G").string(), (user_dir / "H").string(),
                                               (user_dir / "I").string()}));
  EXPECT_TRUE(fs::is_empty(user_dir));  // no mount point or label is left
}

TEST(DriveLabel, Sanitized) {
  EXPECT_EQ(service::sanitize_drive_label("A \"b\" 100% c\\d/e (Orvel)"), "A b 100 cde (Orvel)");
}

TEST_F(DriveMount, RealDriveThroughTheGateway) {
  if (!davfs_available()) GTEST_SKIP() << "davfs2 or /dev/fuse is missing";
  const auto uid = sign_in_user();
  auto url = start_gateway(true);
  DavfsMounter mounter(config_);
  auto drive = mounter.mount(url, "Ann \"B\" (Orvel)");
  ASSERT_TRUE(drive) << drive.error();
  fs::path dir = *drive;
  EXPECT_EQ(dir, config_.drives_root / std::to_string(uid) / "G");
  EXPECT_EQ(fs::read_symlink(config_.drives_root / std::to_string(uid) / "Ann B (Orvel)"), "G");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  auto files = dir / "s";  // the shared folder, beside nothing else at the drive's top
  {
    std::ofstream(files / "note.txt") << "hello drive";
  }
  std::string back;
  std::getline(std::ifstream(files / "note.txt"), back);
  EXPECT_EQ(back, "hello drive");
  fs::create_directory(files / "folder");
  fs::rename(files / "note.txt", files / "folder" / "moved.txt");
  EXPECT_TRUE(fs::exists(files / "folder" / "moved.txt"));
  // A second mount takes the next letter while the first is in use.
  auto second = mounter.mount(url, "Other (Orvel)");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(fs::path(*second).filename(), "H");
  mounter.unmount(*second);

  // The drive's cache is its own; the unmount takes it away with what it held.
  EXPECT_FALSE(files_holding(config_.cache_root, "hello drive").empty());
  fs::remove(files / "folder" / "moved.txt");
  mounter.unmount(*drive);
  EXPECT_TRUE(fs::is_empty(config_.cache_root / config_.owner));
  EXPECT_TRUE(files_holding("/var/cache/davfs2", "hello drive").empty());
  // The controller's folder holds what was written, and the drive left nothing behind.
  EXPECT_TRUE(fs::is_directory(base_ / "share" / "folder"));
  EXPECT_FALSE(fs::exists(base_ / "share" / "folder" / "moved.txt"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(config_.drives_root / std::to_string(uid) / "Ann B (Orvel)")));
}

// A run that ended without unmounting leaves its drive, letter, label and cache: the next
// start of the same service clears them, and the next drive gets the first letter again. A
// drive of another service (another data folder) stays mounted and working meanwhile.
TEST_F(DriveMount, AStartClearsOnlyWhatItsOwnEarlierRunLeft) {
  if (!davfs_available()) GTEST_SKIP() << "davfs2 or /dev/fuse is missing";
  const auto uid = sign_in_user();
  auto url = start_gateway(true);
  auto user_dir = config_.drives_root / std::to_string(uid);
  auto own = config_.cache_root / config_.owner;
  {
    DavfsMounter crashed(config_);
    auto drive = crashed.mount(url, "Left (Orvel)");
    ASSERT_TRUE(drive) << drive.error();
    std::ofstream(fs::path(*drive) / "s" / "left.txt") << "left behind";
  }
  auto other_config = config_;
  other_config.owner = "svc-test-other";
  DavfsMounter other(other_config);
  auto other_drive = other.mount(url, "Other (Orvel)");
  ASSERT_TRUE(other_drive) << other_drive.error();
  EXPECT_EQ(fs::path(*other_drive), user_dir / "H");
  std::ofstream(fs::path(*other_drive) / "s" / "other.txt") << "still here";

  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(user_dir / "Left (Orvel)")));
  ASSERT_FALSE(fs::is_empty(own));
  // A link in the cache is removed as a link: what it names stays.
  std::ofstream(base_ / "elsewhere") << "keep";
  fs::create_symlink(base_ / "elsewhere", own / "1-G");

  // A service that never ran here finds nothing of its own; then the crashed one starts again.
  auto never = config_;
  never.owner = "svc-test-never";
  service::clean_earlier_drives(never);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(user_dir / "Left (Orvel)")));
  service::clean_earlier_drives(config_);

  std::ifstream mounts("/proc/mounts");
  for (std::string line; std::getline(mounts, line);)
    EXPECT_EQ(line.find((user_dir / "G").string()), std::string::npos) << line;
  EXPECT_TRUE(fs::is_empty(own));
  EXPECT_TRUE(fs::exists(base_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(user_dir / "Left (Orvel)")));
  EXPECT_FALSE(fs::exists(user_dir / "G"));
  // The other service's drive still works, and its files reach its controller.
  EXPECT_EQ(fs::read_symlink(user_dir / "Other (Orvel)"), "H");
  std::string back;
  std::getline(std::ifstream(fs::path(*other_drive) / "s" / "other.txt"), back);
  EXPECT_EQ(back, "still here");
  std::ofstream(fs::path(*other_drive) / "s" / "later.txt") << "saved later";
  EXPECT_FALSE(fs::is_empty(other_config.cache_root / other_config.owner));

  DavfsMounter next(config_);
  auto drive = next.mount(url, "Next (Orvel)");
  ASSERT_TRUE(drive) << drive.error();
  EXPECT_EQ(fs::path(*drive), user_dir / "G");
  next.unmount(*drive);
  other.unmount(*other_drive);
  std::getline(std::ifstream(base_ / "share" / "later.txt"), back);
  EXPECT_EQ(back, "saved later");
}

bool listed_in_mounts(const fs::path& dir) {
  std::ifstream mounts("/proc/mounts");
  for (std::string line; std::getline(mounts, line);)
    if (line.find(" " + dir.string() + " ") != std::string::npos) return true;
  return false;
}

// A drive daemon killed during a save: the drive is taken away and the session told; davfs2's
// PID file goes with it, so the next share of that user mounts again, in the same session (the
// same mounter) and in a new one.
TEST_F(DriveMount, ADaemonKilledDuringASaveIsTakenAwayAndTheNextShareMounts) {
  if (!davfs_available()) GTEST_SKIP() << "davfs2 or /dev/fuse is missing";
  const auto uid = sign_in_user();
  auto url = start_gateway(true);
  auto user_dir = config_.drives_root / std::to_string(uid);
  auto mounter = std::make_shared<DavfsMounter>(config_);
  auto drive = mounter->mount(url, "Crash (Orvel)");
  ASSERT_TRUE(drive) << drive.error();
  const fs::path dir = *drive;
  ASSERT_TRUE(fs::exists(service::davfs_pid_file(config_, dir))) << service::davfs_pid_file(config_, dir);
  std::promise<std::string> lost;
  mounter->watch(*drive, [&lost](std::string reason) { lost.set_value(std::move(reason)); });

  {
    std::ofstream save(dir / "s" / "big.bin", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) save << block;
    save.flush();
    auto daemons = daemons_serving(dir);
    ASSERT_EQ(daemons.size(), 1u);
    ::kill(daemons.front(), SIGKILL);
    auto told = lost.get_future();
    ASSERT_EQ(told.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(told.get(), service::kDriveDaemonEnded);
  }
  EXPECT_FALSE(listed_in_mounts(dir));
  EXPECT_FALSE(fs::exists(service::davfs_pid_file(config_, dir)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(user_dir / "Crash (Orvel)")));
  EXPECT_TRUE(fs::is_empty(config_.cache_root / config_.owner));
  mounter->unmount(*drive);  // the session's own stop later finds nothing to do

  for (bool same_session : {true, false}) {
    SCOPED_TRACE(same_session ? "same session" : "new session");
    auto next = same_session ? mounter : std::make_shared<DavfsMounter>(config_);
    auto again = next->mount(url, "Again (Orvel)");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(fs::path(*again), user_dir / "G");
    std::ofstream(fs::path(*again) / "s" / "after.txt") << "after the crash";
    next->unmount(*again);
    std::string back;
    std::getline(std::ifstream(base_ / "share" / "after.txt"), back);
    EXPECT_EQ(back, "after the crash");
  }
}

// A PID file that names no live mount.davfs of its mount (a daemon killed in an earlier run,
// whose pid is now another program's) no longer keeps that letter from mounting.
TEST_F(DriveMount, AStalePidFileIsRemovedBeforeMounting) {
  if (!davfs_available()) GTEST_SKIP() << "davfs2 or /dev/fuse is missing";
  const auto uid = sign_in_user();
  auto url = start_gateway(true);
  auto dir = config_.drives_root / std::to_string(uid) / "G";
  auto pid_file = service::davfs_pid_file(config_, dir);
  fs::create_directories(pid_file.parent_path());
  std::ofstream(pid_file) << ::getpid() << "\n";
  DavfsMounter mounter(config_);
  auto drive = mounter.mount(url, "P (Orvel)");
  ASSERT_TRUE(drive) << drive.error();
  EXPECT_EQ(fs::path(*drive), dir);
  mounter.unmount(*drive);
}

TEST_F(DriveMount, ReadOnlyDriveRefusesWrites) {
  if (!davfs_available()) GTEST_SKIP() << "davfs2 or /dev/fuse is missing";
  sign_in_user();
  std::ofstream(base_ / "share" / "given.txt") << "read me";
  auto url = start_gateway(false);
  DavfsMounter mounter(config_);
  auto drive = mounter.mount(url, "R (Orvel)");
  ASSERT_TRUE(drive) << drive.error();
  std::string text;
  std::getline(std::ifstream(fs::path(*drive) / "s" / "given.txt"), text);
  EXPECT_EQ(text, "read me");
  {
    std::ofstream out(fs::path(*drive) / "s" / "new.txt");
    out << "no";
  }
  mounter.unmount(*drive);
  EXPECT_FALSE(fs::exists(base_ / "share" / "new.txt"));
}

// A controller that answers a listing with far more entries than any honest one: the drive's
// listing fails, the user's ls returns, and the next honest listing and the unmount work.
TEST_F(DriveMount, AnOversizedListingLeavesTheDriveUsable) {
  if (!davfs_available()) GTEST_SKIP() << "davfs2 or /dev/fuse is missing";
  sign_in_user();
  fs::create_directory(base_ / "share" / "big");
  std::ofstream(base_ / "share" / "big" / "real.txt") << "real";
  auto url = start_gateway(false);
  auto oversized = std::make_shared<std::atomic<bool>>(true);
  answerer_->set_override([oversized](const DriveOp& op) -> std::optional<DriveResult> {
    auto* list = std::get_if<DriveOp::List>(&op.value);
    if (!list || list->path != "/s/big" || !*oversized) return std::nullopt;
    DriveResult::Entries listing;
    listing.entries.reserve(740'000);
    for (std::size_t i = 0; i < 740'000; ++i) listing.entries.push_back(FsEntry{std::to_string(i), false, 1, 0});
    return DriveResult{std::move(listing)};
  });
  DavfsMounter mounter(config_);
  auto drive = mounter.mount(url, "Big (Orvel)");
  ASSERT_TRUE(drive) << drive.error();
  const auto big = (fs::path(*drive) / "s" / "big").string();
  auto began = std::chrono::steady_clock::now();
  std::string listed;
  auto code = service::run_tool({"/bin/ls", big}, std::chrono::milliseconds(60'000), &listed);
  ASSERT_TRUE(code.has_value()) << "ls did not return";
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(listed.find("739999"), std::string::npos);

  *oversized = false;
  // davfs2 keeps a listing for a moment before it asks again.
  bool honest = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !honest && std::chrono::steady_clock::now() < deadline;) {
    code = service::run_tool({"/bin/ls", big}, std::chrono::milliseconds(30'000), &listed);
    ASSERT_TRUE(code.has_value()) << "ls did not return";
    honest = *code == 0 && listed == "real.txt";
    if (!honest) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(honest) << listed;
  began = std::chrono::steady_clock::now();
  mounter.unmount(*drive);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(*drive));
}

TEST_F(DriveMount, GatewayThatNeverAnswers) {
  if (!davfs_available()) GTEST_SKIP() << "davfs2 or /dev/fuse is missing";
  const auto uid = sign_in_user();
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(server, 8);  // accepted by the kernel, never read
  socklen_t len = sizeof(a);
  ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  config_.mount_limit = std::chrono::milliseconds(2'000);
  DavfsMounter mounter(config_);
  auto began = std::chrono::steady_clock::now();
  auto drive = mounter.mount("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/T", "S (Orvel)");
  EXPECT_FALSE(drive);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  EXPECT_TRUE(fs::is_empty(config_.drives_root / std::to_string(uid)));
  ::close(server);
}

}  // namespace
}  // namespace orvel::test
