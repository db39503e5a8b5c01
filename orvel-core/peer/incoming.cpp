#include "orvel-core/peer/incoming.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvel-core/async/select.hpp"
#include "orvel-core/drive/shared_drive.hpp"
#include "orvel-core/files/worker.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/peer/handshake_io.hpp"

namespace orvel::core::peer {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kPeerTarget = "orvel_core::peer";
// A session ended on this computer before it was admitted.
constexpr std::string_view kEndedHere = "the session was ended on this computer";

using common::HandshakeMessage;
using common::RejectReason;
using common::SessionMessage;
using common::SessionOutcome;
using ipc::AgentToService;
using ipc::ServiceToAgent;
using transport::TransportEvent;

template <class T>
using Channel = std::pair<async::Sender<T>, async::Receiver<T>>;

asio::awaitable<void> recv_into(net::ServerSocket& relay, std::chrono::milliseconds limit,
                                async::Sender<PeerResult<HandshakeMessage>> out) {
  auto got = co_await recv_handshake(relay, limit);
  (void)out.try_send(std::move(got));
}

// The next handshake message, or empty once the session was ended here; the relay is dropped
// under a receive that such an end interrupts, since the session is over anyway.
asio::awaitable<std::optional<PeerResult<HandshakeMessage>>> recv_unless_ended(net::ServerSocket& relay,
                                                                               std::chrono::milliseconds limit,
                                                                               const async::Notifier& end) {
  auto [tx, rx] = async::channel<PeerResult<HandshakeMessage>>(1);
  asio::co_spawn(relay.get_executor(), recv_into(relay, limit, std::move(tx)), asio::detached);
  async::Select select;
  auto got_i = select.add(rx);
  (void)select.add(end);
  for (;;) {
    auto which = co_await select.wait();
    if (!which || *which != got_i) break;
    auto got = rx.try_receive();
    if (got) co_return std::move(*got);
    if (got.error() == async::RecvError::Closed) break;
  }
  relay.close();
  (void)co_await rx.receive();  // the receive has let go of the relay
  co_return std::nullopt;
}

asio::awaitable<void> consent_into(daemon::PlatformPtr platform, std::uint32_t id, std::string name,
                                   async::Sender<daemon::ConsentAnswer> out) {
  auto answer = co_await platform->ask_consent(id, std::move(name));
  (void)out.try_send(answer);
}

enum class ConsentResult { Allow, Deny, NoAnswer, Ended };

asio::awaitable<ConsentResult> wait_consent(IncomingContext& ctx) {
  auto& peer = ctx.request.peer;
  auto [tx, rx] = async::channel<daemon::ConsentAnswer>(1);
  asio::co_spawn(co_await asio::this_coro::executor, consent_into(ctx.daemon->platform, peer.id, peer.name, std::move(tx)),
                 asio::detached);
  async::Select select;
  auto answer_i = select.add(rx);
  (void)select.add(ctx.end);
  for (;;) {
    auto which = co_await select.wait_within(ctx.daemon->config.sessions.consent);
    if (!which) co_return ConsentResult::NoAnswer;
    if (*which != answer_i) co_return ConsentResult::Ended;
    auto answer = rx.try_receive();
    if (!answer) {
      if (answer.error() == async::RecvError::Closed) co_return ConsentResult::NoAnswer;
      continue;
    }
    switch (*answer) {
      case daemon::ConsentAnswer::Allow: co_return ConsentResult::Allow;
      case daemon::ConsentAnswer::Deny: co_return ConsentResult::Deny;
      case daemon::ConsentAnswer::NoAnswer: co_return ConsentResult::NoAnswer;
    }
  }
}

// What the handshake phase ends with: the admission, or the outcome to report.
struct HandshakeEnd {
  std::optional<common::Admission> admission;
  SessionOutcome outcome;
};

SessionOutcome failed(std::string reason) { return SessionOutcome{SessionOutcome::Failed{std::move(reason)}}; }

class TargetSide {
 public:
  TargetSide(net::ServerSocket& relay, IncomingContext& ctx) : relay_(relay), ctx_(ctx) {}

