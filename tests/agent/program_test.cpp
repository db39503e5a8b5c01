// The program's command line, its pipe and the ends of a session.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "orvel-agent/session.hpp"
#include "orvel-core/ipc/frame.hpp"

namespace orvel::agent::test {
namespace {

namespace ipc = core::ipc;

TEST(CommandLine, PipeName) {
  struct Case { std::vector<std::string> args; std::optional<std::string> name; };
  const Case cases[] = {
      {{"agent"}, std::nullopt},
      {{"agent", "--pipe"}, std::nullopt},
      {{"agent", "--pipe", "a"}, "a"},
      {{"agent", "--pipe", "a", "--pipe", "b"}, "b"},
      {{"agent", "--pipe", "a", "--pipe"}, std::nullopt},
      {{"agent", "x", "--pipe", "a", "--other"}, "a"},
      {{"--pipe", "ignored-program-path"}, std::nullopt},
      {{"agent", "--Pipe", "a"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pipe_name(c.args), c.name);
}

TEST(Program, UsageWithoutPipeName) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--pipe"},
                    std::vector<std::string>{"--pipe", "a", "--pipe"}}) {
    auto r = run_agent_program(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "usage: orvel-agent --pipe <name>\n");
  }
}

TEST(Program, MissingPipeExitsZero) {
  auto r = run_agent_program({"--pipe", "Vantorelle.agent.000000000000000000000000"},
                             {"ORVEL_PIPE_DIR=/tmp/orvel-no-such-dir", "DISPLAY=:9999"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
}

// Every bad frame ends the session and the process with 0, and nothing is sent first.
TEST(Program, BadInputEndsQuietly) {
  Xvfb x;
  ASSERT_TRUE(x.running());
  auto frame_of = [](const Bytes& body) {
    Bytes f{static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8),
            static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 24)};
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  struct Case { const char* what; Bytes bytes; bool close_after; };
  const Case cases[] = {
      {"oversize length, body unread", {0x01, 0x00, 0x00, 0x01}, false},
      {"short body", {0x10, 0x00, 0x00, 0x00, 0x02}, true},
      {"unknown envelope", frame_of({0x07}), false},
      {"undecodable session message", frame_of({0x01, 0x7F}), false},
      {"Stop", frame_of({0x02}), false},
      {"end of stream", {}, true},
      {"partial length", {0x05, 0x00}, true},
  };
  for (const auto& c : cases) {
    ServiceEnd end(x.display());
    ASSERT_TRUE(end.connected()) << c.what;
    if (!c.bytes.empty()) end.send_raw(c.bytes);
    if (c.close_after) end.close_write();
    EXPECT_EQ(end.wait_exit(10s), 0) << c.what;
    EXPECT_FALSE(end.read_anything()) << c.what;
  }
}

TEST(Program, SessionMessagesBeforeStartAreDropped) {
  Xvfb x;
  ASSERT_TRUE(x.running());
  ServiceEnd end(x.display());
  ASSERT_TRUE(end.connected());
  end.send(common::SessionMessage(common::session::SelectAll{}));
  end.send(common::SessionMessage(common::session::RequestKeyframe{}));
  EXPECT_FALSE(end.next(1500ms));  // no session, no capture
  end.send(ipc::ServiceToAgent::Stop{});
  EXPECT_EQ(end.wait_exit(10s), 0);
}

TEST(Program, StopEndsARunningSession) {
  Xvfb x;
  ASSERT_TRUE(x.running());
  ServiceEnd end(x.display());
  ASSERT_TRUE(end.connected());
  end.start();
  end.start();  // a second Start changes nothing
  ASSERT_TRUE(end.next_of<common::session::VideoFrame>(20s));
  end.send(ipc::ServiceToAgent::Stop{});
  EXPECT_EQ(end.wait_exit(10s), 0);
}

// With no X server at all the session runs on and reports nothing but NoDisplay.
TEST(Program, UnreachableDisplayIsNoDisplay) {
  ServiceEnd end(":9999");
  ASSERT_TRUE(end.connected());
  end.start();
  auto m = end.next(10s);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is<ipc::AgentToService::NoDisplay>());
  end.send(ipc::ServiceToAgent::Stop{});
  EXPECT_EQ(end.wait_exit(10s), 0);
}

}  // namespace
}  // namespace orvel::agent::test
