/*
 * Exercises the local pipe end to end over real Unix sockets: who may connect, how a peer is
 * identified, which directories are accepted, who holds a name and how long each side waits. Each
 * test gets its own temporary directory and io_context, and the coroutines of both listener and
 * client run on that one context through run_for. Peers under another uid are forked children that
 * use raw sockets and report through their exit code, so the tests that switch users assert that
 * they run as root. A child that has connected ends only when the parent closes its side, so the
 * accepted stream is reset before the child is waited for.
 */
#include "orvel-core/ipc/pipe.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/run.hpp"

namespace orvel::core::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvel::test::run_for;

// Used as a bare number for both uid and gid, so no account with it has to exist. kOtherUid + 1
// serves as a third user where a test needs one.
constexpr std::uint32_t kOtherUid = 23456;

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-pipes-XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, so the path is read from tmpl afterwards. It
    // creates the directory as 0700, which would keep other users from reaching anything below it.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(tmpl, 0755);  // the children below run as other users
    dir_ = root_ / "pipes";  // created by the first listener
  }
  // Runs after the locals of the test body are destroyed, so the listeners are gone before their
  // sockets and lock files are deleted with the tree.
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Without an owner the socket's mode follows the third argument of create_listener: the tests
  // see 0666 for false and 0600 for true. With an owner it is 0600 and belongs to that uid.
  ListenerOptions options(std::optional<std::uint32_t> owner = {}) const {
    ListenerOptions o;
    o.dir = dir_;
    o.owner = owner;
    return o;
  }
  ConnectOptions connect_options() const {
    ConnectOptions o;
    o.dir = dir_;
    return o;
  }

  // Connects from a child process running as `uid`; returns what the child saw: 0 connected and
  // wrote, otherwise the errno of its connect.
  pid_t connect_as(std::uint32_t uid, const std::string& path) {
    // The child leaves through _exit on every path, so it runs neither the remaining tests nor the
    // fixture's TearDown, which would delete the directory under the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first: once setuid has given up root, the process may no longer change its
      // group. Codes 100 and 101 report trouble in the child other than a failed connect.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size());
      // An exit status carries only eight bits, so the errno has to fit. EACCES is 13, and 13 &
      // 0x7f is still 13, so callers can compare it directly.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(errno & 0x7f);
      // The parent may already have closed its end: that is no failure of the child's.
      char c = 'x';
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE. Without it SIGPIPE would kill the
      // child and exit_code would return -1.
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 && errno != EPIPE && errno != ECONNRESET) ::_exit(101);
      ::read(fd, &c, 1);  // until the parent closes
      ::_exit(0);
    }
    return pid;
  }
  // Blocks until the child has ended and reaps it, so it works once per pid. A child that
  // connected sits in its read until the parent closes, so calling this with the stream still open
  // would hang. A child killed by a signal gives -1.
  static int exit_code(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  asio::io_context io_;
  std::filesystem::path root_, dir_;
};

TEST_F(PipeTest, IdentifiesRootAsLocalSystemAndOthersByUid) {
  ASSERT_EQ(::geteuid(), 0u) << "the identity tests need root";
  auto listener = create_listener(io_.get_executor(), kControlPipeName, false, options());
  ASSERT_TRUE(listener) << listener.error().text();
  struct stat st{};
  ASSERT_EQ(::stat(listener->path().c_str(), &st), 0);
  // Anyone may connect to the control pipe; what a client is comes from its identity after the
  // accept. The directory's 0755 lets others reach the socket but not replace it.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Root, through the real client.
  auto root = run_for(io_, [](LocalListener& l, ConnectOptions o) -> asio::awaitable<IoResult<PipeClient>> {
    // One coroutine can play both sides because a connect completes as soon as the kernel queues
    // it. The accept that follows then takes it from the queue.
    auto client = co_await connect_local_pipe(std::string(kControlPipeName), o);
    if (!client) co_return std::unexpected(client.error());
    auto a = co_await l.accept_within(5s);
    if (!a) co_return std::unexpected(a.error());
    co_return a->client;
  }(*listener, connect_options()));
  // The result has two layers: an empty optional means run_for gave up, and an error inside it
  // comes from the connect or the accept. Both have to be checked before the client is read.
  ASSERT_TRUE(root && *root) << (root ? (*root).error().text() : "timed out");
  EXPECT_EQ(**root, (PipeClient{"S-1-5-18", true, 0}));

  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  pid_t child = connect_as(nobody->pw_uid, listener->path());
  auto other = run_for(io_, listener->accept_within(5s));
  ASSERT_TRUE(other && *other) << (other ? (*other).error().text() : "timed out");
  // Users other than root get their uid appended to a fixed prefix, so a uid of 65534 would read
  // S-1-22-1-65534.
  EXPECT_EQ((*other)->client.user_sid, "S-1-22-1-" + std::to_string(nobody->pw_uid));
  EXPECT_FALSE((*other)->client.elevated);
  EXPECT_EQ((*other)->client.uid, nobody->pw_uid);
  (*other)->stream.reset();
  EXPECT_EQ(exit_code(child), 0);
}