  asio::awaitable<HandshakeEnd> run() {
    auto& daemon = *ctx_.daemon;
    auto& peer = ctx_.request.peer;
    const auto& password = ctx_.state.password;
    std::optional<std::uint32_t> locked;
    if (password) locked = daemon.lockouts.locked_for(peer.id);

    std::optional<common::TargetPassword> target_password;
    if (password) target_password = common::TargetPassword{password->params, common::Key32(password->verifier)};
    common::TargetHandshake hs(ctx_.request.session_id, peer.id, peer.public_key, *ctx_.state.point_id,
                               ctx_.identity->public_key(), std::move(target_password), locked);
    bool first = true;
    for (;;) {
      auto limit = first ? daemon.config.sessions.first_message : daemon.config.sessions.next_message;
      first = false;
      auto got = co_await recv_unless_ended(relay_, limit, ctx_.end);
      if (!got) co_return HandshakeEnd{std::nullopt, failed(std::string(kEndedHere))};
      if (!*got) co_return HandshakeEnd{std::nullopt, failed(got->error().text())};
      auto& message = **got;

      if (locked && std::holds_alternative<HandshakeMessage::Auth>(message.value)) {
        auto verdict = hs.reject(RejectReason{RejectReason::LockedOut{*locked}});
        {
            SessionOutcome outcome = SessionOutcome{SessionOutcome::LockedOut{}};
            auto answered = co_await answer(verdict, std::move(outcome));
            co_return answered;
          }
      }
      auto step = hs.step(*ctx_.identity, message);
      if (!step) co_return HandshakeEnd{std::nullopt, failed(step.error().text())};
      if (auto* send = std::get_if<common::TargetStep::Send>(&step->value)) {
        if (auto* verdict = std::get_if<HandshakeMessage::Verdict>(&send->message.value)) {
          std::string reason = "rejected: ";
          if (auto* rejected = std::get_if<common::Verdict::Rejected>(&verdict->verdict.value))
            reason += rejected->reason.text();
          {
            auto answered = co_await answer(send->message, failed(std::move(reason)));
            co_return answered;
          }
        }
        auto sent = co_await send_handshake(relay_, send->message);
        if (!sent) co_return HandshakeEnd{std::nullopt, failed(sent.error().text())};
        continue;
      }
      if (std::holds_alternative<common::TargetStep::AwaitConfirm>(step->value)) continue;

      auto check = std::get<common::TargetStep::Authenticated>(step->value).check;
      switch (check) {
        case common::AuthCheck::NoPassword:
          break;
        case common::AuthCheck::PasswordOk:
          daemon.lockouts.clear(peer.id);
          break;
        case common::AuthCheck::PasswordMismatch: {
          auto left = daemon.lockouts.record_failure(peer.id);
          auto now_locked = daemon.lockouts.locked_for(peer.id);
          if (left == 0 && now_locked) {
            auto verdict = hs.reject(RejectReason{RejectReason::LockedOut{*now_locked}});
            {
            SessionOutcome outcome = SessionOutcome{SessionOutcome::LockedOut{}};
            auto answered = co_await answer(verdict, std::move(outcome));
            co_return answered;
          }
          }
          auto verdict = hs.reject(RejectReason{RejectReason::WrongPassword{left}});
          {
            SessionOutcome outcome = SessionOutcome{SessionOutcome::WrongPassword{}};
            auto answered = co_await answer(verdict, std::move(outcome));
            co_return answered;
          }
        }
        case common::AuthCheck::NeedsConsent: {
          auto consent = co_await wait_consent(ctx_);
          if (consent == ConsentResult::Deny || consent == ConsentResult::Ended) {
            auto verdict = hs.reject(RejectReason{RejectReason::Denied{}});
            {
            SessionOutcome outcome = SessionOutcome{SessionOutcome::Denied{}};
            auto answered = co_await answer(verdict, std::move(outcome));
            co_return answered;
          }
          }
          if (consent == ConsentResult::NoAnswer) {
            auto verdict = hs.reject(RejectReason{RejectReason::Timeout{}});
            {
            SessionOutcome outcome = SessionOutcome{SessionOutcome::AuthorizationTimeout{}};
            auto answered = co_await answer(verdict, std::move(outcome));
            co_return answered;
          }
          }
          break;
        }
      }
      auto admission = hs.accept();
      if (!admission) co_return HandshakeEnd{std::nullopt, failed(admission.error().text())};
      auto sent = co_await send_handshake(relay_, admission->verdict);
      if (!sent) co_return HandshakeEnd{std::nullopt, failed(sent.error().text())};
      auto mode = admission->mode;
      co_return HandshakeEnd{std::move(*admission), SessionOutcome{SessionOutcome::Established{mode}}};
    }
  }

