// Starting the service's helper programs: argv only (never a shell), an empty signal mask,
// default signal handlers and only descriptors 0-2, optionally as another user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel-core/ipc/io_error.hpp"

namespace orvel::service {

// The ids a child takes before exec: uid, primary group and supplementary groups.
struct ChildIds {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The folder of this process's own program, where its helper programs are installed beside it.
std::filesystem::path program_folder();

// A descriptor that becomes readable when the process ends; -1 with errno on failure.
int open_pidfd(pid_t pid);

// The account's ids with its groups from the group database; none for an unknown uid.
std::optional<ChildIds> account_ids(uid_t uid);

// The environment a program of that user starts with: PATH, HOME, USER, LOGNAME, SHELL, plus
// `extra` ("NAME=value"). Nothing of the service's own environment.
std::vector<std::string> user_environment(uid_t uid, const std::vector<std::string>& extra);

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::filesystem::path working_dir = "/";
  std::optional<ChildIds> ids;  // unset: the service's own
  // In a network namespace of its own: abstract socket names and TCP ports that any local user
  // can bind are out of its reach, path sockets are not. For X clients, so that ":n" reaches only
  // the path socket that was checked.
  bool own_network = false;
  // In a session of its own: a terminal's signals to the service's group never reach it.
  bool new_session = false;
  // What the child gets as descriptors 0, 1 and 2; -1 is /dev/null. The parent keeps its own.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// A started child. Dropping it kills and reaps it.
class Child {
 public:
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The wait status when it ended within `limit`; nothing while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // SIGKILL and reap; the status, or nothing when it was collected before.
  std::optional<int> kill();
  // Hands over the pid and its pidfd: the caller reaps it from now on.
  std::pair<pid_t, int> release() &&;

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
};

std::expected<Child, core::ipc::IoError> spawn_child(const ChildSpec& plan);

// A child whose standard input and output are pipes of the caller's, to close when done.
struct PipedChild {
  Child child;
  int input = -1;   // writes reach the child's standard input
  int output = -1;  // reads come from the child's standard output
};
struct PipedFailure {
  core::ipc::IoError error;
  bool started = false;  // false: the pipes could not be made; true: the program did not start
};
// `plan`'s standard input and output are replaced by the pipes.
std::expected<PipedChild, PipedFailure> spawn_piped(ChildSpec plan);

struct AnswerLine {
  std::string text;       // without its newline
  bool answered = false;  // a whole line came
  bool ended = false;     // the writer closed its end first
};
// One line from `fd`, waited for until `deadline`; at most `limit` bytes are taken.
AnswerLine read_answer_line(int fd, std::chrono::steady_clock::time_point deadline, std::size_t limit = 512);

// In a session of its own and reparented, so that it outlives the service: nothing to wait for.
// Fails only when it could not be started (the program's error included).
std::expected<void, core::ipc::IoError> spawn_detached(const ChildSpec& plan);

}  // namespace orvel::service
