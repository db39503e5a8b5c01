#include "orvel-service/virtual_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <array>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvel-core/log.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "orvel-service/agent_launch.hpp"
#include "orvel-service/child_process.hpp"
#include "orvel-service/console.hpp"
#include "orvel-service/user_context.hpp"

namespace orvel::service {
namespace {

constexpr std::string_view kDisplayTarget = "orvel_service::virtual_display";
constexpr std::chrono::seconds kStopLimit{5};
using Clock = std::chrono::steady_clock;

std::optional<std::string> find_on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    auto candidate = std::string(dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Waits for the process behind `pidfd` to end (SIGKILL after the limit) and reaps it.
void stop_and_reap(int pidfd) {
  (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
  pollfd p{pidfd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStopLimit).count())) <= 0)
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
  ::close(pidfd);
}

// Xvfb on display `number` as the console user, in a session of its own, with nothing of the
// service's, letting in only clients with the cookie in `authority`. Its abstract name and any
// TCP port live in a network namespace of its own: a local user who holds the console's abstract
// name cannot keep it from starting, and its clients, started the same way, reach it through its
// path socket alone.
std::expected<Child, core::ipc::IoError> start_server(const std::string& program, unsigned number, ChildIds ids,
                                                      const std::filesystem::path& authority) {
  ChildSpec plan;
  plan.program = program;
  plan.args = {fmt::format(":{}", number), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-auth",
               authority.string()};
  plan.env = user_environment(ids.uid, {});
  plan.ids = std::move(ids);
  plan.own_network = true;
  plan.new_session = true;
  return spawn_child(plan);
}

// Makes the display's lock an empty file of the console user's in one step, whatever stale lock
// was there: Xvfb, started as that user, takes an empty lock for a stale one and replaces it, and
// no other user can put one of theirs there meanwhile. A lock of another user's is left alone:
// that user holds the number. Nothing in the folder is followed.
bool claim_lock(const std::filesystem::path& dir, unsigned number, uid_t uid, gid_t gid) {
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  const auto name = fmt::format(".X{}-lock", number);
  auto make_empty = [&](const std::string& file) {
    int fd = ::openat(dir_fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd < 0) return false;
    bool ok = ::fchown(fd, uid, gid) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) (void)::unlinkat(dir_fd, file.c_str(), 0);
    return ok;
  };
  bool ok = false;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ok = errno == ENOENT && make_empty(name);
  } else if (st.st_uid == uid || st.st_uid == 0) {
    std::array<std::uint8_t, 8> random{};
    common::random_bytes(random);
    const auto temp = fmt::format("{}.{:02x}", name, fmt::join(random, ""));
    ok = make_empty(temp);
    if (ok && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
      (void)::unlinkat(dir_fd, temp.c_str(), 0);
      ok = false;
    }
  }
  ::close(dir_fd);
  return ok;
}

enum class Answer { Nobody, Ours, Other };