 private:
  // Sends a refusal; a refusal that could not be sent is a failed handshake, with the send's error.
  asio::awaitable<HandshakeEnd> answer(const HandshakeMessage& verdict, SessionOutcome outcome) {
    auto sent = co_await send_handshake(relay_, verdict);
    if (!sent) co_return HandshakeEnd{std::nullopt, failed(sent.error().text())};
    co_return HandshakeEnd{std::nullopt, std::move(outcome)};
  }

  net::ServerSocket& relay_;
  IncomingContext& ctx_;
};

// What a screen agent produces for the controller: pictures, monitors and their layout, the
// cursor, sound and clipboard text. The agent is the console user's process, so anything else
// from it (answers to file or drive requests nobody made, input, the transport's own messages)
// would be that user speaking for this computer.
bool is_agent_message(std::size_t index) {
  switch (index) {
    case 0: case 1: case 9: case 23: case 24: case 35:
      return true;
    default:
      return false;
  }
}

// The agent's failure texts in one session's log: enough to see what went wrong, never so many
// or so long that they rotate away who controlled the computer.
constexpr unsigned kAgentErrorLines = 20;

// The admitted session: its resources and the routing between them.
class RunningSession {
 public:
  RunningSession(IncomingContext& ctx, transport::Transport transport) : ctx_(ctx), transport_(std::move(transport)) {}

  asio::awaitable<void> run() {
    auto& daemon = *ctx_.daemon;
    auto executor = co_await asio::this_coro::executor;
    auto [agent_tx, agent_cmd_rx] = async::channel<ServiceToAgent>(daemon::kAgentCommandCapacity);
    auto [agent_event_tx, agent_rx] = async::channel<AgentToService>(daemon::kAgentEventCapacity);
    agent_tx_ = std::move(agent_tx);
    agent_rx_ = std::move(agent_rx);
    daemon::AgentSupervision supervision;
    supervision.controller = ctx_.request.peer;
    supervision.platform = daemon.platform;
    supervision.commands = std::move(agent_cmd_rx);
    supervision.events = std::move(agent_event_tx);
    supervision.end = ctx_.end;
    supervision.halt = halt_;
    supervision.ended_locally = ended_locally_;
    supervision.config = daemon.config.supervisor;
    supervision.config.pipe_dir = daemon.config.pipe_dir;
    asio::co_spawn(asio::make_strand(executor), daemon::supervise_agent(std::move(supervision)), asio::detached);

    files::WorkerConfig worker_config;
    worker_config.partial_records = daemon.data_dir / "partials";  // cleared at the service's next start
    worker_ = files::spawn_file_worker(daemon.platform->user_context(), worker_config);
    drive_ = std::make_unique<drive::SharedDrive>(ctx_.request.peer.name, daemon.platform->drive_mounter(),
                                                  executor);

    co_await main_loop();
    end_sequence();
  }

 private:
  using Event = drive::SessionEvent;

  asio::awaitable<bool> to_controller(SessionMessage message) {
    auto sent = co_await transport_.outbound.send(std::move(message));
    co_return sent.has_value();
  }
  // What still waits for the controller goes before the drive's last words and the Close.
  asio::awaitable<void> close_controller(common::CloseReason reason) {
    if (held_out_) {
      auto held = std::move(*held_out_);
      held_out_.reset();
      if (!co_await to_controller(std::move(held))) co_return;
    }
    co_await let_drive_go();
    SessionMessage close{SessionMessage::Close{reason}};
    (void)co_await to_controller(std::move(close));
  }
  // A session ending here lets its drive go only once the unmount has uploaded what the user
  // saved: until the drive reports itself gone (or the limit passes) its requests still go to
  // the controller and its answers come back; everything else waits for nothing.
  asio::awaitable<void> let_drive_go() {
    if (!drive_ || !drive_->stop_for_end()) co_return;
    const auto deadline = std::chrono::steady_clock::now() + drive::kDriveFlushLimit;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        log::warn(kPeerTarget, "the shared drive was not unmounted in time; what it still held is not saved");
        co_return;
      }
      auto event = co_await drive::next_drive_event(
          *drive_, transport_.inbound, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      if (!event) continue;
      if (auto* from = std::get_if<Event::FromDrive>(&event->value)) {
        const auto* status = from->message.get_if<SessionMessage::DriveStatus>();
        const bool gone = status && !status->drive && !status->error;
        if (!co_await to_controller(std::move(from->message))) co_return;
        if (gone) co_return;
        continue;
      }
      auto& peer = std::get<Event::FromPeer>(event->value);
      if (!peer.event) co_return;
      auto* message = std::get_if<TransportEvent::Message>(&peer.event->value);
      if (!message) continue;
      if (auto* reply = message->message.get_if<SessionMessage::DriveReply>()) {
        drive_->on_drive_reply(reply->request, std::move(reply->result));
      } else if (message->message.is<SessionMessage::Close>()) {
        co_return;
      }
    }
  }

