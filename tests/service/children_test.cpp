// The programs the service starts (installer, user interface, mount.davfs, umount) start clean:
// no blocked or ignored signal, no descriptor of the service; the user's as that user. Each
// stand-in program writes its pid and then becomes `sleep`, which the test looks at and ends.
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "files/test_user.hpp"
#include "orvel-service/drive_mount.hpp"
#include "orvel-service/platform_linux.hpp"
#include "service/clean_child.hpp"
#include "service/desk_user.hpp"
#include "service/fake_x_server.hpp"
#include "service/harness.hpp"

namespace orvel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shell stand-in that records its pid in `pid_file` and then sleeps for `seconds`.
fs::path stand_in(const fs::path& path, const fs::path& pid_file, int seconds, const std::string& before = "") {
  std::ofstream(path) << "#!/bin/sh\n" << before << "echo $$ > " << pid_file.string() << "\nexec sleep " << seconds
                      << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// The stand-in once `sleep` is asleep: before that it is still the shell, with the script and
// the shell's saved descriptors open, or `sleep` reading its locale.
std::optional<pid_t> wait_sleeping(const fs::path& pid_file) {
  auto pid = test::wait_pid_file(pid_file);
  if (!pid) return std::nullopt;
  const auto proc = "/proc/" + std::to_string(*pid);
  for (int i = 0; i < 1000; ++i) {
    // 230: clock_nanosleep on x86-64.
    if (test::read_text(proc + "/comm") == "sleep\n" && test::read_text(proc + "/syscall").starts_with("230 "))
      return pid;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

void end_process(pid_t pid) { ::kill(pid, SIGKILL); }

class Children : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(user.ok()) << "useradd failed";
    ::chmod(out.c_str(), 0777);  // the user's program writes its pid here
  }
  void TearDown() override { ::unsetenv("ORVEL_CONSOLE_DISPLAY"); }

  test::TempDirs dirs;
  orvel::test::Scratch scratch;
  fs::path out = scratch.folder("out", 0, 0);
  DeskUser user;
};

TEST_F(Children, InstallerStartsClean) {
  ::setenv("ORVEL_DATA_DIR", dirs.data.c_str(), 1);
  auto installer = stand_in(dirs.root / "setup.msi", out / "installer.pid", 30);
  LinuxPlatform platform(core::os::Registry(dirs.reg));
  {
    test::ServiceLikeThread service_like(dirs.root / "marker");
    ASSERT_TRUE(service_like.ok());
    ASSERT_TRUE(platform.install_update(installer, "1.2.3"));
  }
  auto pid = wait_sleeping(out / "installer.pid");
  ASSERT_TRUE(pid);
  test::expect_clean(*pid);
  end_process(*pid);
  ::unsetenv("ORVEL_DATA_DIR");
}

TEST_F(Children, UserInterfaceStartsCleanAsTheConsoleUserAndNeverForRoot) {
  PlatformConfig config;
  config.ui_program = stand_in(scratch.root() / "Vantorelle", out / "ui.pid", 30);
  LinuxPlatform platform(core::os::Registry(dirs.reg), config);
  {
    // The sign-in screen: nobody to start it for.
    test::FakeXServer greeter(test::FakeXServer::Mode::NeverAnswer, 0);
    ASSERT_TRUE(greeter.ok());
    ::setenv("ORVEL_CONSOLE_DISPLAY", greeter.display().c_str(), 1);
    platform.restart_ui();
    EXPECT_FALSE(test::wait_pid_file(out / "ui.pid", 1s));
  }
  test::FakeXServer console(test::FakeXServer::Mode::NeverAnswer, user.uid());
  ASSERT_TRUE(console.ok());
  ::setenv("ORVEL_CONSOLE_DISPLAY", console.display().c_str(), 1);
  {
    test::ServiceLikeThread service_like(dirs.root / "marker");
    ASSERT_TRUE(service_like.ok());
    platform.restart_ui();
  }
  auto pid = wait_sleeping(out / "ui.pid");
  ASSERT_TRUE(pid);
  test::expect_clean(*pid);
  const auto uid = std::to_string(user.uid());
  EXPECT_EQ(test::status_field(*pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  end_process(*pid);
}

TEST_F(Children, MountAndUnmountToolsStartClean) {
  test::FakeXServer console(test::FakeXServer::Mode::NeverAnswer, user.uid());
  ASSERT_TRUE(console.ok());
  ::setenv("ORVEL_CONSOLE_DISPLAY", console.display().c_str(), 1);
  DriveMountConfig config;
  config.drives_root = dirs.root / "drives";
  config.fuse_device = "/dev/null";
  config.mounts_table = dirs.root / "mounts";
  std::ofstream(config.mounts_table).flush();
  // The stand-in mount.davfs reports the folder it was given as mounted, as the real one would.
  config.mount_programs.assign(1, stand_in(dirs.root / "mount.davfs", out / "mount.pid", 2,
                                           "echo \"fake $2 davfs rw 0 0\" > " + config.mounts_table.string() + "\n"));
  config.umount_programs.assign(1, stand_in(dirs.root / "umount", out / "umount.pid", 2));
  DavfsMounter mounter(config);

  test::ServiceLikeThread service_like(dirs.root / "marker");
  ASSERT_TRUE(service_like.ok());
  auto mounted = std::async(std::launch::async, [&] { return mounter.mount("http://127.0.0.1:1/x", "Share"); });
  auto pid = wait_sleeping(out / "mount.pid");
  ASSERT_TRUE(pid);
  test::expect_clean(*pid);
  auto drive = mounted.get();
  ASSERT_TRUE(drive) << drive.error();

  auto unmounted = std::async(std::launch::async, [&] { mounter.unmount(*drive); });
  pid = wait_sleeping(out / "umount.pid");
  ASSERT_TRUE(pid);
  test::expect_clean(*pid);
  unmounted.get();
}

}  // namespace
}  // namespace orvel::service
