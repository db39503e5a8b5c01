#include "orvel-core/peer/outgoing.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "common/peer_handshake.hpp"
#include "orvel-core/async/oneshot.hpp"
#include "orvel-core/async/select.hpp"
#include "orvel-core/daemon/password.hpp"
#include "orvel-core/ipc/frame.hpp"
#include "orvel-core/ipc/guard.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/peer/handshake_io.hpp"
#include "orvel-core/peer/relay.hpp"

namespace orvel::core::peer {
namespace {

namespace asio = boost::asio;
using common::AuthMode;
using common::CloseReason;
using common::HandshakeError;
using common::SessionMessage;
using ipc::ServiceToViewer;
using ipc::ViewerToService;
using transport::Transport;
using transport::TransportEvent;

constexpr std::string_view kTarget = "orvel_core::daemon";
constexpr std::size_t kViewerWriterCapacity = 4;
constexpr std::string_view kPeerSilent = "the remote computer stopped answering";

using ViewerReader = ipc::PipeReader<ViewerToService>;
using ViewerWriter = async::Sender<ServiceToViewer>;

struct Admitted {
  AuthMode mode = AuthMode::Open;
  common::SessionKeys keys;
};

PeerError handshake_failure(HandshakeError error) { return PeerError{PeerError::Handshake{std::move(error)}}; }

// The bytes of a short string live inside the object, so clearing it is not enough.
void wipe(std::string& text) {
  common::secure_wipe(reinterpret_cast<std::uint8_t*>(text.data()), text.capacity());
  text.clear();
}

// A copy of the password on the heap: moving it on to the hashing job then hands over the
// buffer instead of copying the bytes, so the job's wipe reaches the only copy it makes.
std::string heap_copy(const std::string& password) {
  std::string copy;
  copy.reserve(std::max<std::size_t>(password.size(), 64));
  copy.assign(password);
  return copy;
}

Task<void> write_viewer_pipe(ipc::PipeWriteHalf half, async::Receiver<ServiceToViewer> messages,
                             async::OneshotSender<bool> done) {
  for (;;) {
    auto next = co_await messages.receive();
    if (!next) break;
    auto written = co_await ipc::write_message(half, *next);
    if (!written) break;
  }
  messages.close();  // the session sees the viewer gone at its next send
  (void)half.shutdown_write();
  done.send(true);
}

// Sends `message` to the viewer; false once the viewer's writer has gone.
Task<bool> tell_viewer(ViewerWriter& to_viewer, ServiceToViewer message) {
  auto sent = co_await to_viewer.send(std::move(message));
  co_return sent.has_value();
}

// The method and password hash from the viewer's answer to an offer with a password.
struct Method {
  AuthMode mode = AuthMode::Authorized;
  std::optional<common::Key32> hash;
};

Task<PeerResult<Method>> ask_viewer(ViewerReader& viewer, ViewerWriter& to_viewer, const common::PasswordParams& params,
                                    const OutgoingConfig& config) {
  ServiceToViewer offer = ServiceToViewer::Offer{};
  (void)co_await tell_viewer(to_viewer, std::move(offer));  // a viewer gone shows in the wait
  auto choice = co_await wait_viewer_choice(viewer, config.choice_limit);
  if (std::holds_alternative<ViewerChoice::TimedOut>(choice.value))
    co_return std::unexpected(PeerError{PeerError::Timeout{}});
  if (std::holds_alternative<ViewerChoice::ViewerGone>(choice.value))
    co_return std::unexpected(PeerError{PeerError::Net{ConnectionError::closed()}});
  auto& chosen = std::get<ViewerChoice::Chosen>(choice.value);
  Method method;
  if (chosen.method != AuthMode::Password || !chosen.password) {
    if (chosen.password) wipe(*chosen.password);
    co_return method;
  }
  auto job = co_await daemon::hash_password_job(heap_copy(*chosen.password), params);
  wipe(*chosen.password);
  if (!job) co_return std::unexpected(PeerError{PeerError::Decrypt{}});
  if (!*job) co_return std::unexpected(handshake_failure(HandshakeError::crypto_error(job->error())));
  method.mode = AuthMode::Password;
  method.hash.emplace(std::move(**job));
  co_return method;
}

Task<PeerResult<Admitted>> controller_handshake(net::ServerSocket& relay, const OutgoingSession& session,
                                                ViewerReader& viewer, ViewerWriter& to_viewer,
                                                const OutgoingConfig& config) {
  const auto& peer = session.ready.peer;
  auto started = common::ControllerHandshake::start(session.ready.session_id, session.own_id,
                                                    session.identity->public_key(), peer.id, peer.public_key);
  auto handshake = std::move(started.handshake);
  auto hello = co_await send_handshake(relay, started.hello);
  if (!hello) co_return std::unexpected(hello.error());

  auto reply = co_await recv_handshake(relay, config.offer_limit);
  if (!reply) co_return std::unexpected(reply.error());
  auto offer = handshake.on_offer(*reply);
  if (!offer) co_return std::unexpected(handshake_failure(offer.error()));

  Method method{AuthMode::Open, std::nullopt};
  if (offer->password) {
    if (offer->locked_out_secs) {
      common::RejectReason locked{common::RejectReason::LockedOut{*offer->locked_out_secs}};
      co_return std::unexpected(handshake_failure(HandshakeError::rejected(std::move(locked))));
    }
    auto asked = co_await ask_viewer(viewer, to_viewer, *offer->password, config);
    if (!asked) co_return std::unexpected(asked.error());
    method = std::move(*asked);
  }

  auto auth = handshake.send_auth(*session.identity, method.mode, std::move(method.hash));
  method.hash.reset();
  if (!auth) co_return std::unexpected(handshake_failure(auth.error()));
  for (const auto& message : *auth) {
    auto sent = co_await send_handshake(relay, message);
    if (!sent) co_return std::unexpected(sent.error());
  }
  for (;;) {
    auto next = co_await recv_handshake(relay, config.reply_limit);
    if (!next) co_return std::unexpected(next.error());
    auto step = handshake.on_message(*next);
    if (!step) co_return std::unexpected(handshake_failure(step.error()));
    if (auto* send = std::get_if<common::ControllerStep::Send>(&step->value)) {
      auto sent = co_await send_handshake(relay, send->message);
      if (!sent) co_return std::unexpected(sent.error());
      continue;
    }
    auto& established = std::get<common::ControllerStep::Established>(step->value);
    co_return Admitted{established.mode, std::move(established.keys)};
  }
}

ServiceToViewer outcome_for_viewer(const PeerError& error) {
  if (const auto* h = std::get_if<PeerError::Handshake>(&error.value); h && h->error.kind == HandshakeError::Kind::Rejected)
    return ServiceToViewer::Rejected{h->error.reason};
  return ServiceToViewer::Failed{error.text()};
}

// Carries messages both ways; the result is the close reason for the viewer. Each direction
// holds what it took while its channel is full, and reads nothing more until that is passed on;
// the other direction is served meanwhile.
class Relay {
 public:
  Relay(Transport& transport, ViewerReader& viewer, ViewerWriter& to_viewer)
      : transport_(transport), viewer_(viewer), to_viewer_(to_viewer) {}

