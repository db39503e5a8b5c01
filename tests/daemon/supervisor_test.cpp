// The agent supervisor on its own: a stand-in agent in this process on the real agent pipe, and
// the session's two channels held by the test.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "daemon/fixture.hpp"
#include "orvel-core/daemon/supervisor.hpp"
#include "orvel-core/ipc/frame.hpp"
#include "tests/common/log_lines.hpp"

namespace orvel::core::daemon {
namespace {

using common::SessionMessage;
using ipc::AgentToService;
using ipc::ServiceToAgent;

// The flood test takes fewer than half of these written, under 100, as the sign that the
// supervisor stopped reading, so the total must stay well above what the pipe and the event
// channel can hold together.
constexpr int kFloodFrames = 200;
constexpr std::size_t kFloodFrameBytes = 256 << 10;  // a few fill the pipe's buffer

// An agent that writes numbered frames as fast as its pipe takes them and notes every session
// command it reads, on a thread of its own.
class FloodAgent final : public AgentProcess {
 public:
  // The thread is started in the body, not in the initializer list, because its coroutine uses
  // closer_, which is declared after thread_ and must be constructed first. pipe and dir are
  // captured by copy, as the arguments may be gone before the thread reads them.
  FloodAgent(std::string pipe, std::filesystem::path dir) {
    thread_ = std::thread([this, pipe, dir] {
      // Spawned before io_.run(), which would return at once with no work queued. It then returns
      // when both run() and frames() have ended.
      asio::co_spawn(io_, run(pipe, dir), asio::detached);
      io_.run();
    });
  }
  ~FloodAgent() override {
    // Closing the pipe makes a pending read or write fail, which lets both coroutines return and
    // the join finish. Destroying the thread member while it is still joinable would end the
    // process.
    terminate();
    thread_.join();
  }
  void terminate() override {
    // Posted to io_ because run() assigns closer_ on that thread, while this is called from
    // others.
    asio::post(io_, [this] { closer_.close(); });
  }

  // Counts a frame once its write has completed, so one still stuck in a full pipe is not
  // included. Atomic because the test thread reads it while the agent writes.
  std::atomic<int> written{0};
  // Guards commands, which the agent's thread appends to while the test polls it.
  std::mutex mutex;
  std::vector<std::size_t> commands;  // session message indices, in order

 private:
  // Owns the write half, so it lives in this coroutine's frame while run() goes on reading with
  // the other half.
  asio::awaitable<void> frames(ipc::PipeWriteHalf half) {
    for (int i = 0; i < kFloodFrames; ++i) {
      SessionMessage::VideoFrame frame;
      // The frame's number travels as its timestamp, which is how the test checks later that none
      // was lost or reordered.
      frame.timestamp_ms = static_cast<std::uint64_t>(i);
      frame.data.assign(kFloodFrameBytes, static_cast<std::uint8_t>(i));
      AgentToService m{AgentToService::Session{SessionMessage{std::move(frame)}}};
      // Suspends while the pipe is full, which is where the flood stalls once the supervisor stops
      // reading. A failed write ends the flood quietly.
      if (!co_await ipc::write_message(half, m)) co_return;
      ++written;
    }
  }
  asio::awaitable<void> run(std::string pipe, std::filesystem::path dir) {
    ipc::ConnectOptions options;
    options.dir = dir;
    auto connected = co_await ipc::connect_local_pipe(pipe, options);
    if (!connected) co_return;
    // Taken before split(), which moves the connection's contents into the two halves.
    closer_ = (*connected)->closer();
    auto [read_half, write_half] = std::move(**connected).split();
    bool started = false;
    for (;;) {
      auto m = co_await ipc::read_message<ServiceToAgent>(read_half);
      if (!m || !*m || (*m)->is<ServiceToAgent::Stop>()) break;
      if ((*m)->is<ServiceToAgent::Start>() && !started) {
        // A second Start must not get here, because write_half has been moved into the first
        // frames() call.
        started = true;
        // Writing runs as a coroutine of its own so that a stalled write does not hold up the read
        // loop. Otherwise the agent itself would stop taking commands, and the test could not tell
        // that from a supervisor that fails to pass them on.
        asio::co_spawn(io_, frames(std::move(write_half)), asio::detached);
      } else if (auto* s = (*m)->get_if<ServiceToAgent::Session>()) {
        std::lock_guard lock(mutex);
        commands.push_back(s->message.value.index());
      }
    }
    // Fails a write that frames() may still be waiting on, so that io_.run() can return and the
    // thread can be joined.
    closer_.close();
  }

