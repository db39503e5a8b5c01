#include "orvel-core/daemon/supervisor.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvel-core/async/select.hpp"
#include "orvel-core/daemon/blocking.hpp"
#include "orvel-core/ipc/frame.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/daemon/log_target.hpp"

namespace orvel::core::daemon {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;
using ipc::AgentToService;
using ipc::ServiceToAgent;

// Releases a display prepared for the session once, when supervision ends, off the runtime. A
// preparation that finishes after the end releases its display at once: nobody else would.
class DisplayGuard {
 public:
  explicit DisplayGuard(PlatformPtr platform) : platform_(std::move(platform)) {}
  DisplayGuard(const DisplayGuard&) = delete;
  DisplayGuard& operator=(const DisplayGuard&) = delete;
  ~DisplayGuard() {
    bool armed = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->dropped = true;
      armed = state_->armed;
    }
    if (armed) std::thread([platform = std::move(platform_)] { platform->release_display(); }).detach();
  }
  // One preparation at a time, and none once one succeeded. One that made nothing (the console
  // was gone for a moment, or had its own display again) leaves the next request free: a server
  // that blinks and later dies for good still gets its display.
  void ensure_display() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->busy || state_->armed) return;
      state_->busy = true;
    }
    post_blocking([platform = platform_, state = state_] {
      const bool made = platform->ensure_display();
      std::unique_lock lock(state->mutex);
      state->busy = false;
      if (!made) return;
      if (!state->dropped) {
        state->armed = true;
        return;
      }
      lock.unlock();
      platform->release_display();
    });
  }

 private:
  struct State {
    std::mutex mutex;
    bool armed = false;
    bool busy = false;
    bool dropped = false;
  };
  PlatformPtr platform_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// How one launch ended: a final stop ends the supervision, anything else is an exit to relaunch.
enum class LaunchEnd { Exited, Final };

// The accept runs in a task of its own that owns the listener, so that a local end during the
// wait is seen at once; an abandoned accept ends by its own limit. When the launched process is
// known, only it gets in: any other process of that user is hung up on, and the wait goes on.
asio::awaitable<void> accept_into(ipc::LocalListener listener, std::chrono::milliseconds limit,
                                  std::optional<std::int32_t> agent_pid,
                                  async::Sender<ipc::IoResult<ipc::Accepted>> out) {
  const auto deadline = Clock::now() + limit;
  bool refused_before = false;
  for (;;) {
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                               std::chrono::milliseconds(0));
    auto accepted = co_await listener.accept_within(left);
    if (accepted && agent_pid && accepted->pid != *agent_pid) {
      if (!refused_before)
        log::warn(kTarget, "the screen agent's pipe refused process {}, which is not the agent", accepted->pid);
      refused_before = true;
      continue;  // dropping it hangs up
    }
    (void)out.try_send(std::move(accepted));
    co_return;
  }
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

class Supervisor {
 public:
  explicit Supervisor(AgentSupervision s) : s_(std::move(s)), display_(s_.platform) {}

  asio::awaitable<void> run() {
    std::uint32_t quick_failures = 0;
    for (;;) {
      auto started = Clock::now();
      auto end = co_await launch_once();
      if (end == LaunchEnd::Final) co_return;
      auto lasted = Clock::now() - started;
      if (lasted < s_.config.quick_failure) {
        if (++quick_failures >= s_.config.max_quick_failures) {
          log::error(kTarget, "the screen agent keeps failing; ending the session");
          co_return;
        }
      } else {
        quick_failures = 0;
      }
      if (co_await pause_unless_ended(s_.config.relaunch_pause)) co_return;
      if (s_.events.is_closed()) co_return;
    }
  }

 private:
  // Tells the session that the session was ended here; never waits on a session that has
  // stopped reading for longer than the hand-over limit.
  // An event still held goes first, within the same limit.
  asio::awaitable<void> report_local_end() {
    s_.ended_locally->store(true);
    const auto deadline = Clock::now() + s_.config.disconnect_hand_over;
    auto left = [&] { return std::max(async::Duration::zero(), async::Duration(deadline - Clock::now())); };
    if (held_) {
      auto held = std::move(*held_);
      held_.reset();
      if (!co_await s_.events.send_within(std::move(held), left())) co_return;
    }
    AgentToService disconnect{AgentToService::Disconnect{}};
    (void)co_await s_.events.send_within(std::move(disconnect), left());
  }

  // Hands the held event to the session if there is room; false when the supervision must end
  // (the session is gone, or the agent's Disconnect went through).
  bool pass_held() {
    const bool disconnect = held_->is<AgentToService::Disconnect>();
    auto sent = s_.events.try_send(std::move(*held_));
    if (!sent && sent.error() == async::SendError::Full) return true;
    held_.reset();
    return sent && !disconnect;
  }

  // True when the supervision must end (a local end or the session's halt came first).
  asio::awaitable<bool> pause_unless_ended(std::chrono::milliseconds d) {
    async::Select select;
    auto end_i = select.add(s_.end);
    (void)select.add(s_.halt);
    auto which = co_await select.wait_within(d);
    if (!which) co_return false;
    if (*which == end_i) co_await report_local_end();
    co_return true;
  }

