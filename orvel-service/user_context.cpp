#include "orvel-service/user_context.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/text.hpp"
#include "orvel-core/log.hpp"
#include "orvel-service/agent_launch.hpp"

namespace orvel::service {
namespace {

constexpr std::string_view kUserTarget = "orvel_service::platform_linux";
constexpr const char* kProfileFolders[] = {"Desktop", "Documents", "Downloads"};

// The ids of the calling thread. glibc's setresuid and friends change every thread of the
// process, so the raw system calls are used for both reading and changing them.
struct ThreadIds {
  uid_t euid = 0;
  gid_t egid = 0;
  std::vector<gid_t> groups;  // sorted, as the kernel keeps them
};

std::optional<ThreadIds> read_thread_ids() {
  uid_t ru = 0, eu = 0, su = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (::syscall(SYS_getresuid, &ru, &eu, &su) != 0 || ::syscall(SYS_getresgid, &rg, &eg, &sg) != 0)
    return std::nullopt;
  long count = ::syscall(SYS_getgroups, 0, nullptr);
  if (count < 0) return std::nullopt;
  ThreadIds ids{eu, eg, std::vector<gid_t>(static_cast<std::size_t>(count))};
  count = ::syscall(SYS_getgroups, count, ids.groups.data());
  if (count < 0) return std::nullopt;
  ids.groups.resize(static_cast<std::size_t>(count));
  std::sort(ids.groups.begin(), ids.groups.end());
  return ids;
}

// Each change is read back at once: a call that reports success without taking effect must not
// leave the thread acting for the wrong identity.
bool change_groups(const std::vector<gid_t>& groups) {
  if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return false;
  auto sorted = groups;
  std::sort(sorted.begin(), sorted.end());
  auto now = read_thread_ids();
  return now && now->groups == sorted;
}
bool change_egid(gid_t gid) {
  if (::syscall(SYS_setresgid, static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0) return false;
  auto now = read_thread_ids();
  return now && now->egid == gid;
}
bool change_euid(uid_t uid) {
  if (::syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0) return false;
  auto now = read_thread_ids();
  return now && now->euid == uid;
}

// The user id goes back first: only with it do the group changes regain their privilege.
bool return_to(const ThreadIds& former) {
  return change_euid(former.euid) && change_egid(former.egid) && change_groups(former.groups);
}

[[noreturn]] void identity_lost() {
  core::log::error(kUserTarget, "the service's own identity could not be restored; ending the process");
  std::abort();
}

class ThreadGuard final : public core::daemon::ImpersonationGuard {
 public:
  explicit ThreadGuard(ThreadIds former) : former_(std::move(former)) {}
  ~ThreadGuard() override {
    if (!return_to(former_)) identity_lost();
  }
  ThreadGuard(const ThreadGuard&) = delete;
  ThreadGuard& operator=(const ThreadGuard&) = delete;

 private:
  ThreadIds former_;
};

}  // namespace

std::optional<Account> find_account(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  Account account{found->pw_uid, found->pw_gid, {}, found->pw_dir ? found->pw_dir : ""};
  int count = 32;
  for (int attempt = 0; attempt < 4; ++attempt) {
    account.groups.resize(static_cast<std::size_t>(count));
    int wanted = count;
    if (::getgrouplist(found->pw_name, found->pw_gid, account.groups.data(), &wanted) >= 0) {
      count = wanted;
      break;
    }
    count = std::max(wanted, count * 2);
  }
  account.groups.resize(static_cast<std::size_t>(count));
  if (account.groups.empty()) account.groups.push_back(account.gid);
  std::sort(account.groups.begin(), account.groups.end());
  account.groups.erase(std::unique(account.groups.begin(), account.groups.end()), account.groups.end());
  return account;
}

std::unique_ptr<core::daemon::ImpersonationGuard> impersonate_thread(const Account& account) {
  auto former = read_thread_ids();
  if (!former) return nullptr;
  // A service run by the console user itself already acts as that user.
  if (former->euid == account.uid && former->egid == account.gid && former->groups == account.groups)
    return std::make_unique<core::daemon::ImpersonationGuard>();
  // Groups and group id change while the thread still has the privilege to change them.
  errno = 0;
  if (!change_groups(account.groups) || !change_egid(account.gid) || !change_euid(account.uid)) {
    int err = errno;
    if (!return_to(*former)) identity_lost();
    core::log::warn(kUserTarget, "could not act as user {}: {}", account.uid,
                    err ? std::strerror(err) : "the ids did not change");
    return nullptr;
  }
  return std::make_unique<ThreadGuard>(std::move(*former));
}

LinuxUserContext::LinuxUserContext(std::filesystem::path x11_socket_dir) : socket_dir_(std::move(x11_socket_dir)) {
  auto console = find_console_display(socket_dir_);
  if (!console) return;
  console_uid_ = console->uid;
  // The sign-in screen's server runs as root: nobody to act for, and never as root.
  if (console->signed_in()) account_ = find_account(console->uid);
}

bool LinuxUserContext::still_at_console() const {
  auto console = find_console_display(socket_dir_);
  return console && console->signed_in() && console_uid_ && console->uid == *console_uid_;
}

std::pair<bool, std::unique_ptr<core::daemon::ImpersonationGuard>> LinuxUserContext::impersonate() {
  if (!account_ || !still_at_console()) return {false, nullptr};
  auto guard = impersonate_thread(*account_);
  bool ok = guard != nullptr;
  return {ok, std::move(guard)};
}

std::vector<std::string> LinuxUserContext::user_roots() {
  std::vector<std::string> roots;
  if (account_ && !account_->home.empty() && still_at_console()) {
    for (const char* name : kProfileFolders) {
      auto folder = account_->home / name;
      struct stat st {};
      if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) roots.push_back(common::to_valid_utf8(folder.string()));
    }
  }
  roots.emplace_back("/");
  return roots;
}

std::string LinuxUserContext::unavailable_reason() {
  auto console = find_console_display(socket_dir_);
  if (!console || !console->signed_in()) return std::string(kNobodySignedIn);
  if (!console_uid_ || console->uid != *console_uid_) return std::string(kConsoleUserChanged);
  return std::string(core::daemon::kUserUnavailable);
}

}  // namespace orvel::service