// Who serves the display's socket: nobody yet, the server this service started (its process, as
// the console user, on a socket file of that user), or anyone else.
Answer who_answers(const std::filesystem::path& socket, pid_t pid, uid_t uid) {
  struct stat before {};
  if (::lstat(socket.c_str(), &before) != 0) return Answer::Nobody;
  if (!S_ISSOCK(before.st_mode) || before.st_uid != uid) return Answer::Other;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto text = socket.string();
  if (text.size() >= sizeof addr.sun_path) return Answer::Other;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Answer::Nobody;
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool have_cred =
      connected && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
  ::close(fd);
  if (!connected) return Answer::Nobody;  // the stale socket still, or a full backlog
  // Still the file whose owner was read: a socket swapped meanwhile says nothing.
  struct stat after {};
  if (::lstat(socket.c_str(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino)
    return Answer::Nobody;
  if (!have_cred || cred.pid != pid || cred.uid != uid) return Answer::Other;
  return Answer::Ours;
}

bool process_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool is_xvfb(pid_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  return !ec && exe.filename() == "Xvfb";
}

}  // namespace

bool display_answers(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto text = socket.string();
  if (text.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

VirtualDisplay::VirtualDisplay(VirtualDisplayConfig config) : config_(std::move(config)) {
  (void)find_console_display(config_.x11_socket_dir);
}

std::optional<std::filesystem::path> VirtualDisplay::authority() const {
  std::lock_guard lock(mutex_);
  if (pid_ < 0) return std::nullopt;
  return authority_;
}

VirtualDisplay::~VirtualDisplay() {
  if (pidfd_ >= 0) ::close(pidfd_);  // the server outlives a service that ends without a release
  // The monitor does not: its process removes it once its input closes.
  if (monitor_input_ >= 0) ::close(monitor_input_);
  if (monitor_ && !monitor_->wait_for(kStopLimit)) (void)monitor_->kill();
}

bool VirtualDisplay::add_monitor(const ConsoleDisplay& console) {
  auto fail = [&](std::string_view reason) {
    core::log::warn(kDisplayTarget, "the virtual display could not be enabled: {}", reason);
    return false;
  };
  // Spoken to by a process of the user who serves the display, never by root for another user.
  std::optional<ChildIds> ids;
  if (console.uid != ::geteuid()) {
    ids = account_ids(console.uid);
    if (!ids) return fail("the console user is unknown");
  }
  std::filesystem::path program;
  if (config_.monitor_program) {
    program = *config_.monitor_program;
  } else {
    std::error_code ec;
    program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("the service program cannot be found");
  }
  ChildSpec plan;
  plan.program = program;
  plan.args = {std::string(kVirtualMonitorOption)};
  plan.env = console_client_environment(console, config_.home_override);
  plan.ids = std::move(ids);
  plan.own_network = true;  // ":n" reaches only the path socket that was checked
  plan.new_session = true;
  auto child = spawn_piped(std::move(plan));
  if (!child) {
    if (!child.error().started) return fail(child.error().error.text());
    return fail(fmt::format("{}: {}", program.string(), child.error().error.text()));
  }
  auto answer = read_answer_line(child->output, Clock::now() + config_.answer_limit);
  ::close(child->output);
  const bool answered = answer.answered;
  const std::string& line = answer.text;
  if (answered && line == kMonitorMade) {
    monitor_.emplace(std::move(child->child));
    monitor_input_ = child->input;
    core::log::info(kDisplayTarget, "virtual display enabled for this session");
    enabled_here_ = true;
    return true;
  }
  ::close(child->input);
  if (!child->child.wait_for(std::chrono::milliseconds(1000))) (void)child->child.kill();
  if (!answered) return fail(fmt::format("no answer within {} seconds", std::chrono::duration_cast<std::chrono::seconds>(config_.answer_limit).count()));
  if (line == kMonitorPresent) return false;  // the console shows a monitor: nothing to do
  if (line == kMonitorUnreachable) return fail(fmt::format("the display {} cannot be reached", console.display));
  const std::string_view text(line);
  if (text.starts_with(kMonitorFailed) && text.size() > kMonitorFailed.size() + 1 &&
      common::is_valid_utf8(text.substr(kMonitorFailed.size() + 1)))
    return fail(text.substr(kMonitorFailed.size() + 1));
  return fail("the monitor could not be added");
}

void VirtualDisplay::remove_monitor() {
  ::close(monitor_input_);
  monitor_input_ = -1;
  // It removes the monitor and ends; one that hangs is ended here.
  if (!monitor_->wait_for(kStopLimit)) (void)monitor_->kill();
  monitor_.reset();
}

std::optional<pid_t> VirtualDisplay::running_pid() const {
  std::lock_guard lock(mutex_);
  if (pid_ < 0) return std::nullopt;
  return pid_;
}

bool VirtualDisplay::ensure() {
  std::lock_guard lock(mutex_);
  auto console = find_console_display(config_.x11_socket_dir);
  if (!console) {
    core::log::warn(kDisplayTarget, "the virtual display could not be enabled: {}", kNoInteractiveSession);
    return false;
  }
  if (enabled_here_) return false;  // this service's display is there already
  // A server that is there but shows no monitor gets one, without Xvfb; only the socket of a
  // server this service saw serving it, now gone, is taken over.
  if (console->served) return add_monitor(*console);
  if (!console->signed_in()) {
    core::log::warn(kDisplayTarget, "the virtual display could not be enabled: the console display belongs to root");
    return false;
  }
  auto program = find_on_path(config_.program);
  if (!program) {
    core::log::warn(kDisplayTarget, "no display to capture and the virtual display driver is not installed with Vantorelle");
    return false;
  }
  auto account = find_account(console->uid);
  auto ids = account_ids(console->uid);
  if (!account || !ids) {
    core::log::warn(kDisplayTarget, "the virtual display could not be enabled: the console user is unknown");
    return false;
  }
  XCookie cookie{"MIT-MAGIC-COOKIE-1", std::string(16, '\0')};
  common::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(cookie.data.data()), cookie.data.size()));
  auto authority = write_authority(config_.authority_dir, console->number, account->uid, account->gid, cookie);
  common::secure_wipe(cookie.data.data(), cookie.data.size());
  if (!authority) {
    core::log::warn(kDisplayTarget, "the virtual display could not be enabled: its authority file could not be written in {}",
                    config_.authority_dir.string());
    return false;
  }
  std::error_code ec;
  // The stale socket stays until the server, as its owner, replaces it: nobody else can remove
  // it, so nobody else can bind the display's name in between.
  const auto& socket = console->socket;
  if (!claim_lock(config_.lock_dir, console->number, account->uid, account->gid)) {
    std::filesystem::remove(*authority, ec);
    core::log::warn(kDisplayTarget, "the virtual display could not be enabled: another user holds display {}",
                    console->display);
    return false;
  }
  if (config_.before_start) config_.before_start();
  auto started = start_server(*program, console->number, std::move(*ids), *authority);
  if (!started) {
    std::filesystem::remove(*authority, ec);
    core::log::warn(kDisplayTarget, "the virtual display could not be enabled: {} could not be started", config_.program);
    return false;
  }
  auto [pid, pidfd] = std::move(*started).release();
  // It counts as started only once the server that answers is the one started here.
  const auto deadline = Clock::now() + config_.answer_limit;
  Answer answer = Answer::Nobody;
  while (Clock::now() < deadline && !process_ended(pidfd)) {
    answer = who_answers(socket, pid, console->uid);
    if (answer != Answer::Nobody) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (answer != Answer::Ours) {
    stop_and_reap(pidfd);
    std::filesystem::remove(*authority, ec);
    if (answer == Answer::Other)
      core::log::warn(kDisplayTarget, "the virtual display could not be enabled: another process serves display {}",
                      console->display);
    else
      core::log::warn(kDisplayTarget, "the virtual display could not be enabled: it did not answer within {} seconds",
                      std::chrono::duration_cast<std::chrono::seconds>(config_.answer_limit).count());
    return false;
  }
  pid_ = pid;
  pidfd_ = pidfd;
  socket_ = socket;
  authority_ = *authority;
  console::note_virtual_display(socket_, authority_);
  if (config_.data_dir) {
    auto record = *config_.data_dir / kVirtualDisplayPidFile;
    std::ofstream(record, std::ios::trunc) << pid_ << '\n';
  }
  core::log::info(kDisplayTarget, "virtual display enabled for this session");
  enabled_here_ = true;
  return true;
}

void VirtualDisplay::release() {
  std::lock_guard lock(mutex_);
  if (!enabled_here_.exchange(false)) return;
  if (monitor_) {
    remove_monitor();
    core::log::info(kDisplayTarget, "virtual display disabled");
    return;
  }
  if (pidfd_ >= 0) stop_and_reap(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  console::forget_virtual_display(socket_);
  std::error_code removed;
  std::filesystem::remove(authority_, removed);
  if (config_.data_dir) {
    std::error_code ec;
    std::filesystem::remove(*config_.data_dir / kVirtualDisplayPidFile, ec);
  }
  core::log::info(kDisplayTarget, "virtual display disabled");
}

void remove_virtual_display(const std::filesystem::path& data_dir) {
  auto record = data_dir / kVirtualDisplayPidFile;
  std::ifstream in(record);
  long pid = 0;
  if (in >> pid && pid > 1 && is_xvfb(static_cast<pid_t>(pid))) {
    int fd = open_pidfd(static_cast<pid_t>(pid));
    if (fd >= 0) {
      (void)::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStopLimit).count())) <= 0)
        (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
  }
  std::error_code ec;
  std::filesystem::remove(record, ec);
}

}  // namespace orvel::service
