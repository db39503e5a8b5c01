#pragma once

// What several whole-session suites share: a text quoted for a host command, this process's UDP
// ports, and blocks of loopback UDP.
#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace orvel::e2e {

inline std::string quoted(const std::string& s) {
  common::json::Writer w(common::json::Style::Compact);
  w.value(common::json::Value::string(s));
  return *w.finish();
}

// The local ports of this process's UDP sockets.
inline std::set<std::uint16_t> own_udp_ports() {
  std::set<std::string> inodes;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (auto* e = ::readdir(d)) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(std::string("/proc/self/fd/") + e->d_name, ec).string();
      if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    ::closedir(d);
  }
  std::set<std::uint16_t> ports;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      s >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!inodes.count(inode)) continue;
      ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Drops loopback datagrams to the given ports while it lives (or until open()).
class UdpBlock {
 public:
  bool add(std::uint16_t port) {
    auto rule = "INPUT -i lo -p udp --dport " + std::to_string(port) + " -j DROP";
    if (std::system(("iptables -w -I " + rule + " 2>/dev/null").c_str()) != 0) return false;
    rules_.push_back(rule);
    return true;
  }
  void open() {
    for (const auto& rule : rules_) (void)std::system(("iptables -w -D " + rule + " 2>/dev/null").c_str());
    rules_.clear();
  }
  ~UdpBlock() { open(); }

 private:
  std::vector<std::string> rules_;
};

}  // namespace orvel::e2e
