// The session's path: the direct link on loopback, and back to the relay when it is cut.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "e2e/fixture.hpp"
#include "e2e/support.hpp"

namespace orvel::e2e {
namespace {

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
