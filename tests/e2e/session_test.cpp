// Whole sessions from the test viewer on the controller to the test agent on the target.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "e2e/fixture.hpp"

namespace orvel::e2e {
namespace {

int count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Frames arrive whole and in order; returns how many.
int check_frames(const std::vector<std::string>& lines, std::size_t bytes) {
  int next = 0;
  const std::regex frame(R"(frame 1 (\d+) (\d+) (\w+))");
  for (const auto& l : lines) {
    std::smatch m;
    if (!std::regex_match(l, m, frame)) continue;
    EXPECT_EQ(std::stoi(m[1]), next) << l;
    EXPECT_EQ(std::stoul(m[2]), bytes) << l;
    EXPECT_EQ(m[3], "intact") << l;
    ++next;
  }
  return next;
}

struct ModeCase {
  const char* name;
  std::optional<std::string> password;        // the target's
  std::vector<std::string> choice;            // the viewer's answer to an offer
  std::vector<std::string> first_lines;       // before the session's messages
  ConsentAnswer consent = ConsentAnswer::Allow;
  bool asks_consent = false;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class Modes : public TwoPoints, public ::testing::WithParamInterface<ModeCase> {};

// Input and settings reach the agent in order; frames reach the viewer in order and intact; the
// viewer's Close ends both sides.
TEST_P(Modes, AWholeSession) {
  const auto& c = GetParam();
  start(c.password);
  platform->consent = c.consent;
  set_agent_options("--frames 12 --frame-bytes 3000 --fps 60");
  auto args = c.choice;
  args.insert(args.end(), {"--input", "25", "--commands"});
  auto viewer = this->viewer(args);

  auto head = viewer->until("established");
  ASSERT_TRUE(head) << testing::PrintToString(viewer->seen());
  EXPECT_EQ(std::vector<std::string>(head->begin() + 1, head->end()), c.first_lines);  // after "pipe ..."
  // Until every frame and every echo is in; then the viewer closes.
  std::vector<std::string> rest;
  auto echoed = [](const std::string& l) { return l.rfind("session 3 ", 0) == 0 || l.rfind("session 18", 0) == 0; };
  while (count_prefix(rest, "frame") < 12 || std::count_if(rest.begin(), rest.end(), echoed) < 26) {
    auto l = viewer->line();
    ASSERT_TRUE(l) << testing::PrintToString(viewer->seen());
    rest.push_back(*l);
  }
  viewer->command("close");
  auto last = viewer->until("end");
  ASSERT_TRUE(last) << testing::PrintToString(viewer->seen());
  EXPECT_EQ(last->at(last->size() - 2), "closed ControllerClosed");
  EXPECT_EQ(check_frames(rest, 3000), 12);
  EXPECT_EQ(viewer->wait_exit(), 0);
  EXPECT_EQ(platform->consent_asked.load() > 0, c.asks_consent);

  // The agent's echo came back in the order sent, and the agent saw the same order.
  std::vector<std::string> echoes;
  std::copy_if(rest.begin(), rest.end(), std::back_inserter(echoes), echoed);
  ASSERT_EQ(echoes.size(), 26u) << testing::PrintToString(rest);
  EXPECT_EQ(echoes[0], "session 18 settings");
  for (int i = 0; i < 25; ++i) EXPECT_EQ(echoes[i + 1], "session 3 move " + std::to_string(i) + " 7");

  ASSERT_TRUE(agent_saw("stop"));
  auto agent = agent_lines();
  auto start_line = std::find(agent.begin(), agent.end(), "start " + std::to_string(controller_id) + " controller-box");
  ASSERT_NE(start_line, agent.end()) << testing::PrintToString(agent);
  std::vector<std::string> received(start_line + 1, agent.end());
  received.erase(std::remove_if(received.begin(), received.end(), [](const std::string& l) {
                   return l != "session 18" && l != "session 3";
                 }),
                 received.end());
  ASSERT_EQ(received.size(), 26u) << testing::PrintToString(agent);
  EXPECT_EQ(received[0], "session 18");
  EXPECT_TRUE(both_idle());
}

INSTANTIATE_TEST_SUITE_P(
    E2e, Modes,
    ::testing::Values(ModeCase{"open", std::nullopt, {}, {"established open"}},
                      ModeCase{"password", "correct horse", {"--password", "correct horse"}, {"offer", "established password"}},
                      ModeCase{"authorized", "correct horse", {"--choose", "authorized"}, {"offer", "established authorized"},
                               ConsentAnswer::Allow, true},
                      // Choosing a password but giving none asks the target's user as well.
                      ModeCase{"password_without_one", "correct horse", {"--choose", "password"},
                               {"offer", "established authorized"}, ConsentAnswer::Allow, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::optional<std::string> password;
  std::vector<std::string> choice;
  ConsentAnswer consent;
  std::vector<std::string> lines;  // after "pipe ..."
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public TwoPoints, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, TheViewerIsToldAndThePipeCloses) {
  const auto& c = GetParam();
  start(c.password);
  platform->consent = c.consent;
  auto viewer = this->viewer(c.choice);
  auto lines = viewer->until("end");
  ASSERT_TRUE(lines) << testing::PrintToString(viewer->seen());
  EXPECT_EQ(std::vector<std::string>(lines->begin() + 1, lines->end()), c.lines);
  EXPECT_TRUE(both_idle());
  EXPECT_TRUE(agent_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    E2e, Refused,
    ::testing::Values(
        RefusedCase{"wrong_password", "correct horse", {"--password", "wrong horse"}, ConsentAnswer::Allow,
                    {"offer", "rejected WrongPassword { attempts_left: 4 }", "end"}},
        RefusedCase{"consent_denied", "correct horse", {}, ConsentAnswer::Deny, {"offer", "rejected Denied", "end"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each way the session ends reaches the viewer as the reason it stands for.
TEST_F(TwoPoints, EachEndGivesTheViewerItsReason) {
  start();
  struct Case {
    const char* name;
    std::string agent;
    std::function<void()> end;  // run once the session is established
    std::string closed;
  };
  auto end_incoming = [this] {
    auto& d = *target->daemon();
    std::lock_guard lock(d.active_mutex);
    ASSERT_TRUE(d.active);
    d.active->end.notify();
  };
  auto drop_relay = [this] { server.call([this] { server.relay()->drop_all(); }); };
  const std::vector<Case> cases{
      {"the target's user presses Disconnect", "--frames 1 --disconnect-after-ms 300", nullptr, "closed LocalUserClosed"},
      {"end_incoming_session on the target", "--frames 1", end_incoming, "closed LocalUserClosed"},
      {"the agent keeps failing", "--crash-after-ms 0", nullptr, "closed Shutdown"},
      {"the relay goes away", "--frames 1", drop_relay, "closed none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(agent_record);
    set_agent_options(c.agent);
    auto viewer = this->viewer({});
    ASSERT_TRUE(viewer->until("established")) << testing::PrintToString(viewer->seen());
    if (c.end) {
      ASSERT_TRUE(viewer->until("frame")) << testing::PrintToString(viewer->seen());
      c.end();
    }
    auto lines = viewer->until("end");
    ASSERT_TRUE(lines) << testing::PrintToString(viewer->seen());
    ASSERT_GE(lines->size(), 2u);
    EXPECT_EQ(lines->at(lines->size() - 2), c.closed) << testing::PrintToString(*lines);
    EXPECT_TRUE(both_idle());
  }
}

// A target whose service stops (every thread held, the relay still up) answers no keep-alive:
// the controller ends the session within three keep-alive periods and tells the viewer why.
TEST_F(TwoPoints, ATargetThatStopsAnsweringEndsTheSessionAndTheViewerHearsWhy) {
  core::daemon::DaemonConfig fast;
  fast.transport.keep_alive = 1s;
  start(std::nullopt, fast, fast);
  set_agent_options("--frames 1");
  auto viewer = this->viewer({});
  ASSERT_TRUE(viewer->until("frame")) << testing::PrintToString(viewer->seen());
  {
    auto frozen = target->freeze();
    const auto began = Clock::now();
    auto lines = viewer->until("end", 20s);
    ASSERT_TRUE(lines) << testing::PrintToString(viewer->seen());
    EXPECT_LT(Clock::now() - began, 15s);
    ASSERT_GE(lines->size(), 3u);
    EXPECT_EQ(lines->at(lines->size() - 3), "failed the remote computer stopped answering") << testing::PrintToString(*lines);
    EXPECT_EQ(lines->at(lines->size() - 2), "closed none");
  }
  EXPECT_TRUE(both_idle());
}

// A viewer that reads nothing still has its input carried to the agent; the pictures are held
// back all the way to the agent (it cannot write them all), and every one arrives, whole and in
// order, once the viewer reads again.
TEST_F(TwoPoints, InputReachesTheAgentWhileTheViewerReadsNoPictures) {
  constexpr int kFrames = 300;
  constexpr std::size_t kBytes = 256 << 10;
  start();
  set_agent_options("--frames " + std::to_string(kFrames) + " --fps 1000 --frame-bytes " + std::to_string(kBytes) +
                    " --record-frames");
  auto viewer = this->viewer({"--commands"});
  ASSERT_TRUE(viewer->until("established")) << testing::PrintToString(viewer->seen());
  viewer->command("pause");
  auto frames_written = [&] { return count_prefix(agent_lines(), "frame "); };
  ASSERT_TRUE(agent_saw("frame 0"));
  // Until nothing more gets through to the viewer's pipe.
  for (int before = -1; before != frames_written();) {
    before = frames_written();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_LT(frames_written(), kFrames) << "the pictures were not held back";

  viewer->command("input 1");  // Settings first; the test agent reads no further until it has echoed that
  EXPECT_TRUE(agent_saw("session 18", 20s)) << "the input waited behind the pictures";

  viewer->command("resume");
  auto lines = viewer->until("frame 1 " + std::to_string(kFrames - 1) + " ", 60s);
  ASSERT_TRUE(lines) << viewer->seen().size() << " lines";
  auto all = viewer->seen();
  EXPECT_EQ(check_frames(all, kBytes), kFrames);
  viewer->command("close");
  ASSERT_TRUE(viewer->until("end")) << testing::PrintToString(viewer->seen());
  EXPECT_TRUE(both_idle());
}

// A viewer that goes away in the middle, or sends what cannot be read, ends the remote side
// cleanly: the agent is stopped and both daemons are free again.
TEST_F(TwoPoints, AViewerThatDisappearsEndsTheRemoteSide) {
  start();
  set_agent_options("--frames 1000 --fps 100");
  {
    auto viewer = this->viewer({"--drop-after-frames", "3"});
    auto lines = viewer->until("end");
    ASSERT_TRUE(lines) << testing::PrintToString(viewer->seen());
    EXPECT_EQ(count_prefix(*lines, "closed"), 0);
    ASSERT_TRUE(agent_saw("stop"));
    EXPECT_TRUE(both_idle());
  }
  {
    std::filesystem::remove(agent_record);
    auto viewer = this->viewer({"--commands"});
    ASSERT_TRUE(viewer->until("frame 1 2 ")) << testing::PrintToString(viewer->seen());
    viewer->command("garbage");
    auto lines = viewer->until("end");
    ASSERT_TRUE(lines) << testing::PrintToString(viewer->seen());
    EXPECT_EQ(lines->at(lines->size() - 2), "closed ControllerClosed");
    ASSERT_TRUE(agent_saw("stop"));
    EXPECT_TRUE(both_idle());
  }
  {
    std::filesystem::remove(agent_record);
    auto viewer = this->viewer({});
    ASSERT_TRUE(viewer->until("frame 1 2 ")) << testing::PrintToString(viewer->seen());
    viewer->kill();
    ASSERT_TRUE(agent_saw("stop"));
    EXPECT_TRUE(both_idle());
  }
  {
    // Gone before the handshake is over: the session still starts and ends at once.
    auto viewer = this->viewer({"--close-early"});
    ASSERT_TRUE(viewer->until("end")) << testing::PrintToString(viewer->seen());
    EXPECT_TRUE(both_idle());
  }
}

}  // namespace
}  // namespace orvel::e2e