TEST_F(PipeTest, AgentAndViewerPipesAdmitOnlyTheirUser) {
  ASSERT_EQ(::geteuid(), 0u);
  auto agent = create_listener(io_.get_executor(), fresh_pipe_name("agent"), true, options());
  auto viewer = create_listener(io_.get_executor(), fresh_pipe_name("viewer"), false, options(kOtherUid));
  ASSERT_TRUE(agent && viewer);
  struct stat st{};
  ASSERT_EQ(::stat(agent->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(viewer->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The listener is created by root, yet the socket file has to end up owned by the viewer's user,
  // or mode 0600 would shut that user out as well.
  EXPECT_EQ(st.st_uid, kOtherUid);

  // Connecting needs write permission on the socket file, so the kernel refuses these two before
  // anything is queued. That is why no accept runs here, and why the children end without the
  // parent closing a stream.
  EXPECT_EQ(exit_code(connect_as(kOtherUid, agent->path())), EACCES);
  EXPECT_EQ(exit_code(connect_as(kOtherUid + 1, viewer->path())), EACCES);

  pid_t child = connect_as(kOtherUid, viewer->path());
  auto accepted = run_for(io_, viewer->accept_within(5s));
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ((*accepted)->client.uid, kOtherUid);
  (*accepted)->stream.reset();
  EXPECT_EQ(exit_code(child), 0);
}

// A program of another user squatting on the name of a stopped service hears nothing.
TEST_F(PipeTest, ClientRefusesAServerOfAnotherUser) {
  ASSERT_EQ(::geteuid(), 0u);
  std::filesystem::create_directory(dir_);
  // The other user has to own the directory, because binding a socket creates a file in it.
  ASSERT_EQ(::chown(dir_.c_str(), kOtherUid, kOtherUid), 0);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // Worked out before the fork, so the child binds exactly the path that the client will look up.
  const std::string path = local_pipe_path(kControlPipeName, dir_);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(100);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) ::_exit(101);
    ::chmod(path.c_str(), 0666);
    char c = 1;
    ::write(ready[1], &c, 1);
    // The kernel lets the client in, since the socket is 0666 and listening. The refusal must
    // therefore come from the client's own check of who serves the pipe.
    int peer = ::accept(fd, nullptr, nullptr);
    char buf[16];
    ssize_t n = ::read(peer, buf, sizeof buf);  // 0: the client closed without a byte
    ::_exit(n == 0 ? 0 : 102);
  }
  ::close(ready[1]);
  char c;
  // The byte arrives only after bind and listen have succeeded, so the connect below cannot come
  // too early. The parent has closed its own write end, so if the child dies first the read
  // returns 0 instead of blocking.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto r = run_for(io_, [](ConnectOptions o) -> asio::awaitable<IoResult<void>> {
    auto client = co_await connect_local_pipe(std::string(kControlPipeName), o);
    if (!client) co_return std::unexpected(client.error());
    co_return IoResult<void>{};
  }(connect_options()));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, IoErrorKind::PermissionDenied);
  EXPECT_EQ(exit_code(pid), 0);
  for (int fd : {ready[0], done[0], done[1]}) ::close(fd);
}

