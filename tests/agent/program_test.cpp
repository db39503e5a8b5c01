// The program's command line, its pipe and the ends of a session.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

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
                             {"ORVEL_PIPE_DIR=/tmp/orvel-no-such-dir", "DISPLAY=:29999"});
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

// With no X server at all the session runs on and reports nothing but NoDisplay. The number is
// above every one the suites' own servers take (1000 to 16999).
TEST(Program, UnreachableDisplayIsNoDisplay) {
  ServiceEnd end(":29999");
  ASSERT_TRUE(end.connected());
  end.start();
  auto m = end.next(10s);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is<ipc::AgentToService::NoDisplay>());
  end.send(ipc::ServiceToAgent::Stop{});
  EXPECT_EQ(end.wait_exit(10s), 0);
}

// While the display is away, each of the agent's threads tries it again a few times a second,
// not as fast as it can: the address answers every connect and hangs up at once.
TEST(Program, AnAbsentDisplayIsTriedAgainAtAPace) {
  unsigned number = 9100;
  std::string path;
  for (; number < 9200; ++number) {
    path = "/tmp/.X11-unix/X" + std::to_string(number);
    if (!std::filesystem::exists(path)) break;
  }
  std::filesystem::create_directories("/tmp/.X11-unix");
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  std::atomic<bool> done{false};
  std::atomic<int> connects{0};
  std::thread door([&] {
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connects;
      ::close(fd);
    }
  });
  {
    ServiceEnd end(":" + std::to_string(number));
    ASSERT_TRUE(end.connected());
    end.start();
    std::this_thread::sleep_for(500ms);
    const int settled = connects.load();
    std::this_thread::sleep_for(2s);
    const int in_two_seconds = connects.load() - settled;
    // Capture, bar and sound each at most a few times a second.
    EXPECT_LT(in_two_seconds, 100) << "the display is hammered";
    end.send(ipc::ServiceToAgent::Stop{});
    EXPECT_EQ(end.wait_exit(10s), 0);
  }
  done = true;
  door.join();
  ::close(listener);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvel::agent::test
