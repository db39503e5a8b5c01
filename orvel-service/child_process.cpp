/*
 * Starts programs as child processes, optionally under another user's ids, and reports a failed
 * exec to the caller as an errno. Strings and pointer arrays are built first, then a fork opens a
 * close-on-exec report pipe between parent and child. The child resets its signals and
 * descriptors, takes on its session, network and ids, and execs; end of file on the pipe means
 * that worked, four bytes of errno that it did not. The parent then holds a pidfd, which the
 * handle uses to wait, kill or pass the process on. A detached start forks twice and keeps no
 * handle.
 */
#include "orvel-service/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace orvel::service {
namespace {

using core::ipc::IoError;

// Everything exec needs, built before fork: the child of a threaded process may not allocate.
struct Prepared {
  std::string path;
  std::string cwd;
  std::vector<std::string> argv_text, env_text;
  // These point into the strings above, so those must not be changed or copied to another object
  // once the pointers are taken.
  std::vector<char*> argv, envp;
};

Prepared prepare(const ChildSpec& plan) {
  Prepared p;
  p.path = plan.program.string();
  p.cwd = plan.working_dir.string();
  p.argv_text.push_back(p.path);
  p.argv_text.insert(p.argv_text.end(), plan.args.begin(), plan.args.end());
  p.env_text = plan.env;
  // Pointers are taken once the text vector is complete, since a later push_back could move the
  // strings. Returning the struct moves the vectors at most, which leaves their elements in place.
  for (auto& a : p.argv_text) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_text) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  return p;
}

// Ends the child without running the service's exit handlers or flushing stdio buffers copied by
// fork. The parent learns the cause from the pipe, not from status 127.
[[noreturn]] void fail(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// In the child, after fork: only async-signal-safe calls from here on.
[[noreturn]] void become(const ChildSpec& plan, const Prepared& p, int report) {
  // Handlers and ignored signals of the service are not the program's; then nothing blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Exec resets caught signals by itself but leaves ignored ones ignored. The defaults are set
  // before the mask is cleared, or a signal arriving in between would run a service handler in the
  // child.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // The given descriptors may sit anywhere, 0-2 included: lift them above 2 first.
  int given[3] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    int fd = given[i];
    if (fd < 0) {
      fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail(report, errno);
    }
    // Without the lift, dup2 could overwrite a source still needed: with stdout_fd 0, filling
    // descriptor 0 first would lose the descriptor meant for 1.
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) fail(report, errno);
    given[i] = lifted;
  }
  for (int i = 0; i < 3; ++i)
    if (::dup2(given[i], i) < 0) fail(report, errno);  // dup2 leaves the copy inheritable
  // Everything else of the service (its sockets, pipes, files) stays behind; the report pipe
  // closes itself at exec.
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);

  if (plan.new_session) (void)::setsid();
  // A new network namespace needs privilege, so this comes before the ids are given up.
  if (plan.own_network && ::unshare(CLONE_NEWNET) != 0) fail(report, errno);
  if (plan.ids) {
    // Groups, then gid, then uid: once setuid has left root, the other two calls would be refused.
    if (::setgroups(plan.ids->groups.size(), plan.ids->groups.data()) != 0) fail(report, errno);
    if (::setgid(plan.ids->gid) != 0) fail(report, errno);
    if (::setuid(plan.ids->uid) != 0) fail(report, errno);
    // Read back: the program never starts with ids other than those asked for.
    if (::getuid() != plan.ids->uid || ::geteuid() != plan.ids->uid || ::getgid() != plan.ids->gid ||
        ::getegid() != plan.ids->gid)
      fail(report, EPERM);
  }
  // Entered with the final ids, so a folder the target user may not enter fails the start.
  if (::chdir(p.cwd.c_str()) != 0) fail(report, errno);
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  // Reached only when execve failed, as it does not return otherwise.
  fail(report, errno);
}

// The child's report pipe, above 2 so that it never takes the place of a standard descriptor.
bool report_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    ::close(fds[i]);
    fds[i] = moved;
  }
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    return false;
  }
  return true;
}