TEST_F(PipeTest, OneHolderPerNameAndStaleSocketsAreReplaced) {
  auto first = create_listener(io_.get_executor(), kControlPipeName, false, options());
  ASSERT_TRUE(first);
  // The name counts as taken even within one process, and the failure is reported as AddrInUse
  // rather than by taking the pipe over.
  auto second = create_listener(io_.get_executor(), kControlPipeName, false, options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoErrorKind::AddrInUse);

  // The refused copy leaves the holder's pipe as it was: still there and still served.
  const std::string path = first->path();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
  auto served = run_for(io_, [](LocalListener& l, ConnectOptions o) -> asio::awaitable<bool> {
    auto c = co_await connect_local_pipe(std::string(kControlPipeName), o);
    auto a = co_await l.accept_within(5s);
    co_return c && a;
  }(*first, connect_options()));
  EXPECT_TRUE(served && *served);

  *first = std::move(*create_listener(io_.get_executor(), "other", false, options()));
  EXPECT_FALSE(std::filesystem::exists(path));  // dropped listeners remove their socket

  // A socket file left by a copy that died is replaced.
  { std::ofstream(path) << "stale"; }
  // Binding fails on a path that already exists, so the listener has to clear the leftover first.
  // A file at the path must not be taken for a living holder of the name.
  auto again = create_listener(io_.get_executor(), kControlPipeName, false, options());
  ASSERT_TRUE(again) << again.error().text();
  auto ok = run_for(io_, [](LocalListener& l, ConnectOptions o) -> asio::awaitable<bool> {
    auto c = co_await connect_local_pipe(std::string(kControlPipeName), o);
    auto a = co_await l.accept_within(5s);
    co_return c && a;
  }(*again, connect_options()));
  EXPECT_TRUE(ok && *ok);
}

