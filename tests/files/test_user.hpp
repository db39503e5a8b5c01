// A real unprivileged user for the suites that check what runs as the console user, the served
// console socket that names it as signed in, and a scratch folder it can reach. Needs root.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvel::test {

inline bool is_root() { return ::geteuid() == 0; }

// Runs a program without a shell, its output discarded; its exit status, or -1.
inline int run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Suites run side by side and the account tools lock the password files: try again for a while.
inline bool run_account_tool(std::vector<std::string> args) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (run_quietly(args) == 0) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

constexpr const char* kTestUserPrefix = "orvel-test-";

// Users left behind by suites that crashed: their process is gone.
inline void remove_stale_test_users() {
  std::vector<std::string> stale;
  std::ifstream passwd("/etc/passwd");
  std::string line;
  while (std::getline(passwd, line)) {
    auto name = line.substr(0, line.find(':'));
    if (!name.starts_with(kTestUserPrefix)) continue;
    auto pid = name.substr(std::strlen(kTestUserPrefix));
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!std::filesystem::exists("/proc/" + pid)) stale.push_back(name);
  }
  for (auto& name : stale) (void)run_account_tool({"userdel", name});
}

// "orvel-test-<pid>", a system user with its own group, removed again when dropped.
class TestUser {
 public:
  explicit TestUser(const std::filesystem::path& home) : name_(kTestUserPrefix + std::to_string(::getpid())) {
    remove_stale_test_users();
    if (!run_account_tool({"useradd", "--system", "--no-create-home", "--user-group", "--home-dir", home.string(),
                           "--shell", "/usr/sbin/nologin", name_}))
      return;
    created_ = true;
    if (passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~TestUser() {
    if (created_) (void)run_account_tool({"userdel", name_});
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool ok() const { return created_ && uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A folder standing in for /tmp/.X11-unix with the socket X<number> of the console display
// (":0", the default), served by a process of whoever is signed in: root at first (the sign-in
// screen), then the user of sign_in. The service believes only a socket that really is served.
class ConsoleSocket {
 public:
  explicit ConsoleSocket(const std::filesystem::path& dir, unsigned number = 0) : dir_(dir), number_(number) {
    std::filesystem::create_directories(dir_);
    serve(0);
  }
  ~ConsoleSocket() {
    stop();
    std::error_code ec;
    std::filesystem::remove(path(), ec);
  }
  ConsoleSocket(const ConsoleSocket&) = delete;
  ConsoleSocket& operator=(const ConsoleSocket&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path() const { return dir_ / ("X" + std::to_string(number_)); }
  pid_t server_pid() const { return pid_; }
  void sign_in(uid_t uid) {
    stop();
    std::error_code ec;
    std::filesystem::remove(path(), ec);
    serve(uid);
  }
  void sign_out() {
    stop();
    std::error_code ec;
    std::filesystem::remove(path(), ec);
  }
  // As a crash of the server leaves it: nobody serves the socket, which stays.
  void crash() { stop(); }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // A child that binds the socket, gives it to `uid`, listens as `uid` (a client sees the
  // effective ids of the listen as the peer's) and accepts until this process is gone.
  void serve(uid_t uid) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path().c_str());
    const bool change = uid != ::geteuid();
    const pid_t parent = ::getpid();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
      if (change && (::lchown(addr.sun_path, uid, static_cast<gid_t>(-1)) != 0 ||
                     ::syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0))
        ::_exit(1);
      if (::listen(fd, 64) != 0) ::_exit(1);
      // Back to root once listening: the credentials stay the user's, and a process of the
      // user's would keep its account from being removed.
      if (change && ::syscall(SYS_setresuid, static_cast<uid_t>(-1), ::getuid(), static_cast<uid_t>(-1)) != 0)
        ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) > 0) {
          int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) ::close(client);
        }
        if (::getppid() != parent) ::_exit(0);
      }
    }
    ::close(ready[1]);
    if (child < 0) {
      ::close(ready[0]);
      return;
    }
    pid_ = child;
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 10000) <= 0 || ::read(ready[0], &c, 1) != 1) stop();
    ::close(ready[0]);
  }

  std::filesystem::path dir_;
  unsigned number_ = 0;
  pid_t pid_ = -1;
};

// A scratch folder under the temporary folder that every user may enter; removed when dropped.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-files-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::chmod(root_.c_str(), 0755);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& root() const { return root_; }

  // A folder of `uid`'s own (0755), its parents made as root.
  std::filesystem::path folder(const std::filesystem::path& name, uid_t uid, gid_t gid) const {
    auto path = root_ / name;
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0755);
    ::chown(path.c_str(), uid, gid);
    return path;
  }

 private:
  std::filesystem::path root_;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvel::test
