/*
 * Runs the agent's end of the service pipe. A reader coroutine starts the worker threads on the
 * first Start message and passes later session messages to them through channels, shared state and
 * a mailbox; session messages before Start are dropped. What the threads produce goes through one
 * bounded queue to a writer coroutine, which frames it onto the pipe. The threads are detached, so
 * the process leaves through _exit instead of joining them.
 */
#include "orvel-agent/session.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "orvel-core/allocator.hpp"
#include "orvel-core/ipc/frame.hpp"
#include "orvel-core/ipc/pipe.hpp"
#include "orvel-core/ipc/stream_impl.hpp"
#include "orvel-core/net/socket_tuning.hpp"
#include "orvel-agent/audio.hpp"
#include "orvel-agent/x11/indicator.hpp"

namespace orvel::agent {

namespace asio = boost::asio;
namespace ipc = core::ipc;
using common::SessionMessage;

void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  ::_exit(101);
}

// The last --pipe wins, and one without a value clears an earlier name: "--pipe a --pipe" gives
// nullopt. A value is itself checked as an option, so "--pipe --pipe x" gives x.
std::optional<std::string> parse_pipe_name(const std::vector<std::string>& args) {
  std::optional<std::string> name;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--pipe") continue;
    if (i + 1 < args.size()) {
      name = args[i + 1];
    } else {
      name.reset();
    }
  }
  return name;
}

AgentSession::AgentSession(CaptureSender capture) : capture_(std::move(capture)) {}

AgentSession AgentSession::start(Outbound outbound, std::uint32_t id, std::string name,
                                 std::shared_ptr<const CaptureConfig> config) {
  auto [tx, rx] = capture_channel();
  AgentSession session(std::move(tx));
  auto [input_tx, input_rx] = input_channel();
  session.input_ = std::move(input_tx);
  session.mailbox_ = std::make_shared<IndicatorMailbox>();
  IndicatorArgs indicator;  // limits and pace stay at their defaults
  indicator.name = std::move(name);
  indicator.id = id;
  indicator.outbound = outbound;
  indicator.clipboard_in = session.clipboard_in_;
  indicator.slot = session.indicator_;
  indicator.mailbox = session.mailbox_;
  // Some threads may already be running when a later one cannot be created, so the process ends
  // instead of going on with half a session.
  try {
    std::thread(run_indicator, std::move(indicator)).detach();
    std::thread(run_capture_controller, std::move(rx), outbound, session.displays_,
                std::move(config))
        .detach();
    std::thread(run_input, std::move(input_rx), session.displays_).detach();
    // The last user of outbound, so it may be moved here; the threads above needed copies.
    std::thread(run_audio_capture, std::move(outbound), session.audio_enabled_, AudioConfig{}).detach();
  } catch (const std::exception&) {
    fatal("failed to spawn thread");
  }
  return session;
}

// Runs on the pipe's reader, so it only tries to queue: a command that cannot be queued is dropped
// instead of holding up the messages behind it.
void AgentSession::dispatch(SessionMessage message) {
  using M = SessionMessage;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::SelectMonitor>) {
          (void)capture_.try_send(capture_command::SelectDisplay{m.id});
        } else if constexpr (std::is_same_v<T, M::SelectAll>) {
          (void)capture_.try_send(capture_command::AllDisplays{});
        } else if constexpr (std::is_same_v<T, M::RequestKeyframe>) {
          (void)capture_.try_send(capture_command::KeyFrame{});
        } else if constexpr (std::is_same_v<T, M::Settings>) {
          (void)capture_.try_send(std::move(m));
        } else if constexpr (std::is_same_v<T, M::Clipboard>) {
          // Oversized text is ignored whole, not cut, and the earlier text stays.
          if (m.text.size() > kMaxClipboardBytes) return;
          {
            std::lock_guard lock(clipboard_in_->mutex);
            // Stored before the note is posted, because the note carries no text. A newer text
            // replaces one not yet applied.
            clipboard_in_->text = std::move(m.text);
          }
          // The indicator window writes it to the local clipboard once it exists.
          if (mailbox_ && indicator_->load() != 0) mailbox_->post(IndicatorMailbox::Note::ApplyClipboard);
        } else if constexpr (std::is_same_v<T, M::Audio>) {
          audio_enabled_->store(m.enabled);
        } else if constexpr (std::is_same_v<T, M::MouseMove> || std::is_same_v<T, M::MouseButton> ||
                             std::is_same_v<T, M::MouseWheel> || std::is_same_v<T, M::Key> ||
                             std::is_same_v<T, M::MouseMoveOn> || std::is_same_v<T, M::MouseButtonOn>) {
          (void)input_.try_send(input_command::Event{SessionMessage(std::move(m))});
        } else if constexpr (std::is_same_v<T, M::ReleaseInput>) {
          (void)input_.try_send(input_command::ReleaseAll{});
        }
        // Everything else is not the agent's.
      },
      message.value);
}