  // The reason for the controller once the supervisor is gone: a local end, or its own failure.
  common::CloseReason supervisor_gone(common::CloseReason otherwise) const {
    return ended_locally_->load() ? common::CloseReason::LocalUserClosed : otherwise;
  }
  // Where a message of the controller goes once there is room, and what a refusal means.
  struct Inbound {
    enum class To { Agent, AgentQuiet, Worker };  // AgentQuiet: a refusal is dropped, the session goes on
    To to;
    SessionMessage message;
  };

  // False when the session must end.
  asio::awaitable<bool> from_controller(SessionMessage message) {
    auto index = message.value.index();
    switch (index) {
      case 0: case 1: case 23: case 24: case 25: case 26: case 30: case 38: case 39:
        co_return true;
      case 7:
        // Once per session in the log: a controller repeating it must not rotate away the
        // record of the session.
        if (!ctx_.daemon->platform->send_secure_attention() && !secure_attention_logged_) {
          secure_attention_logged_ = true;
          log::warn(kPeerTarget, "SendSAS is not available");
        }
        co_return true;
      case 12:
        co_return false;
      case 20: case 21: case 22: case 27: case 28: case 29: case 31:
        held_in_.push_back(Inbound{Inbound::To::Worker, std::move(message)});
        co_return true;
      case 36:
        drive_->on_drive_share(std::get<SessionMessage::DriveShare>(message.value).writable);
        co_return true;
      case 37:
        drive_->on_drive_stop();
        co_return true;
      case 40: {
        auto& reply = std::get<SessionMessage::DriveReply>(message.value);
        drive_->on_drive_reply(reply.request, std::move(reply.result));
        co_return true;
      }
      default:
        held_in_.push_back(Inbound{Inbound::To::Agent, std::move(message)});
        co_return true;
    }
  }

  // Passes on what the controller sent, in order, while there is room; false ends the session.
  asio::awaitable<bool> pass_inbound() {
    while (!held_in_.empty()) {
      auto& next = held_in_.front();
      std::expected<void, async::SendError> sent;
      if (next.to == Inbound::To::Worker) {
        sent = worker_.requests.try_send(std::move(next.message));
      } else {
        sent = agent_tx_.try_send(ServiceToAgent{ServiceToAgent::Session{std::move(next.message)}});
      }
      if (!sent && sent.error() == async::SendError::Full) co_return true;
      const auto to = next.to;
      held_in_.pop_front();
      if (sent || to == Inbound::To::AgentQuiet) continue;
      held_in_.clear();
      if (to == Inbound::To::Agent) co_await close_controller(supervisor_gone(common::CloseReason::Error));
      co_return false;  // the supervisor or the worker has ended
    }
    co_return true;
  }

  // False when the transport has ended.
  bool pass_outbound() {
    if (!held_out_) return true;
    auto sent = transport_.outbound.try_send(std::move(*held_out_));
    if (!sent && sent.error() == async::SendError::Full) return true;
    held_out_.reset();
    return sent.has_value();
  }