  asio::io_context io_{1};
  std::thread thread_;
  ipc::PipeCloser closer_;
};

// Supplies the agent and gives fixed answers for everything else. dir is where the agent looks for
// the pipe, so it must equal the pipe_dir in the supervisor's config.
class FloodPlatform final : public Platform {
 public:
  explicit FloodPlatform(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::string computer_name() override { return "box"; }
  std::optional<ProxyEndpoint> proxy_for(std::string_view, std::uint16_t) override { return std::nullopt; }
  std::optional<InstallSetup> read_install_setup() override { return std::nullopt; }
  void forget_enroll_code() override {}
  asio::awaitable<ConsentAnswer> ask_consent(std::uint32_t, std::string) override { co_return ConsentAnswer::Allow; }
  std::expected<std::unique_ptr<AgentProcess>, ipc::IoError> launch_agent(std::string_view pipe) override {
    auto agent = std::make_unique<FloodAgent>(std::string(pipe), dir_);
    // A borrowed pointer, kept before ownership passes to the caller. It is valid while the
    // supervisor holds the agent, so the test uses it only before it calls halt.
    agent_ = agent.get();
    return agent;
  }
  bool send_secure_attention() override { return true; }
  std::expected<void, ipc::IoError> install_update(const std::filesystem::path&, std::string_view) override {
    return std::unexpected(ipc::IoError::of(ipc::IoErrorKind::Other, "no"));
  }
  std::shared_ptr<UserContext> user_context() override { return nullptr; }
  std::shared_ptr<DriveMounter> drive_mounter() override { return nullptr; }
  bool ensure_display() override { return false; }
  void release_display() override {}
  void restart_ui() override {}

  std::atomic<FloodAgent*> agent_{nullptr};

 private:
  std::filesystem::path dir_;
};

// Polls every 10 ms. The last call after the deadline catches a condition that came true during
// the final sleep. The predicate does its own locking.
template <class Pred>
bool within_limit(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto deadline = test::Clock::now() + limit;
  while (test::Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// While the session takes no agent event, its commands still reach the agent; the agent is read
// no further than the channels between it and the session hold, and every frame arrives once the
// session reads again, in order.
TEST(Supervisor, CommandsReachTheAgentWhileTheSessionTakesNoEvent) {
  TempDirs dirs;
  auto platform = std::make_shared<FloodPlatform>(dirs.pipe);
  auto [command_tx, command_rx] = async::channel<ServiceToAgent>(kAgentCommandCapacity);
  auto [event_tx, event_rx] = async::channel<AgentToService>(kAgentEventCapacity);
  AgentSupervision s;
  s.controller = common::PeerInfo{7, "Controller", {}};
  s.platform = platform;
  s.commands = std::move(command_rx);
  s.events = std::move(event_tx);
  s.config.pipe_dir = dirs.pipe;
  // s is moved into the coroutine below, so the handle that ends supervision is copied out first.
  auto halt = s.halt;
  asio::io_context io(1);
  auto done = asio::co_spawn(io, supervise_agent(std::move(s)), asio::use_future);
  std::thread runner([&io] { io.run(); });

  // A full event channel means that the supervisor can hand over nothing more until the receive
  // loop at the end of the test.
  ASSERT_TRUE(within_limit([&] { return event_rx.size() == kAgentEventCapacity; }));
  FloodAgent* agent = platform->agent_.load();
  ASSERT_NE(agent, nullptr);
  // Let the agent fill what lies between it and the supervisor.
  int before = -1;
  // Ends when two readings 300 ms apart agree. Starting at -1 forces at least one pause, even if
  // nothing has been written yet.
  while (before != agent->written.load()) {
    before = agent->written.load();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_LT(agent->written.load(), kFloodFrames / 2) << "the supervisor read on while the session took nothing";

  // Two different message kinds, so their variant indices show the order in which they arrived.
  SessionMessage move{SessionMessage::MouseMove{1, 2}};
  SessionMessage key{SessionMessage::Key{30, true, false}};
  ASSERT_TRUE(command_tx.try_send(ServiceToAgent{ServiceToAgent::Session{move}}));
  ASSERT_TRUE(command_tx.try_send(ServiceToAgent{ServiceToAgent::Session{key}}));
  EXPECT_TRUE(within_limit([&] {
    std::lock_guard lock(agent->mutex);
    return agent->commands.size() == 2;
  })) << "a command waited behind the agent's events";
  {
    std::lock_guard lock(agent->mutex);
    EXPECT_EQ(agent->commands, (std::vector<std::size_t>{move.value.index(), key.value.index()}));
  }

  // Each receive frees one slot, which lets the supervisor read on and the agent's stalled write
  // continue, until all 200 frames have come through.
  for (int i = 0; i < kFloodFrames; ++i) {
    auto e = event_rx.blocking_receive_within(20s);
    ASSERT_TRUE(e) << "frame " << i;
    auto* session = e->get_if<AgentToService::Session>();
    ASSERT_TRUE(session);
    auto* frame = session->message.get_if<SessionMessage::VideoFrame>();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->timestamp_ms, static_cast<std::uint64_t>(i));
  }

  halt.notify();
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  // Makes run() return even if some work is still pending on io, so the join cannot hang on it.
  io.stop();
  runner.join();
}

// An agent that connects, takes its Start and ends at once, as one that crashes does.
class BriefAgent final : public AgentProcess {
 public:
  BriefAgent(std::string pipe, std::filesystem::path dir) {
    thread_ = std::thread([this, pipe, dir] {
      asio::co_spawn(io_, run(pipe, dir), asio::detached);
      io_.run();
    });
  }
  // A join is enough, since run() returns by itself after a failed connect or a single read. That
  // is also why terminate() has nothing to do.
  ~BriefAgent() override { thread_.join(); }
  void terminate() override {}

 private:
  asio::awaitable<void> run(std::string pipe, std::filesystem::path dir) {
    ipc::ConnectOptions options;
    options.dir = dir;
    auto connected = co_await ipc::connect_local_pipe(pipe, options);
    if (!connected) co_return;
    auto closer = (*connected)->closer();
    auto [read_half, write_half] = std::move(**connected).split();
    (void)co_await ipc::read_message<ServiceToAgent>(read_half);
    closer.close();
  }
  asio::io_context io_{1};
  std::thread thread_;
};

// A console whose user is `uids[n]` at the n-th launch (the last one from then on).
class ChangingConsole final : public Platform {
 public:
  ChangingConsole(std::filesystem::path dir, std::vector<std::uint32_t> uids) : dir_(std::move(dir)), uids_(std::move(uids)) {}
  std::string computer_name() override { return "box"; }
  std::optional<ProxyEndpoint> proxy_for(std::string_view, std::uint16_t) override { return std::nullopt; }
  std::optional<InstallSetup> read_install_setup() override { return std::nullopt; }
  void forget_enroll_code() override {}
  asio::awaitable<ConsentAnswer> ask_consent(std::uint32_t, std::string) override { co_return ConsentAnswer::Allow; }
  // Fails on purpose, so an agent can start only through launch_agent_granting, where the user is
  // put to the supervisor first.
  std::expected<std::unique_ptr<AgentProcess>, ipc::IoError> launch_agent(std::string_view) override {
    return std::unexpected(ipc::IoError::of(ipc::IoErrorKind::Other, "a grant is needed"));
  }
  std::expected<std::unique_ptr<AgentProcess>, ipc::IoError> launch_agent_granting(std::string_view pipe,
                                                                                   const AgentPipeGrant& grant) override {
    // With {me, other}, launch 0 gives me and launches 1, 2 and on give other. A refused launch
    // counts too. uids_ must not be empty, or size() - 1 would wrap around.
    const auto uid = uids_[std::min<std::size_t>(launches_++, uids_.size() - 1)];
    // Asked before anything starts, so a refused user gets no agent and no entry in started.
    if (auto granted = grant(uid); !granted) return std::unexpected(granted.error());
    started.push_back(uid);
    return std::make_unique<BriefAgent>(std::string(pipe), dir_);
  }
  bool send_secure_attention() override { return true; }
  std::expected<void, ipc::IoError> install_update(const std::filesystem::path&, std::string_view) override {
    return std::unexpected(ipc::IoError::of(ipc::IoErrorKind::Other, "no"));
  }
  std::shared_ptr<UserContext> user_context() override { return nullptr; }
  std::shared_ptr<DriveMounter> drive_mounter() override { return nullptr; }
  bool ensure_display() override { return false; }
  void release_display() override {}
  void restart_ui() override {}

  std::vector<std::uint32_t> started;  // the users agents were started as, read once supervision ended

 private:
  std::filesystem::path dir_;
  std::vector<std::uint32_t> uids_;
  std::size_t launches_ = 0;
};

// The session stays with the user its agent first ran as: when the console turns out to be
// another user's at a relaunch, no agent of theirs is started and the session ends at once.
TEST(Supervisor, TheAgentIsNeverRelaunchedAsAnotherUser) {
  const std::uint32_t me = ::geteuid();
  struct Case {
    const char* name;
    std::uint32_t later;
    std::vector<std::uint32_t> started;
    const char* ending;
  };
  // With the same user, five agents start and end before the supervisor gives up. With me + 1, the
  // first launch is granted and the second refused, which leaves one entry.
  const std::vector<Case> cases{
      {"the same user", me, {me, me, me, me, me}, "the screen agent keeps failing; ending the session"},
      {"another user", me + 1, {me}, "the console is now another user's; ending the session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirs dirs;
    auto platform = std::make_shared<ChangingConsole>(dirs.pipe, std::vector<std::uint32_t>{me, c.later});
    auto [command_tx, command_rx] = async::channel<ServiceToAgent>(kAgentCommandCapacity);
    auto [event_tx, event_rx] = async::channel<AgentToService>(kAgentEventCapacity);
    AgentSupervision s;
    s.controller = common::PeerInfo{7, "Controller", {}};
    s.platform = platform;
    s.commands = std::move(command_rx);
    s.events = std::move(event_tx);
    s.config.pipe_dir = dirs.pipe;
    // Keeps the pauses between the five launches of the first case far below the 30 s limit.
    s.config.relaunch_pause = 10ms;
    auto lines = std::make_shared<test::LogLines>("ending the session");
    log::set_sink(lines);
    asio::io_context io(1);
    auto done = asio::co_spawn(io, supervise_agent(std::move(s)), asio::use_future);
    std::thread runner([&io] { io.run(); });
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    io.stop();
    runner.join();
    // The sink is removed after the supervisor's thread has been joined, so nothing it logs is
    // missed.
    log::set_sink(nullptr);
    EXPECT_EQ(platform->started, c.started);
    // Compares the whole list, so a second ending line, or the other case's reason, fails the test
    // as well.
    EXPECT_EQ(lines->take(), std::vector<std::string>{c.ending});
    EXPECT_FALSE(event_rx.try_receive()) << "the session hears of the end by its channel closing";
  }
}

}  // namespace
}  // namespace orvel::core::daemon