// The exec's outcome: 0 once the program runs, else the child's errno.
int read_report(int fd) {
  int err = 0;
  ssize_t got;
  do {
    got = ::read(fd, &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  // End of file gives 0 bytes and so 0: a successful exec closed the write end without anything
  // being written.
  return got == static_cast<ssize_t>(sizeof err) ? err : 0;
}

void reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Forks with a report pipe. The child runs `body` with the pipe's write end (it ends in exec or
// _exit); the parent gets the child's pid and the read end.
struct Forked {
  pid_t pid = -1;
  int report = -1;
};
template <class Body>
std::expected<Forked, IoError> fork_reporting(Body&& body) {
  int report[2];
  if (!report_pipe(report)) return std::unexpected(IoError::os(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    // Kept before the closes, which may change errno.
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(IoError::os(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    // Not expected to return; if it does, the exit below keeps the child from running on in the
    // parent's code.
    body(report[1]);
    ::_exit(127);
  }
  ::close(report[1]);
  return Forked{pid, report[0]};
}

}  // namespace

std::filesystem::path program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::optional<ChildIds> account_ids(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  ChildIds ids{found->pw_uid, found->pw_gid, {}};
  int count = 64;
  ids.groups.resize(static_cast<std::size_t>(count));
  // When the array is too small, the call fails and sets count to the number needed: with 70
  // groups the first try leaves 70, and the second has room. If that fails too, the primary group
  // alone is used.
  if (::getgrouplist(found->pw_name, found->pw_gid, ids.groups.data(), &count) < 0) {
    ids.groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, ids.groups.data(), &count) < 0) count = 0;
  }
  ids.groups.resize(static_cast<std::size_t>(count));
  if (ids.groups.empty()) ids.groups.push_back(ids.gid);
  return ids;
}

// An unknown uid still gets PATH and the extra entries. These are appended as they are, without
// replacing an earlier entry of the same name.
std::vector<std::string> user_environment(uid_t uid, const std::vector<std::string>& extra) {
  std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin"};
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
    env.push_back(std::string("HOME=") + found->pw_dir);
    env.push_back(std::string("USER=") + found->pw_name);
    env.push_back(std::string("LOGNAME=") + found->pw_name);
    if (found->pw_shell && *found->pw_shell) env.push_back(std::string("SHELL=") + found->pw_shell);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The source is left marked as reaped with no descriptor, so its destructor neither kills nor
// closes what now belongs here.
Child::Child(Child&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), reaped_(other.reaped_), status_(other.status_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
  other.reaped_ = true;
}

// Dropping a handle kills a program still running; a caller that wants it to live on must call
// release first.
Child::~Child() {
  if (pid_ > 0 && !reaped_) (void)kill();
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (reaped_) return status_;
  pollfd p{pidfd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A pidfd turns readable when its process exits. The time left is worked out anew after an
    // interrupted poll, and a limit already past still polls once with 0. On timeout the child is
    // left running and can be waited for again.
    int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (ready > 0) break;
    if (ready == 0 || errno != EINTR) return std::nullopt;
  }
  int status = 0;
  reap(pid_, &status);
  reaped_ = true;
  status_ = status;
  return status_;
}

// From here the caller must collect the exit and close the descriptor.
std::pair<pid_t, int> Child::release() && {
  std::pair<pid_t, int> handed{pid_, pidfd_};
  pid_ = -1;
  pidfd_ = -1;
  reaped_ = true;
  return handed;
}

std::optional<int> Child::kill() {
  if (reaped_) return status_;
  ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  int status = 0;
  reap(pid_, &status);  // SIGKILL cannot be held off: this ends at once
  reaped_ = true;
  status_ = status;
  return status_;
}

std::expected<Child, IoError> spawn_child(const ChildSpec& plan) {
  Prepared p = prepare(plan);
  auto forked = fork_reporting([&](int report) { become(plan, p, report); });
  if (!forked) return std::unexpected(forked.error());
  const pid_t pid = forked->pid;
  // Blocks until the child has either exec'd or reported an error. A child that reported one is
  // exiting, so it is reaped here.
  if (int err = read_report(forked->report); err != 0) {
    int status = 0;
    reap(pid, &status);
    return std::unexpected(IoError::os(err));
  }
  int fd = open_pidfd(pid);
  if (fd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    reap(pid, &status);
    return std::unexpected(IoError::os(err));
  }
  return Child(pid, fd);
}

std::expected<PipedChild, PipedFailure> spawn_piped(ChildSpec plan) {
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(PipedFailure{IoError::os(errno), false});
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return std::unexpected(PipedFailure{IoError::os(error), false});
  }
  plan.stdin_fd = to_child[0];
  plan.stdout_fd = from_child[1];
  auto child = spawn_child(plan);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (!child) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    // True marks a failure from the start itself, false one from making the pipes.
    return std::unexpected(PipedFailure{child.error(), true});
  }
  return PipedChild{std::move(*child), to_child[1], from_child[0]};
}

AnswerLine read_answer_line(int fd, std::chrono::steady_clock::time_point deadline, std::size_t limit) {
  AnswerLine answer;
  std::string& line = answer.text;
  char chunk[512];
  while (line.find('\n') == std::string::npos && line.size() < limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the value within int; a longer wait just goes round the loop again.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // Never reads past the limit. Reaching it without a newline leaves both flags false, as
    // running out of time does.
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - line.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      answer.ended = true;
      break;
    }
    line.append(chunk, static_cast<std::size_t>(n));
  }
  // The newline and what follows are dropped: "ok\nmore" becomes "ok". Without a newline the
  // partial text stays.
  if (auto lf = line.find('\n'); lf != std::string::npos) {
    answer.answered = true;
    line.resize(lf);
  }
  return answer;
}

std::expected<void, IoError> spawn_detached(const ChildSpec& plan) {
  Prepared p = prepare(plan);
  // The middle process exits at once, so the program is no child of the service and needs no
  // reaping by it. The grandchild inherits the report pipe, which is why its exec failure still
  // reaches the caller.
  auto forked = fork_reporting([&](int report) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) fail(report, errno);
    if (grandchild > 0) ::_exit(0);
    become(plan, p, report);
  });
  if (!forked) return std::unexpected(forked.error());
  int status = 0;
  // Collects the middle process only; the read after it is what waits for the grandchild's exec.
  reap(forked->pid, &status);
  if (int err = read_report(forked->report); err != 0) return std::unexpected(IoError::os(err));
  return {};
}

}  // namespace orvel::service
