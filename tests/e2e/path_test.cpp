// The session's path: the direct link on loopback, and back to the relay when it is cut.
#include <gtest/gtest.h>

#include <dirent.h>

#include <regex>
#include <set>

#include "e2e/fixture.hpp"

namespace orvel::e2e {
namespace {

// The local ports of this process's UDP sockets.
std::set<std::uint16_t> own_udp_ports() {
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

// Drops loopback datagrams to the given ports while it lives.
class UdpBlock {
 public:
  bool add(std::uint16_t port) {
    auto rule = "INPUT -i lo -p udp --dport " + std::to_string(port) + " -j DROP";
    if (std::system(("iptables -w -I " + rule + " 2>/dev/null").c_str()) != 0) return false;
    rules_.push_back(rule);
    return true;
  }
  ~UdpBlock() {
    for (const auto& rule : rules_) (void)std::system(("iptables -w -D " + rule + " 2>/dev/null").c_str());
  }

 private:
  std::vector<std::string> rules_;
};

TEST_F(TwoPoints, PathMovesToDirectAndBackToTheRelayWhenTheLinkIsCut) {
  start();
  set_agent_options("--frames 100000 --frame-bytes 2000 --fps 50");
  auto viewer = this->viewer({"--commands"});
  ASSERT_TRUE(viewer->until("established open"));
  ASSERT_TRUE(viewer->until("path direct")) << testing::PrintToString(viewer->seen());
  ASSERT_TRUE(viewer->until("frame 1 "));

  // The two direct endpoints are this process's only UDP sockets besides the server's probe port.
  auto ports = own_udp_ports();
  ports.erase(*server.udp_port());
  ASSERT_GE(ports.size(), 2u);
  UdpBlock block;
  for (auto port : ports) {
    if (!block.add(port)) GTEST_SKIP() << "iptables is not available here";
  }
  auto lines = viewer->until("path relay", 40s);
  ASSERT_TRUE(lines) << testing::PrintToString(viewer->seen());
  // The target asked its agent for a key frame, and frames go on, in order, over the relay.
  EXPECT_TRUE(agent_saw("session 8"));
  const std::regex frame(R"(frame 1 (\d+) 2000 intact)");
  std::optional<int> last;
  for (const auto& l : viewer->seen()) {
    std::smatch m;
    if (!std::regex_match(l, m, frame)) continue;
    if (last) {
      EXPECT_EQ(std::stoi(m[1]), *last + 1) << l;
    }
    last = std::stoi(m[1]);
  }
  auto after = viewer->until("frame 1 ");
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::regex_match(after->back(), frame)) << after->back();
  viewer->command("close");
  EXPECT_TRUE(both_idle());
}

}  // namespace
}  // namespace orvel::e2e