  // Each direction holds at most what one event gave it while its channel is full, and reads
  // nothing more until that is passed on; the other direction is served meanwhile.
  asio::awaitable<void> main_loop() {
    auto& daemon = *ctx_.daemon;
    drive::SessionWait wait;
    for (;;) {
      if (!pass_outbound()) co_return;
      if (!co_await pass_inbound()) co_return;
      wait.to_peer = !held_out_;
      wait.from_peer = held_in_.empty();
      wait.room = nullptr;
      if (held_out_ || !held_in_.empty()) {
        wait.room = [this](async::Select& select) {
          if (held_out_) select.add_room(transport_.outbound);
          if (held_in_.empty()) return;
          if (held_in_.front().to == Inbound::To::Worker) {
            select.add_room(worker_.requests);
          } else {
            select.add_room(agent_tx_);
          }
        };
      }
      auto event = co_await drive::next_session_event(*drive_, worker_.messages, transport_.inbound, agent_rx_, wait);
      if (auto* drive = std::get_if<Event::FromDrive>(&event.value)) {
        held_out_ = std::move(drive->message);
      } else if (auto* worker = std::get_if<Event::FromWorker>(&event.value)) {
        if (!worker->message) co_return;
        held_out_ = std::move(*worker->message);
      } else if (auto* peer = std::get_if<Event::FromPeer>(&event.value)) {
        if (!peer->event) co_return;
        if (auto* direct = std::get_if<TransportEvent::Direct>(&peer->event->value)) {
          if (auto link = daemon::current_link(daemon)) co_await link->report_transport(ctx_.request.session_id, direct->active);
          if (!direct->active) {
            // Back on the relay: keys held over the lost path are let go and the picture restarts.
            held_in_.push_back(Inbound{Inbound::To::AgentQuiet, SessionMessage{SessionMessage::ReleaseInput{}}});
            held_in_.push_back(Inbound{Inbound::To::AgentQuiet, SessionMessage{SessionMessage::RequestKeyframe{}}});
          }
          continue;
        }
        auto& message = std::get<TransportEvent::Message>(peer->event->value).message;
        if (!co_await from_controller(std::move(message))) co_return;
      } else if (auto* agent = std::get_if<Event::FromAgent>(&event.value)) {
        if (!agent->event) {
          co_await close_controller(supervisor_gone(common::CloseReason::Shutdown));
          co_return;
        }
        if (auto* session = std::get_if<AgentToService::Session>(&agent->event->value)) {
          const auto index = session->message.value.index();
          if (!is_agent_message(index)) {
            if (!foreign_logged_) {
              foreign_logged_ = true;
              log::warn(kPeerTarget, "the screen agent sent a message that is not its own (kind {}); dropped", index);
            }
            continue;
          }
          held_out_ = std::move(session->message);
        } else if (agent->event->is<AgentToService::Disconnect>()) {
          co_await close_controller(common::CloseReason::LocalUserClosed);
          co_return;
        } else if (auto* error = agent->event->get_if<AgentToService::Error>()) {
          log::warn_within(agent_errors_, kPeerTarget, "agent: further failures in this session are not logged",
                           "agent: {}", log::excerpt(error->text));
        }
      }  // Room: the next pass hands on what waited
    }
  }

  // Nothing here waits: the supervisor may be relaunching an agent and read no command.
  void end_sequence() {
    (void)agent_tx_.try_send(ServiceToAgent{ServiceToAgent::Stop{}});
    halt_.notify();
    drive_.reset();
    worker_ = files::WorkerEnds{};
    agent_rx_ = async::Receiver<AgentToService>{};
    agent_tx_ = async::Sender<ServiceToAgent>{};
    transport_ = transport::Transport{};
  }

  IncomingContext& ctx_;
  transport::Transport transport_;
  async::Sender<ServiceToAgent> agent_tx_;
  async::Receiver<AgentToService> agent_rx_;
  async::Notifier halt_;
  std::shared_ptr<std::atomic<bool>> ended_locally_ = std::make_shared<std::atomic<bool>>(false);
  files::WorkerEnds worker_;
  std::unique_ptr<drive::SharedDrive> drive_;
  bool secure_attention_logged_ = false;
  bool foreign_logged_ = false;
  log::LineBudget agent_errors_{kAgentErrorLines};
  std::optional<SessionMessage> held_out_;  // for the controller, waiting for room in the transport
  std::deque<Inbound> held_in_;             // from the controller (one message, or the two of a path change)
};

}  // namespace

asio::awaitable<void> serve_session(net::ServerSocket relay, IncomingContext& context, direct::DirectParams direct) {
  auto& daemon = *context.daemon;
  auto session_id = context.request.session_id;
  TargetSide target(relay, context);
  auto handshake = co_await target.run();
  co_await daemon::send_to_server(daemon, session_id, handshake.outcome);
  if (!handshake.admission) {
    co_await relay.close_gracefully();
    co_return;
  }

  std::array<std::uint8_t, 64> keys{};
  std::copy(handshake.admission->keys.c2t.array().begin(), handshake.admission->keys.c2t.array().end(), keys.begin());
  std::copy(handshake.admission->keys.t2c.array().begin(), handshake.admission->keys.t2c.array().end(),
            keys.begin() + 32);
  auto mode = handshake.admission->mode;
  handshake.admission.reset();
  auto transport = transport::Transport::start(std::move(relay), std::span<std::uint8_t, 64>(keys), true,
                                               std::move(direct), daemon.config.transport);
  {
    std::lock_guard lock(daemon.active_mutex);
    if (daemon.active && daemon.active->session_id == session_id) daemon.active->mode = mode;
  }
  daemon.changed.notify();

  RunningSession session(context, std::move(transport));
  co_await session.run();
}

}  // namespace orvel::core::peer