  asio::awaitable<LaunchEnd> launch_once() {
    auto executor = co_await asio::this_coro::executor;
    auto name = ipc::fresh_pipe_name("agent");
    ipc::ListenerOptions options;
    options.dir = s_.config.pipe_dir;
    auto listener = ipc::create_listener(executor, name, true, options);
    if (!listener) {
      log::warn(kTarget, "cannot start the screen agent: {}", listener.error().text());
      co_return LaunchEnd::Exited;
    }
    // The agent may run as another user than the service: the pipe becomes that user's alone.
    // The session belongs to the user its first agent ran as: an agent of anyone else, say of a
    // user who took over the console's display meanwhile, is never started for it.
    bool other_user = false;
    auto grant = [&](std::uint32_t uid) -> ipc::IoResult<void> {
      if (agent_uid_ && *agent_uid_ != uid) {
        other_user = true;
        return std::unexpected(ipc::IoError::of(ipc::IoErrorKind::PermissionDenied, "the console is another user's"));
      }
      auto given = listener->give_to(uid);
      if (given) agent_uid_ = uid;
      return given;
    };
    auto process = s_.platform->launch_agent_granting(name, grant);
    if (other_user) {
      log::error(kTarget, "the console is now another user's; ending the session");
      co_return LaunchEnd::Final;
    }
    if (!process) {
      log::warn(kTarget, "cannot start the screen agent: {}", process.error().text());
      co_return LaunchEnd::Exited;
    }
    std::unique_ptr<AgentProcess> agent = std::move(*process);

    auto [accept_tx, accept_rx] = async::channel<ipc::IoResult<ipc::Accepted>>(1);
    asio::co_spawn(executor,
                   accept_into(std::move(*listener), s_.config.connect_limit, agent->process_id(), std::move(accept_tx)),
                   asio::detached);
    async::Select select;
    auto accept_i = select.add(accept_rx);
    auto end_i = select.add(s_.end);
    (void)select.add(s_.halt);
    for (;;) {
      auto which = co_await select.wait();
      if (which && *which == accept_i) {
        auto got = accept_rx.try_receive();
        if (!got && got.error() == async::RecvError::Empty) continue;
        if (!got || !*got) {
          log::warn(kTarget, "cannot start the screen agent: {}",
                    got ? got->error().text() : std::string("the pipe's accept ended"));
          agent->terminate();
          co_return LaunchEnd::Exited;
        }
        auto end = co_await run_agent(std::move(agent), std::move(**got));
        co_return end;
      }
      agent->terminate();
      if (which && *which == end_i) co_await report_local_end();
      break;
    }
    co_return LaunchEnd::Final;
  }

  asio::awaitable<LaunchEnd> run_agent(std::unique_ptr<AgentProcess> agent, ipc::Accepted accepted) {
    auto closer = accepted.stream->closer();
    auto [read_half, write_half] = std::move(*accepted.stream).split();
    auto reader = ipc::spawn_pipe_reader<AgentToService>(std::move(read_half));
    bool stopping = false;
    bool final_stop = false;
    ServiceToAgent start{ServiceToAgent::Start{s_.controller.id, s_.controller.name}};
    auto started = co_await ipc::write_message(write_half, start);
    if (!started) stopping = true;

    // An event waits here while the session's channel is full; meanwhile commands still reach
    // the agent, and nothing more is read from the agent until the event is handed over.
    constexpr std::size_t kNone = SIZE_MAX;
    while (!stopping) {
      async::Select select;
      auto command_i = select.add(s_.commands);
      auto event_i = held_ ? kNone : select.add(reader);
      auto room_i = held_ ? select.add_room(s_.events) : kNone;
      auto end_i = select.add(s_.end);
      auto halt_i = select.add(s_.halt);
      auto which = co_await select.wait();
      if (!which || *which == halt_i) {
        stopping = final_stop = true;
      } else if (*which == end_i) {
        co_await report_local_end();
        stopping = final_stop = true;
      } else if (*which == room_i) {
        if (!pass_held()) stopping = final_stop = true;
      } else if (*which == command_i) {
        auto command = s_.commands.try_receive();
        if (!command) {
          if (command.error() == async::RecvError::Closed) stopping = final_stop = true;
          continue;
        }
        if (command->is<ServiceToAgent::Stop>()) {
          stopping = final_stop = true;
          continue;
        }
        if (command->is<ServiceToAgent::Start>()) continue;  // only the supervisor starts the agent
        auto written = co_await ipc::write_message(write_half, *command);
        if (!written) stopping = true;
      } else if (*which == event_i) {
        auto event = reader.try_receive();
        if (!event) {
          if (event.error() == async::RecvError::Closed) {
            if (auto failure = reader.failure()) log::warn(kTarget, "screen agent pipe: {}", failure->text());
            stopping = true;
          }
          continue;
        }
        if (event->is<AgentToService::NoDisplay>()) {
          display_.ensure_display();
          continue;
        }
        held_ = std::move(*event);
        if (!pass_held()) stopping = final_stop = true;
      }
    }
    held_.reset();  // a stop drops what the session would no longer take
    // The agent may have stopped reading: its Stop gets the grace period, then the pipe goes.
    asio::steady_timer watchdog(co_await asio::this_coro::executor, s_.config.stop_grace);
    watchdog.async_wait([closer](const boost::system::error_code& ec) {
      if (!ec) closer.close();
    });
    ServiceToAgent stop{ServiceToAgent::Stop{}};
    (void)co_await ipc::write_message(write_half, stop);
    (void)write_half.shutdown_write();
    if (final_stop) co_await pause_for(s_.config.stop_grace);
    watchdog.cancel();
    agent->terminate();
    closer.close();
    co_return final_stop ? LaunchEnd::Final : LaunchEnd::Exited;
  }

  AgentSupervision s_;
  std::optional<std::uint32_t> agent_uid_;  // the user the session's agent runs as, once known
  std::optional<AgentToService> held_;  // an agent event waiting for room in the session's channel
  DisplayGuard display_;  // across relaunches: one display per session
};

}  // namespace

asio::awaitable<void> supervise_agent(AgentSupervision supervision) {
  Supervisor supervisor(std::move(supervision));
  co_await supervisor.run();
}

}  // namespace orvel::core::daemon
