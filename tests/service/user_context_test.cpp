// Acting as the console user: a real unprivileged user of the suite's own, named as signed in by
// a console socket that the suite owns.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <latch>
#include <thread>

#include "files/test_user.hpp"
#include "orvel-service/user_context.hpp"

namespace orvel::service {
namespace {

namespace fs = std::filesystem;

struct Ids {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  std::vector<gid_t> groups;
};

// This thread's own ids, as the kernel keeps them for it.
Ids thread_ids() {
  Ids ids;
  ::syscall(SYS_getresuid, &ids.ruid, &ids.euid, &ids.suid);
  ::syscall(SYS_getresgid, &ids.rgid, &ids.egid, &ids.sgid);
  ids.groups.resize(256);
  long n = ::syscall(SYS_getgroups, ids.groups.size(), ids.groups.data());
  ids.groups.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  std::sort(ids.groups.begin(), ids.groups.end());
  return ids;
}

class UserContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root: the suite makes a user and acts as it";
    home_ = scratch_.folder("home", 0, 0);
    user_.emplace(home_);
    ASSERT_TRUE(user_->ok()) << "useradd failed";
    console_.emplace(scratch_.root() / "x11");
    console_->sign_in(user_->uid());
    secret_ = scratch_.root() / "secret";
    test::write_bytes(secret_, "root only");
    ::chmod(secret_.c_str(), 0600);
  }

  test::Scratch scratch_;
  fs::path home_, secret_;
  std::optional<test::TestUser> user_;
  std::optional<test::ConsoleSocket> console_;
};

TEST_F(UserContextTest, ImpersonationChangesTheCallingThreadAloneUntilTheGuardGoes) {
  LinuxUserContext context(console_->dir());
  ASSERT_TRUE(context.account());
  EXPECT_EQ(context.account()->uid, user_->uid());
  const Ids service = thread_ids();
  std::latch held(1), checked(1);

  std::thread worker([&] {
    const Ids before = thread_ids();
    {
      auto [ok, guard] = context.impersonate();
      EXPECT_TRUE(ok);
      const Ids as_user = thread_ids();
      EXPECT_EQ(as_user.euid, user_->uid());
      EXPECT_EQ(as_user.egid, user_->gid());
      EXPECT_EQ(as_user.groups, std::vector<gid_t>{user_->gid()});  // root's groups are gone
      EXPECT_EQ(as_user.ruid, 0u);  // kept, so that the thread can return
      errno = 0;
      EXPECT_FALSE(std::ifstream(secret_).is_open());
      EXPECT_EQ(errno, EACCES);
      held.count_down();
      checked.wait();
    }
    const Ids after = thread_ids();
    EXPECT_EQ(after.euid, before.euid);
    EXPECT_EQ(after.egid, before.egid);
    EXPECT_EQ(after.groups, before.groups);
    EXPECT_TRUE(std::ifstream(secret_).is_open());
  });
  // Meanwhile the rest of the process is still the service.
  held.wait();
  EXPECT_EQ(thread_ids().euid, service.euid);
  EXPECT_EQ(thread_ids().groups, service.groups);
  EXPECT_TRUE(std::ifstream(secret_).is_open());
  checked.count_down();
  worker.join();
}

// Already acting as the user (a service run by the console user itself): nothing to change, and
// nothing to undo when the guard goes.
TEST_F(UserContextTest, ActingAsTheUserAlreadyChangesNothing) {
  LinuxUserContext context(console_->dir());
  std::thread([&] {
    auto [ok, outer] = context.impersonate();
    ASSERT_TRUE(ok);
    {
      auto [again, inner] = context.impersonate();
      EXPECT_TRUE(again);
    }
    EXPECT_EQ(thread_ids().euid, user_->uid());
    outer.reset();
    EXPECT_EQ(thread_ids().euid, 0u);
  }).join();
}

TEST_F(UserContextTest, TheUserOfTheAdmissionIsTheOnlyOneActedFor) {
  LinuxUserContext context(console_->dir());
  console_->sign_in(65534);  // someone else now
  auto [ok, guard] = context.impersonate();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(guard);
  EXPECT_EQ(context.unavailable_reason(), kConsoleUserChanged);
  EXPECT_EQ(thread_ids().euid, 0u);

  console_->sign_in(user_->uid());  // back again: the same user
  EXPECT_TRUE(context.impersonate().first);
  console_->sign_out();
  EXPECT_FALSE(context.impersonate().first);
  EXPECT_EQ(context.unavailable_reason(), kNobodySignedIn);

  LinuxUserContext nobody(console_->dir());
  EXPECT_FALSE(nobody.impersonate().first);
  EXPECT_EQ(nobody.user_roots(), std::vector<std::string>{"/"});
}

TEST_F(UserContextTest, RootsAreTheProfileFoldersPresentThenTheFileSystemRoot) {
  scratch_.folder("home/Desktop", user_->uid(), user_->gid());
  fs::create_directory(scratch_.root() / "docs");
  fs::create_directory_symlink(scratch_.root() / "docs", home_ / "Documents");  // links are followed
  test::write_bytes(home_ / "Downloads", "a file, not a folder");
  LinuxUserContext context(console_->dir());
  EXPECT_EQ(context.user_roots(),
            (std::vector<std::string>{(home_ / "Desktop").string(), (home_ / "Documents").string(), "/"}));
  console_->sign_in(65534);
  EXPECT_EQ(context.user_roots(), std::vector<std::string>{"/"});
}

}  // namespace
}  // namespace orvel::service