  Task<std::optional<CloseReason>> run() {
    constexpr std::size_t kNone = SIZE_MAX;
    for (;;) {
      // The remote Point's direction: a key frame request first (after a path change), then
      // what goes to the viewer.
      if (keyframe_) {
        auto sent = transport_.outbound.try_send(std::move(*keyframe_));
        if (!sent && sent.error() == async::SendError::Closed) co_return std::nullopt;
        if (sent) keyframe_.reset();
      }
      if (!keyframe_ && for_viewer_) {
        auto sent = to_viewer_.try_send(std::move(*for_viewer_));
        if (!sent && sent.error() == async::SendError::Closed) {
          for_viewer_.reset();
          co_return co_await close_from_here();
        }
        if (sent) for_viewer_.reset();
      }
      if (for_peer_) {
        auto sent = transport_.outbound.try_send(std::move(*for_peer_));
        if (!sent && sent.error() == async::SendError::Closed) co_return std::nullopt;
        if (sent) for_peer_.reset();
      }

      const bool peer_held = keyframe_ || for_viewer_;
      async::Select select;
      const auto from_peer = peer_held ? kNone : select.add(transport_.inbound);
      const auto from_viewer =
          for_peer_ ? kNone : select.add(static_cast<const async::Receiver<ViewerToService>&>(viewer_));
      if (keyframe_ || for_peer_) select.add_room(transport_.outbound);
      if (!keyframe_ && for_viewer_) select.add_room(to_viewer_);
      auto ready = co_await select.wait();
      if (!ready) co_return std::nullopt;
      if (*ready == from_peer) {
        auto event = transport_.inbound.try_receive();
        if (!event) {
          if (event.error() == async::RecvError::Closed) co_return std::nullopt;
          continue;
        }
        if (auto* m = std::get_if<TransportEvent::Message>(&event->value)) {
          if (const auto* close = m->message.get_if<SessionMessage::Close>()) co_return close->reason;
          if (const auto* status = m->message.get_if<SessionMessage::DriveStatus>(); status && status->error)
            note_drive_error(*status->error);
          for_viewer_ = ServiceToViewer::Session{std::move(m->message)};
          continue;
        }
        const bool direct = std::get<TransportEvent::Direct>(event->value).active;
        // Back on the relay the picture restarts from a key frame.
        if (!direct) keyframe_ = SessionMessage::RequestKeyframe{};
        for_viewer_ = ServiceToViewer::Path{direct};
        continue;
      }
      if (*ready != from_viewer) continue;  // room: the next pass hands on what waited
      auto message = viewer_.try_receive();
      if (!message && message.error() == async::RecvError::Empty) continue;
      if (message) {
        if (auto* session = std::get_if<ViewerToService::Session>(&message->value)) {
          if (transport_only(session->message)) continue;
          for_peer_ = std::move(session->message);
          continue;
        }
        if (message->is<ViewerToService::Choose>()) continue;
      }
      // Close, or the viewer's pipe has ended.
      co_return co_await close_from_here();
    }
  }

