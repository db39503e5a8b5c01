// Acting as the user signed in at the console: per-thread changes of the effective ids, and the
// folders where that user's file browsing starts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel-core/daemon/platform.hpp"

namespace orvel::service {

inline constexpr std::string_view kNobodySignedIn = "Nobody is signed in at the console.";
inline constexpr std::string_view kConsoleUserChanged =
    "The user signed in at the console has changed; files cannot be reached in this session.";

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary, the primary group included
  std::filesystem::path home;
};

// The password database's entry for `uid` with its groups.
std::optional<Account> find_account(uid_t uid);

// Makes the calling thread alone act as `account` (effective ids and groups) until the guard is
// dropped on that same thread; nothing when the system refuses. Every change is read back; a
// failed return to the thread's former identity ends the process.
std::unique_ptr<core::daemon::ImpersonationGuard> impersonate_thread(const Account& account);

// Stands for the console user of the moment it was made (the admission of a session). Once
// another user (or nobody) is at the console, it no longer acts for anyone, so a session never
// goes on with the next user's rights. A console served by root is the sign-in screen: nobody is
// signed in, and nothing is done as root on the controller's behalf.
class LinuxUserContext final : public core::daemon::UserContext {
 public:
  explicit LinuxUserContext(std::filesystem::path x11_socket_dir = "/tmp/.X11-unix");

  std::pair<bool, std::unique_ptr<core::daemon::ImpersonationGuard>> impersonate() override;
  std::vector<std::string> user_roots() override;
  std::string unavailable_reason() override;

  const std::optional<Account>& account() const { return account_; }

 private:
  bool still_at_console() const;

  std::filesystem::path socket_dir_;
  std::optional<uid_t> console_uid_;
  std::optional<Account> account_;
};

}  // namespace orvel::service
