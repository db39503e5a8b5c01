#include "orvel-service/agent_launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace orvel::service {
namespace {

using core::ipc::IoError;
using core::ipc::IoErrorKind;

#ifndef P_PIDFD
constexpr int P_PIDFD = 3;
#endif

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

std::filesystem::path program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

std::optional<std::string> read_field(std::istream& in) {
  unsigned char len[2];
  if (!in.read(reinterpret_cast<char*>(len), 2)) return std::nullopt;
  std::string field((len[0] << 8) | len[1], '\0');
  if (!field.empty() && !in.read(field.data(), static_cast<std::streamsize>(field.size()))) return std::nullopt;
  return field;
}

std::optional<std::filesystem::path> home_of(unsigned uid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<ConsoleDisplay> find_console_display(const std::filesystem::path& socket_dir) {
  const char* env = std::getenv("ORVEL_CONSOLE_DISPLAY");
  std::string display = env && *env ? env : ":0";
  auto colon = display.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view number(display);
  number.remove_prefix(colon + 1);
  number = number.substr(0, number.find('.'));
  unsigned n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  struct stat st {};
  auto socket = socket_dir / fmt::format("X{}", n);
  if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return ConsoleDisplay{display, n, st.st_uid};
}

std::optional<XCookie> find_cookie(const std::filesystem::path& xauthority, unsigned number) {
  std::ifstream in(xauthority, std::ios::binary);
  if (!in) return std::nullopt;
  const auto wanted = std::to_string(number);
  // Entries: family (2 bytes), then address, display number, name and data, each with a 2-byte
  // big-endian length. An empty number matches every display.
  for (;;) {
    char family[2];
    if (!in.read(family, 2)) return std::nullopt;
    auto address = read_field(in);
    auto display = address ? read_field(in) : std::nullopt;
    auto name = display ? read_field(in) : std::nullopt;
    auto data = name ? read_field(in) : std::nullopt;
    if (!data) return std::nullopt;
    if ((display->empty() || *display == wanted) && !data->empty()) return XCookie{std::move(*name), std::move(*data)};
  }
}

std::optional<std::filesystem::path> console_xauthority(const ConsoleDisplay& console,
                                                        const std::optional<std::filesystem::path>& home_override) {
  auto home = home_override ? home_override : home_of(console.uid);
  if (!home) return std::nullopt;
  auto cookie = *home / ".Xauthority";
  if (!has_cookie_for(cookie, console.number)) return std::nullopt;
  return cookie;
}

SpawnedAgent::~SpawnedAgent() {
  if (pidfd_ < 0) return;
  if (reaped_ || try_reap()) {
    ::close(pidfd_);
    return;
  }
  // Dropping leaves the agent running; someone must still collect its exit, off the caller's
  // thread.
  std::thread([fd = pidfd_] {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }).detach();
}

bool SpawnedAgent::try_reap() {
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0) {
    if (info.si_pid == 0) return false;
    reaped_ = true;
    return true;
  }
  // ECHILD: collected elsewhere (SIGCHLD ignored); nothing is left to wait for.
  reaped_ = errno == ECHILD;
  return reaped_;
}

void SpawnedAgent::terminate() {
  if (pidfd_ < 0 || reaped_) return;
  // A process that has exited already only makes this fail, which changes nothing.
  (void)pidfd_send_signal(pidfd_, SIGKILL);
  // After SIGKILL the exit follows at once; the limit only guards against a process stuck in
  // the kernel, which the drop then collects.
  pollfd p{pidfd_, POLLIN, 0};
  (void)::poll(&p, 1, 1000);
  (void)try_reap();
}

std::expected<std::unique_ptr<SpawnedAgent>, IoError> launch_agent_process(std::string_view pipe_name,
                                                                          const LaunchConfig& config) {
  std::filesystem::path program;
  if (config.agent_program) {
    program = *config.agent_program;
  } else {
    auto folder = program_folder();
    if (folder.empty()) return std::unexpected(IoError::os(errno ? errno : ENOENT));
    program = folder / "orvel-agent";
  }
  auto console = find_console_display(config.x11_socket_dir);
  if (!console) return std::unexpected(IoError::of(IoErrorKind::Other, std::string(kNoInteractiveSession)));

  std::vector<std::string> extra{"DISPLAY=" + console->display};
  if (auto cookie = console_xauthority(*console, config.home_override))
    extra.push_back("XAUTHORITY=" + cookie->string());
  std::vector<std::string> env_list;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("XAUTHORITY=")) continue;
    env_list.emplace_back(entry);
  }
  env_list.insert(env_list.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& e : env_list) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string path = program.string();
  std::string flag = "--pipe";
  std::string pipe(pipe_name);
  char* argv[] = {path.data(), flag.data(), pipe.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd)
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The service's sockets (the control pipe, server connections, other pipes) are not the agent's.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(IoError::os(err));

  int fd = pidfd_open(pid);
  if (fd < 0) {
    int open_err = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(IoError::os(open_err));
  }
  return std::make_unique<SpawnedAgent>(pid, fd);
}

}  // namespace orvel::service
