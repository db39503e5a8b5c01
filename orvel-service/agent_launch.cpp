#include "orvel-service/agent_launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orvel-service/child_process.hpp"
#include "orvel-service/console.hpp"
#include "orvel-service/user_context.hpp"

namespace orvel::service {
namespace {

using core::ipc::IoError;
using core::ipc::IoErrorKind;

#ifndef P_PIDFD
constexpr int P_PIDFD = 3;
#endif

int pidfd_send_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// One field with its 2-byte big-endian length, from `data` at `pos`; none when it is cut short.
std::optional<std::string> read_field(std::string_view data, std::size_t& pos) {
  if (data.size() - pos < 2) return std::nullopt;
  std::size_t len = (static_cast<unsigned char>(data[pos]) << 8) | static_cast<unsigned char>(data[pos + 1]);
  pos += 2;
  if (data.size() - pos < len) return std::nullopt;
  std::string field(data.substr(pos, len));
  pos += len;
  return field;
}

void put_field(std::string& out, std::string_view field) {
  out.push_back(static_cast<char>((field.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(field.size() & 0xff));
  out.append(field);
}

// The whole file when it is a regular file (no link followed, a FIFO or device never opened for
// a read that waits) within the size bound, owned by `owner` when given.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::optional<unsigned> owner) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> result;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!owner || st.st_uid == *owner) &&
      static_cast<std::size_t>(st.st_size) <= kMaxAuthoritySize) {
    std::string data(kMaxAuthoritySize + 1, '\0');
    std::size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (got == data.size()) break;
    }
    if (got <= kMaxAuthoritySize) {
      data.resize(got);
      result = std::move(data);
    }
  }
  ::close(fd);
  return result;
}

std::optional<std::filesystem::path> home_of(unsigned uid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<XCookie> find_cookie_as_owner(const std::filesystem::path& xauthority, unsigned number, unsigned owner) {
  if (::geteuid() != 0 || owner == ::geteuid()) return find_cookie(xauthority, number, owner);
  auto account = find_account(owner);
  if (!account) return std::nullopt;
  // The ids change for one thread only, and never on a caller's thread that runs other work.
  std::optional<XCookie> found;
  std::thread([&] {
    if (auto guard = impersonate_thread(*account)) found = find_cookie(xauthority, number, owner);
  }).join();
  return found;
}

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
  auto socket = socket_dir / fmt::format("X{}", n);
  auto probe = console::probe_socket(socket);
  if (probe.state == console::SocketState::Served) {
    // A server of one user on a socket file of another is nobody's console.
    if (probe.server != probe.owner) return std::nullopt;
    console::note_served(socket, probe.server);
    return ConsoleDisplay{display, n, probe.server, socket, true};
  }
  if (probe.state == console::SocketState::Stale && console::last_served_by(socket) == probe.owner)
    return ConsoleDisplay{display, n, probe.owner, socket, false};
  return std::nullopt;
}

std::optional<XCookie> find_cookie(const std::filesystem::path& xauthority, unsigned number,
                                   std::optional<unsigned> owner) {
  auto data = read_bounded(xauthority, owner);
  if (!data) return std::nullopt;
  const auto wanted = std::to_string(number);
  // Entries: family (2 bytes), then address, display number, name and data, each with a 2-byte
  // big-endian length. An empty number matches every display.
  std::size_t pos = 0;
  for (;;) {
    if (data->size() - pos < 2) return std::nullopt;
    pos += 2;
    auto address = read_field(*data, pos);
    auto display = address ? read_field(*data, pos) : std::nullopt;
    auto name = display ? read_field(*data, pos) : std::nullopt;
    auto cookie = name ? read_field(*data, pos) : std::nullopt;
    if (!cookie) return std::nullopt;
    if ((display->empty() || *display == wanted) && !cookie->empty())
      return XCookie{std::move(*name), std::move(*cookie)};
  }
}

std::optional<std::filesystem::path> console_xauthority(const ConsoleDisplay& console,
                                                        const std::optional<std::filesystem::path>& home_override) {
  if (!console.socket.empty())
    if (auto own = console::virtual_display_authority(console.socket)) return own;
  auto home = home_override ? home_override : home_of(console.uid);
  if (!home) return std::nullopt;
  auto cookie = *home / ".Xauthority";
  if (!find_cookie_as_owner(cookie, console.number, console.uid)) return std::nullopt;
  return cookie;
}

std::vector<std::string> console_client_environment(const ConsoleDisplay& console,
                                                    const std::optional<std::filesystem::path>& home_override) {
  std::vector<std::string> extra{"DISPLAY=" + console.display};
  if (auto cookie = console_xauthority(console, home_override)) extra.push_back("XAUTHORITY=" + cookie->string());
  return user_environment(console.uid, extra);
}

std::optional<std::filesystem::path> write_authority(const std::filesystem::path& dir, unsigned number, uid_t uid,
                                                     gid_t gid, const XCookie& cookie) {
  return write_authority_as(dir, fmt::format("X{}", number), number, uid, gid, cookie);
}

std::optional<std::filesystem::path> write_authority_as(const std::filesystem::path& dir, std::string_view file_name,
                                                        unsigned number, uid_t uid, gid_t gid, const XCookie& cookie) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  (void)::mkdir(dir.c_str(), 0755);
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(dir_fd);
    return std::nullopt;
  }
  // A wildcard entry: whatever name the client gives this host, the display number decides.
  std::string entry("\xff\xff", 2);
  put_field(entry, "");
  put_field(entry, std::to_string(number));
  put_field(entry, cookie.name);
  put_field(entry, cookie.data);
  const std::string name(file_name);
  const auto temp = fmt::format(".{}.{}", name, ::getpid());
  (void)::unlinkat(dir_fd, temp.c_str(), 0);
  int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    ok = ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
    ok = ok && (::fchown(fd, uid, gid) == 0 || (uid == ::geteuid())) && ::fchmod(fd, 0600) == 0;
    ok = ::close(fd) == 0 && ok;
  }
  ok = ok && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) == 0;
  if (!ok) (void)::unlinkat(dir_fd, temp.c_str(), 0);
  ::close(dir_fd);
  if (!ok) return std::nullopt;
  return dir / name;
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
                                                                          const LaunchConfig& config,
                                                                          const core::daemon::AgentPipeGrant& grant) {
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
  // Left by earlier versions, which gave a root agent its own copy of the user's cookie.
  (void)::unlink((config.authority_dir / fmt::format("agent-X{}", console->number)).c_str());

  // X11 keeps no client from another: the agent is the console user's own program, root only
  // where root serves the display.
  std::optional<ChildIds> ids;
  if (console->uid != ::geteuid()) {
    ids = account_ids(console->uid);
    if (!ids) return std::unexpected(IoError::of(IoErrorKind::Other, "the console user has no account"));
  }

  std::vector<std::string> extra{"DISPLAY=" + console->display,
                                 fmt::format("{}={}", kDisplayUidVariable, console->uid)};
  // Without a file of its own, the agent is pointed at the virtual display's: should the
  // console's server go, the display that takes over is reached without a new start.
  auto cookie = console_xauthority(*console, config.home_override);
  if (!cookie) cookie = config.authority_dir / fmt::format("X{}", console->number);
  extra.push_back("XAUTHORITY=" + cookie->string());
  // The user's runtime folder, where their sound server listens; only when it is theirs.
  const auto runtime = fmt::format("/run/user/{}", console->uid);
  struct stat st {};
  if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == console->uid)
    extra.push_back("XDG_RUNTIME_DIR=" + runtime);
  for (const auto& name : config.pass_env)
    if (const char* value = std::getenv(name.c_str()); value && *value) extra.push_back(name + "=" + value);

  if (grant)
    if (auto granted = grant(console->uid); !granted) return std::unexpected(granted.error());

  ChildSpec plan;
  plan.program = program;
  plan.args = {"--pipe", std::string(pipe_name)};
  plan.env = user_environment(console->uid, extra);
  plan.ids = std::move(ids);
  plan.own_network = true;
  plan.new_session = true;
  auto child = spawn_child(plan);
  if (!child) {
    auto error = child.error();
    error.message = program.string() + ": " + error.message;
    return std::unexpected(std::move(error));
  }
  auto [pid, fd] = std::move(*child).release();
  return std::make_unique<SpawnedAgent>(pid, fd);
}

}  // namespace orvel::service
