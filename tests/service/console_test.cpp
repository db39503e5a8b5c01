// Who is at the console: only a server that really serves the display's socket names its user;
// a display served by root is the sign-in screen; a socket planted where nothing was served names
// nobody. A real unprivileged user and sockets served by processes of their own.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/test_user.hpp"
#include "orvel-service/agent_launch.hpp"
#include "orvel-service/user_context.hpp"

namespace orvel::service {
namespace {

namespace fs = std::filesystem;

// A socket file bound and left without a listener, given to `owner`.
void plant_socket(const fs::path& path, uid_t owner) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root: the suite makes a user and serves sockets as it";
    home_ = scratch_.folder("home", 0, 0);
    user_.emplace(home_);
    ASSERT_TRUE(user_->ok()) << "useradd failed";
    ::unsetenv("ORVEL_CONSOLE_DISPLAY");
    seat_.emplace(scratch_.root() / "x11");
  }
  std::optional<ConsoleDisplay> console() { return find_console_display(seat_->dir()); }

  test::Scratch scratch_;
  fs::path home_;
  std::optional<test::TestUser> user_;
  std::optional<test::ConsoleSocket> seat_;
};

TEST_F(Console, OnlyAServedSocketNamesItsUser) {
  // Root's server: the sign-in screen.
  auto greeter = console();
  ASSERT_TRUE(greeter);
  EXPECT_EQ(greeter->uid, 0u);
  EXPECT_FALSE(greeter->signed_in());
  EXPECT_TRUE(greeter->served);

  seat_->sign_in(user_->uid());
  auto signed_in = console();
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->uid, user_->uid());
  EXPECT_TRUE(signed_in->signed_in());

  // The user's server went away leaving its socket: still that user's console, without a server.
  seat_->crash();
  auto gone = console();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->uid, user_->uid());
  EXPECT_FALSE(gone->served);

  // Another user binds the socket where nothing is served: nobody's console.
  seat_->sign_out();
  plant_socket(seat_->path(), 65534);
  EXPECT_FALSE(console());
  // Nor a server of one user on the socket file of another.
  fs::remove(seat_->path());
  seat_->sign_in(user_->uid());
  ASSERT_EQ(::lchown(seat_->path().c_str(), 65534, static_cast<gid_t>(-1)), 0);
  EXPECT_FALSE(console());
}

TEST_F(Console, APlantedSocketThatWasNeverServedNamesNobody) {
  fs::path dir = scratch_.root() / "other-x11";
  fs::create_directories(dir);
  plant_socket(dir / "X0", user_->uid());
  EXPECT_FALSE(find_console_display(dir));
  LinuxUserContext context(dir);
  EXPECT_FALSE(context.impersonate().first);
  EXPECT_EQ(context.unavailable_reason(), kNobodySignedIn);
}

// The sign-in screen: the session exists, but nothing is done as root for the controller.
TEST_F(Console, ARootConsoleIsNobodySignedIn) {
  LinuxUserContext context(seat_->dir());
  EXPECT_FALSE(context.account());
  std::thread([&] {
    auto [ok, guard] = context.impersonate();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(guard);
    EXPECT_EQ(::geteuid(), 0u);
  }).join();
  EXPECT_EQ(context.unavailable_reason(), kNobodySignedIn);
  EXPECT_EQ(context.user_roots(), std::vector<std::string>{"/"});
}

}  // namespace
}  // namespace orvel::service
