// A session whose relay connection goes silent (nothing passes, nothing is closed, as a path that
// drops every packet) while the host only watches: both services give up at their silence
// limit, and the host hears the end at once, on the relay and after a fall-back from the direct
// link.
#include <gtest/gtest.h>

#include "e2e/fixture.hpp"
#include "e2e/support.hpp"

namespace orvel::e2e {
namespace {

struct SilentCase {
  const char* name;
  bool fall_back;  // the session went direct and fell back to the relay before the silence
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentRelay : public TwoPoints, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentRelay, AWatchingHostHearsTheEnd) {
  const auto& c = GetParam();
  if (c.fall_back && !test::is_root()) GTEST_SKIP() << "needs root for iptables";
  core::daemon::DaemonConfig target_config, controller_config;
  // The silence limit is three keep-alive periods.
  target_config.transport.keep_alive = 1s;
  controller_config.transport.keep_alive = 1s;
  // Without a wait for the target's answer the direct attempt ends at once: relay only.
  if (!c.fall_back) controller_config.transport.direct.answer_wait = 0ms;
  start(std::nullopt, target_config, controller_config);

  ViewerProcess host(controller_dirs.pipe, {"--target", std::to_string(target_id), "--seconds", "300"}, ORVEL_HOST);
  ASSERT_TRUE(host.until(R"({"event":"established")")) << testing::PrintToString(host.seen());
  UdpBlock block;
  if (c.fall_back) {
    ASSERT_TRUE(host.until(R"({"direct":true,"event":"path"})", 30s)) << testing::PrintToString(host.seen());
    // The direct endpoints are this process's only UDP sockets besides the server's probe port.
    auto ports = own_udp_ports();
    ports.erase(*server.udp_port());
    ASSERT_GE(ports.size(), 2u);
    for (auto port : ports)
      if (!block.add(port)) GTEST_SKIP() << "iptables is not available here";
    ASSERT_TRUE(host.until(R"({"direct":false,"event":"path"})", 60s)) << testing::PrintToString(host.seen());
  }

  server.relay()->faults().silent = true;
  // Three seconds of silence end the session on both sides; the host hears it well within this.
  auto lines = host.until(R"({"event":"closed")", 30s);
  ASSERT_TRUE(lines) << "no \"closed\": " << testing::PrintToString(host.seen());
  EXPECT_EQ(lines->back(), R"({"event":"closed","reason":null})");
  ASSERT_GE(lines->size(), 2u);
  EXPECT_EQ((*lines)[lines->size() - 2], R"({"event":"failed","message":"the remote computer stopped answering"})");
  EXPECT_EQ(host.wait_exit(20s), 1);  // the host's status after a "failed"
  EXPECT_TRUE(both_idle());
}

INSTANTIATE_TEST_SUITE_P(Paths, SilentRelay,
                         ::testing::Values(SilentCase{"OnTheRelay", false}, SilentCase{"AfterAFallBack", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvel::e2e