// Tells capture first, then waits for input, then closes the indicator. Dropping the senders
// closes their channels, which ends a receiver that missed its message.
void AgentSession::stop() {
  (void)capture_.try_send(capture_command::Stop{});
  {
    auto [ack_tx, ack_rx] = core::async::oneshot<std::monostate>();
    // Waits only if the request was queued. Without the wait the process could exit before the
    // detached input thread had handled it; the limit keeps a stuck thread from holding up the
    // exit.
    if (input_.try_send(input_command::Shutdown{std::move(ack_tx)})) {
      (void)ack_rx.blocking_receive_within(std::chrono::milliseconds(500));
    }
  }
  input_.reset();
  if (mailbox_ && indicator_->load() != 0) mailbox_->post(IndicatorMailbox::Note::Close);
  capture_.reset();
}

namespace {

[[noreturn]] void quit() { ::_exit(0); }

// Any failure here, or the queue closing, ends the whole process at once, even with a session
// running: without the pipe nothing the threads produce can be delivered.
asio::awaitable<void> run_writer(core::async::Receiver<AgentToService> queue, ipc::PipeWriteHalf half) {
  for (;;) {
    auto message = co_await queue.receive();
    if (!message) quit();
    auto frame = ipc::encode_frame(*message);
    if (!frame) quit();
    auto written = co_await ipc::write_frame(half.stream(), *frame);
    if (!written) quit();
  }
}

asio::awaitable<void> serve(std::string pipe_name, std::shared_ptr<const CaptureConfig> config) {
  ipc::ConnectOptions options;
  auto connected = co_await ipc::connect_local_pipe(pipe_name, options);
  // A failed connection ends the agent quietly, with exit code 0.
  if (!connected) co_return;
  core::net::tune_agent_pipe((*connected)->impl().socket.native_handle());
  auto [read_half, write_half] = std::move(**connected).split();
  auto [tx, rx] = core::async::channel<AgentToService>(kOutboundCapacity);
  auto ex = read_half.stream().executor();
  asio::co_spawn(ex, run_writer(std::move(rx), std::move(write_half)), asio::detached);

  std::optional<AgentSession> session;
  for (;;) {
    // A read error, an oversize length, a short body and an undecodable message all end the
    // session as quietly as the pipe's own end.
    auto message = co_await ipc::read_message<ipc::ServiceToAgent>(read_half);
    if (!message || !*message) break;
    auto& value = (*message)->value;
    if (auto* start = std::get_if<ipc::ServiceToAgent::Start>(&value)) {
      // A second Start is ignored; the running session keeps its id and name.
      if (!session) session = AgentSession::start(tx, start->id, std::move(start->name), config);
    } else if (auto* s = std::get_if<ipc::ServiceToAgent::Session>(&value)) {
      if (session) session->dispatch(std::move(s->message));
    } else {
      break;
    }
  }
  if (session) session->stop();
}

}  // namespace

void run_agent(const std::string& pipe_name, std::shared_ptr<const CaptureConfig> config) {
  asio::io_context io(1);
  // The writer is still waiting on its queue when serve ends, so run would not return by itself;
  // stop makes it.
  asio::co_spawn(io, serve(pipe_name, std::move(config)), [&io](std::exception_ptr) { io.stop(); });
  io.run();
}

void agent_main(int argc, char** argv) {
  core::tune_allocator();
  // A display address that hangs up mid-handshake is a failed connection, not the agent's end.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  auto name = parse_pipe_name(args);
  if (!name) {
    std::fputs("usage: orvel-agent --pipe <name>\n", stderr);
    std::fflush(stderr);
    ::_exit(2);
  }
  // Shared and const, so threads can read it without a lock and keep it alive for as long as they
  // need it.
  auto config = std::make_shared<const CaptureConfig>(default_capture_config());
  try {
    run_agent(*name, std::move(config));
  } catch (const std::exception&) {
    fatal("runtime");
  }
  // Detached capture threads are still running: never run the statics' destructors under them.
  quit();
}

}  // namespace orvel::agent
