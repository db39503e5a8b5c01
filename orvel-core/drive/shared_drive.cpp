#include "orvel-core/drive/shared_drive.hpp"

#include "orvel-core/async/select.hpp"

namespace orvel::core::drive {

namespace {
// The WebDAV gateway is not built on this platform yet: a share is answered with this error.
constexpr std::string_view kNoGateway = "The drive could not be created: not available on this platform";
}  // namespace

SharedDrive::SharedDrive(const std::string& controller_name, std::shared_ptr<daemon::DriveMounter> mounter)
    : label_(controller_name + " (Orvel)"), mounter_(std::move(mounter)) {
  std::tie(calls_tx_, calls_rx_) = async::channel<DriveCall>(kDriveCallCapacity);
  std::tie(status_tx_, status_rx_) = async::channel<SessionMessage>(kDriveStatusCapacity);
}

SharedDrive::~SharedDrive() { stop_shared_drive(); }

void SharedDrive::queue_status(std::optional<std::string> drive, std::optional<std::string> error) {
  own_.push_back(SessionMessage{common::SessionMessage::DriveStatus{std::move(drive), std::move(error)}});
}

void SharedDrive::on_drive_share(bool writable) {
  (void)writable;
  stop_shared_drive();
  queue_status(std::nullopt, std::string(kNoGateway));
}

void SharedDrive::on_drive_stop() {
  stop_shared_drive();
  queue_status(std::nullopt, std::nullopt);
}

void SharedDrive::on_drive_reply(std::uint32_t request, common::DriveResult result) {
  auto it = pending_.find(request);
  if (it == pending_.end()) return;
  auto reply = std::move(it->second);
  pending_.erase(it);
  (void)reply.send(std::move(result));
}

void SharedDrive::stop_shared_drive() { pending_.clear(); }

std::optional<SessionMessage> SharedDrive::take_ready() {
  if (own_.empty()) return std::nullopt;
  auto message = std::move(own_.front());
  own_.pop_front();
  return message;
}

boost::asio::awaitable<SessionEvent> next_session_event(SharedDrive& drive, async::Receiver<SessionMessage>& worker,
                                                        async::Receiver<transport::TransportEvent>& peer,
                                                        async::Receiver<ipc::AgentToService>& agent) {
  using Event = SessionEvent;
  for (;;) {
    if (auto own = drive.take_ready()) co_return Event{Event::FromDrive{std::move(*own)}};
    async::Select select;
    auto status_i = select.add(drive.status_rx_);
    auto calls_i = select.add(drive.calls_rx_);
    auto worker_i = select.add(worker);
    auto peer_i = select.add(peer);
    auto agent_i = select.add(agent);
    auto which = co_await select.wait();
    if (!which) co_return Event{Event::FromPeer{std::nullopt}};  // cancelled: the session ends
    if (*which == status_i) {
      if (auto m = drive.status_rx_.try_receive()) co_return Event{Event::FromDrive{std::move(*m)}};
    } else if (*which == calls_i) {
      if (auto call = drive.calls_rx_.try_receive()) {
        auto n = drive.next_request_++;
        drive.pending_.insert_or_assign(n, std::move(call->reply));
        co_return Event{Event::FromDrive{SessionMessage{common::SessionMessage::DriveRequest{n, std::move(call->op)}}}};
      }
    } else if (*which == worker_i) {
      auto m = worker.try_receive();
      if (m) co_return Event{Event::FromWorker{std::move(*m)}};
      if (m.error() == async::RecvError::Closed) co_return Event{Event::FromWorker{std::nullopt}};
    } else if (*which == peer_i) {
      auto e = peer.try_receive();
      if (e) co_return Event{Event::FromPeer{std::move(*e)}};
      if (e.error() == async::RecvError::Closed) co_return Event{Event::FromPeer{std::nullopt}};
    } else if (*which == agent_i) {
      auto e = agent.try_receive();
      if (e) co_return Event{Event::FromAgent{std::move(*e)}};
      if (e.error() == async::RecvError::Closed) co_return Event{Event::FromAgent{std::nullopt}};
    }
  }
}

}  // namespace orvel::core::drive
