// The mount.davfs daemons serving a mount point, found in /proc by their command lines.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvel::test {

inline std::vector<pid_t> daemons_serving(const std::filesystem::path& dir) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    if (comm != "mount.davfs") continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (args.find(dir.string() + '\0') != std::string::npos) pids.push_back(std::stoi(entry.path().filename()));
  }
  return pids;
}

}  // namespace orvel::test
