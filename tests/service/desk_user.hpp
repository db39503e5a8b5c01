// An unprivileged user to be the one signed in at the console. Needs root.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/test_user.hpp"

namespace orvel::service {

// An unprivileged user for the console ("orvel-desk-<pid>-<n>"), removed again when dropped.
class DeskUser {
 public:
  DeskUser() {
    static int count = 0;
    name_ = "orvel-desk-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    remove_stale();
    if (!test::run_account_tool({"useradd", "--system", "--no-create-home", "--user-group", "--home-dir",
                                 "/nonexistent", "--shell", "/usr/sbin/nologin", name_}))
      return;
    created_ = true;
    if (passwd* pw = ::getpwnam(name_.c_str())) uid_ = pw->pw_uid;
  }
  ~DeskUser() {
    if (created_) (void)test::run_account_tool({"userdel", name_});
  }
  DeskUser(const DeskUser&) = delete;
  DeskUser& operator=(const DeskUser&) = delete;
  bool ok() const { return created_ && uid_ != 0; }
  uid_t uid() const { return uid_; }

 private:
  // Users of suites that crashed: their process is gone.
  static void remove_stale() {
    std::ifstream passwd("/etc/passwd");
    std::string line;
    std::vector<std::string> stale;
    while (std::getline(passwd, line)) {
      auto name = line.substr(0, line.find(':'));
      if (!name.starts_with("orvel-desk-")) continue;
      auto pid = name.substr(11, name.find('-', 11) - 11);
      if (!pid.empty() && !std::filesystem::exists("/proc/" + pid)) stale.push_back(name);
    }
    // Once: a user that still runs something stays until its processes are gone.
    for (auto& name : stale) (void)test::run_quietly({"userdel", name});
  }
  std::string name_;
  bool created_ = false;
  uid_t uid_ = 0;
};

}  // namespace orvel::service