 private:
  // A save the remote drive could not pass on is this side's log too, at most once a minute
  // and shortened: the remote Point writes the text and could otherwise fill this log.
  void note_drive_error(std::string_view error) {
    const auto now = std::chrono::steady_clock::now();
    if (last_drive_warning_ && now - *last_drive_warning_ < std::chrono::minutes(1)) return;
    last_drive_warning_ = now;
    log::warn(kTarget, "the remote shared drive reported: {}", error.substr(0, 300));
  }
  std::optional<std::chrono::steady_clock::time_point> last_drive_warning_;

  // Ends the session from this side, after what the viewer sent before; the transport may
  // already be gone.
  Task<std::optional<CloseReason>> close_from_here() {
    if (for_peer_) {
      auto held = std::move(*for_peer_);
      for_peer_.reset();
      if (!co_await transport_.outbound.send(std::move(held))) co_return CloseReason::ControllerClosed;
    }
    SessionMessage close = SessionMessage::Close{CloseReason::ControllerClosed};
    (void)co_await transport_.outbound.send(std::move(close));
    co_return CloseReason::ControllerClosed;
  }

  Transport& transport_;
  ViewerReader& viewer_;
  ViewerWriter& to_viewer_;
  std::optional<SessionMessage> keyframe_;       // for the remote Point, before for_viewer_
  std::optional<ServiceToViewer> for_viewer_;    // from the remote Point
  std::optional<SessionMessage> for_peer_;       // from the viewer
};

// The other Point joined the relay when the server told it of the session and waits there for
// the first handshake message, holding its only incoming slot. A join that ends at once makes
// the relay close the other side too, so it is free again now rather than at its own limit.
Task<void> let_target_go(OutgoingSession& session) {
  auto relay = co_await join_relay(session.net, session.server, session.ready.session_id, session.ready.relay_token);
  if (relay) co_await relay->close_gracefully();
  session.pending.reset();
}

// From the relay join to the viewer's last message; every way out leaves that message queued.
Task<void> serve_session(OutgoingSession& session, const OutgoingConfig& config, ViewerReader& viewer,
                         ViewerWriter& to_viewer) {
  auto relay = co_await join_relay(session.net, session.server, session.ready.session_id, session.ready.relay_token);
  if (!relay) {
    ServiceToViewer failed = ServiceToViewer::Failed{relay.error().text()};
    (void)co_await tell_viewer(to_viewer, std::move(failed));
    co_return;
  }
  std::optional<direct::DirectParams> direct;
  if (session.direct) direct = session.direct();

  auto admitted = co_await controller_handshake(*relay, session, viewer, to_viewer, config);
  if (!admitted) {
    auto outcome = outcome_for_viewer(admitted.error());
    (void)co_await tell_viewer(to_viewer, std::move(outcome));
    co_return;
  }
  ServiceToViewer established = ServiceToViewer::Established{admitted->mode};
  const bool viewer_there = co_await tell_viewer(to_viewer, std::move(established));
  if (!viewer_there) co_return;

  std::array<std::uint8_t, 64> keys{};
  std::memcpy(keys.data(), admitted->keys.c2t.data(), 32);
  std::memcpy(keys.data() + 32, admitted->keys.t2c.data(), 32);
  { auto wiped = std::move(admitted->keys); }  // a moved-from secret is wiped, and so is this one
  std::optional<Transport> transport = Transport::start(std::move(*relay), keys, false, std::move(direct), config.transport);

  auto reason = co_await Relay(*transport, viewer, to_viewer).run();
  const bool peer_silent = !reason && transport->peer_fell_silent();
  transport.reset();  // still sends what it holds (a Close among it), then closes the relay
  // A peer that went quiet ends the session with no reason of its own: the viewer is told.
  if (peer_silent) {
    ServiceToViewer failed = ServiceToViewer::Failed{std::string(kPeerSilent)};
    (void)co_await tell_viewer(to_viewer, std::move(failed));
  }
  ServiceToViewer closed = ServiceToViewer::Closed{reason};
  (void)co_await tell_viewer(to_viewer, std::move(closed));
}

}  // namespace

bool transport_only(const SessionMessage& message) {
  switch (message.value.index()) {
    case 10:  // Ping
    case 11:  // Pong
    case 13:  // DirectOffer
    case 14:  // DirectAnswer
    case 15:  // DirectActive
    case 16:  // DirectLost
      return true;
    default:
      return false;
  }
}

Task<void> run_outgoing_session(ipc::LocalListener listener, ipc::PipeClient requester, OutgoingSession session,
                                OutgoingConfig config) {
  auto accepted = co_await listener.accept_within(config.viewer_connect);
  if (!accepted) {
    log::warn(kTarget, "viewer did not connect: {}", accepted.error().text());
    { auto closed = std::move(listener); }
    co_await let_target_go(session);
    co_return;
  }
  if (accepted->client.user_sid != requester.user_sid) {
    log::warn(kTarget, "viewer pipe opened by a different user; refusing");
    { auto closed = std::move(listener); }
    accepted->stream.reset();
    co_await let_target_go(session);
    co_return;
  }
  { auto closed = std::move(listener); }  // no further client can connect
  session.pending.reset();

  auto stream = std::move(accepted->stream);
  const auto connection = stream->closer();
  auto executor = stream->executor();
  auto [read_half, write_half] = std::move(*stream).split();
  auto viewer = ipc::spawn_pipe_reader<ViewerToService>(std::move(read_half));
  auto [to_viewer, writer_queue] = async::channel<ServiceToViewer>(kViewerWriterCapacity);
  auto [written_tx, written] = async::oneshot<bool>();
  auto writer = write_viewer_pipe(std::move(write_half), std::move(writer_queue), std::move(written_tx));
  asio::co_spawn(asio::make_strand(executor),
                 ipc::guard_connection(std::string(kTarget), "viewer pipe writer", std::move(writer), connection),
                 asio::detached);

  co_await serve_session(session, config, viewer, to_viewer);

  viewer.close();
  to_viewer.reset();
  (void)co_await written.receive_within(config.drain_limit);
  // Ends the reader too, which would otherwise wait on a viewer that keeps its end open.
  connection.close();
}

}  // namespace orvel::core::peer