// Whoever can write in the pipe directory could put their own socket in place of the service's.
TEST_F(PipeTest, RefusesAPipeDirectoryOthersControl) {
  const auto good = root_ / "good";
  ASSERT_TRUE(std::filesystem::create_directory(good));
  // The make function builds the directory at a path that does not exist yet, and why is the tail
  // of the expected message. The second case gives "the pipe directory <root>/case1 can be written
  // by other users".
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* why;  // empty: accepted
  };
  const bool root = ::geteuid() == 0;
  // The modes are set with chmod after creation, because the umask would otherwise strip bits such
  // as group and world write from them.
  std::vector<Case> cases = {
      {"own, 0700", [](const auto& d) { std::filesystem::create_directory(d); ::chmod(d.c_str(), 0700); }, ""},
      {"world-writable", [](const auto& d) { std::filesystem::create_directory(d); ::chmod(d.c_str(), 0777); },
       "can be written by other users"},
      {"sticky, world-writable", [](const auto& d) { std::filesystem::create_directory(d); ::chmod(d.c_str(), 01777); },
       "can be written by other users"},
      {"group-writable", [](const auto& d) { std::filesystem::create_directory(d); ::chmod(d.c_str(), 0775); },
       "can be written by other users"},
      {"a link to a good directory", [&](const auto& d) { std::filesystem::create_directory_symlink(good, d); },
       "is a symbolic link"},

      {"a file", [](const auto& d) { std::ofstream(d) << "x"; }, "is not a directory"},
  };
  // Only root can give a directory to another user, so this case is left out in an ordinary run.
  if (root) {
    cases.push_back({"another user's", [](const auto& d) {
                       std::filesystem::create_directory(d);
                       ::chmod(d.c_str(), 0755);
                       ::chown(d.c_str(), kOtherUid, kOtherUid);
                     }, "belongs to another user"});
  }
  int i = 0;
  for (const auto& c : cases) {
    const auto dir = root_ / ("case" + std::to_string(i++));
    c.make(dir);
    ListenerOptions o;
    o.dir = dir;
    auto l = create_listener(io_.get_executor(), kControlPipeName, false, o);
    if (*c.why == '\0') {
      // The message after << is evaluated only when the expectation fails, so error() is not
      // called on a listener that was created.
      EXPECT_TRUE(l) << c.name << ": " << l.error().text();
      continue;
    }
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().kind, IoErrorKind::PermissionDenied) << c.name;
    EXPECT_EQ(l.error().text(), "the pipe directory " + dir.string() + " " + c.why) << c.name;
  }
  // Named with a trailing slash, a link must not be followed either.
  const auto link = root_ / "link";
  std::filesystem::create_directory_symlink(good, link);
  ListenerOptions slash;
  // With a trailing slash the system resolves the link before looking at it, so a plain check
  // would see the good directory behind it.
  slash.dir = link.string() + "/";
  auto through = create_listener(io_.get_executor(), kControlPipeName, false, slash);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().text(), "the pipe directory " + slash.dir.string() + " is a symbolic link");
  EXPECT_TRUE(std::filesystem::is_empty(good));  // nothing was made through a link

  // A directory the listener makes is 0755 whatever the umask.
  const mode_t old = ::umask(077);
  ListenerOptions o;
  o.dir = root_ / "made";
  auto made = create_listener(io_.get_executor(), kControlPipeName, false, o);
  ::umask(old);
  // The umask is put back before the first assertion, so an early return cannot leave it changed.
  // Under 077 a directory created as 0755 would come out as 0700, so the mode expected below has
  // to be set explicitly.
  ASSERT_TRUE(made) << made.error().text();
  struct stat st{};
  ASSERT_EQ(::stat(o.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(made->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(PipeTest, AcceptWithinTimesOutAndKeepsEarlyClients) {
  auto l = create_listener(io_.get_executor(), kControlPipeName, false, options());
  ASSERT_TRUE(l);
  // The outer optional must hold a value: it shows that accept_within ended by its own 30ms limit
  // and not by that of run_for.
  auto none = run_for(io_, l->accept_within(30ms));
  ASSERT_TRUE(none);
  ASSERT_FALSE(*none);
  EXPECT_EQ(none->error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(none->error().text(), "nobody connected to the local pipe");

  // Two clients that connected before anyone accepted are each returned without waiting.
  auto clients = run_for(io_, [](ConnectOptions o) -> asio::awaitable<int> {
    auto a = co_await connect_local_pipe(std::string(kControlPipeName), o);
    auto b = co_await connect_local_pipe(std::string(kControlPipeName), o);
    co_return (a ? 1 : 0) + (b ? 1 : 0);
  }(connect_options()));
  // An empty optional never equals 2, so this also fails when the connects did not finish in time.
  ASSERT_EQ(clients, 2);
  for (int i = 0; i < 2; ++i) {
    // The client ends were closed when the coroutine above returned, yet the queued connections
    // are still handed out. 1ms leaves no room to wait for a new one.
    auto a = run_for(io_, l->accept_within(1ms));
    ASSERT_TRUE(a && *a);
  }
}

TEST_F(PipeTest, ConnectWaitsOutABusyPipe) {
  auto opts = options();
  opts.backlog = 0;  // one queued client fills it
  auto l = create_listener(io_.get_executor(), kControlPipeName, false, opts);
  ASSERT_TRUE(l);
  auto co = connect_options();
  // Five attempts with 20ms after each make 100ms in all, the lower bound checked for the busy
  // pipe below.
  co.attempts = 5;
  co.retry_delay = 20ms;

  auto missing = run_for(io_, [](ConnectOptions o) -> asio::awaitable<IoErrorKind> {
    auto c = co_await connect_local_pipe("Vantorelle.viewer.none", o);
    // A connect that succeeds is mapped to Other, so it fails the comparison with NotFound.
    co_return c ? IoErrorKind::Other : c.error().kind;
  }(co));
  EXPECT_EQ(missing, IoErrorKind::NotFound);

  auto busy = run_for(io_, [](ConnectOptions o) -> asio::awaitable<std::pair<std::string, async::Duration>> {
    auto first = co_await connect_local_pipe(std::string(kControlPipeName), o);
    // EXPECT is used inside coroutines because the ASSERT macros contain a plain return, which a
    // coroutine may not have.
    EXPECT_TRUE(first);
    auto start = async::Clock::now();
    auto second = co_await connect_local_pipe(std::string(kControlPipeName), o);
    co_return std::pair{second ? std::string("connected") : second.error().text(),
                        async::Clock::now() - start};
  }(co));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->first, "pipe busy");
  EXPECT_GE(busy->second, 100ms);  // five attempts, each followed by its wait
  EXPECT_LT(busy->second, 2s);

  // When the waiting client is accepted during the retries, the next attempt gets in.
  auto freed = run_for(io_, [](LocalListener& l, ConnectOptions o) -> asio::awaitable<bool> {
    // The queue is still filled by the first client of the busy check. Attempts fall at about 0,
    // 20 and 40ms; the accept at 30ms empties the queue, so the third attempt finds room.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 30ms);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await t.async_wait(asio::use_awaitable);
      auto a = co_await l.accept_within(1s);
      EXPECT_TRUE(a);
    }, asio::detached);
    auto c = co_await connect_local_pipe(std::string(kControlPipeName), o);
    co_return c.has_value();
  }(*l, co));
  EXPECT_TRUE(freed && *freed);
}

TEST(PipeNames, FreshNamesAreRandomLowercaseHex) {
  auto a = fresh_pipe_name("agent");
  auto b = fresh_pipe_name("agent");
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), std::string("Vantorelle.agent.").size() + 24);
  EXPECT_EQ(a.rfind("Vantorelle.agent.", 0), 0u);
  // "Vantorelle.agent." is 17 characters long, so the check starts at the first of the 24 random
  // digits.
  for (char c : a.substr(17)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

}  // namespace
}  // namespace orvel::core::ipc
