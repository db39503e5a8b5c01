#include "orvel-core/drive/shared_drive.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "orvel-core/async/select.hpp"
#include "orvel-core/daemon/blocking.hpp"
#include "orvel-core/log.hpp"

namespace orvel::core::drive {

namespace {

constexpr std::string_view kDriveTarget = "orvel_core::drive";

std::string new_token() {
  std::uint64_t n = 0;
  randombytes_buf(&n, sizeof(n));
  return fmt::format("Orvel-{:016x}", n);
}

SessionMessage drive_status(std::optional<std::string> drive, std::optional<std::string> error) {
  return SessionMessage{common::SessionMessage::DriveStatus{std::move(drive), std::move(error)}};
}

void mount_drive_job(std::string url, std::string label, std::shared_ptr<daemon::DriveMounter> mounter,
                     std::shared_ptr<MountSlot> slot, async::Sender<SessionMessage> status_tx) {
  // A newer share or the session's end came first: nothing to map any more.
  if (slot->closed) return;
  auto mounted = mounter->mount(std::move(url), std::move(label));
  SessionMessage status;
  if (!mounted) {
    status = drive_status(std::nullopt, std::move(mounted.error()));
  } else {
    std::lock_guard lock(slot->lock);
    if (slot->closed) {
      mounter->unmount(*mounted);
      return;
    }
    slot->mounted = *mounted;
    status = drive_status(*mounted, std::nullopt);
  }
  (void)status_tx.blocking_send(std::move(status));  // closed: the session has ended
  if (!mounted) return;
  // A drive that stops working by itself is already gone: the host hears it, and no later stop
  // unmounts it again.
  mounter->watch(*mounted, [slot, status_tx, drive = *mounted](std::string reason) mutable {
    {
      std::lock_guard lock(slot->lock);
      if (slot->mounted != drive) return;
      slot->mounted.reset();
    }
    log::warn(kDriveTarget, "the shared drive {} stopped working", drive);
    (void)status_tx.try_send(drive_status(std::nullopt, std::move(reason)));
  });
}

std::optional<std::string> mounted_drive(MountSlot& slot) {
  std::lock_guard lock(slot.lock);
  return slot.mounted;
}

SessionMessage not_saved(MountSlot& slot, const std::string& path, std::string_view reason) {
  // The drive is named even while it is being unmounted: a status without one means gone.
  return drive_status(mounted_drive(slot), fmt::format("{} was not saved: {}", path, reason));
}

// What a let-go gave up: the empty stand-ins go first, then the host hears of every file.
boost::asio::awaitable<void> report_unsaved(std::vector<webdav::UploadWatch::Unsaved> unsaved, webdav::DriveCalls& calls,
                                            async::Sender<SessionMessage>& status_tx, MountSlot& slot,
                                            std::chrono::milliseconds answer_limit) {
  for (auto& u : unsaved) {
    log::warn(kDriveTarget, "an upload to the controller failed: {}: {}", u.path, webdav::kLetGo);
    if (u.placeholder) {
      common::DriveOp del = common::DriveOp::Delete{u.path};
      auto result = co_await webdav::call_remote(calls, std::move(del), answer_limit);
      (void)result;
    }
    auto status = not_saved(slot, u.path, webdav::kLetGo);
    auto sent = co_await status_tx.send(std::move(status));
    if (!sent) co_return;  // the session has ended
  }
}

boost::asio::awaitable<void> send_status(async::Sender<SessionMessage> tx, SessionMessage m) {
  auto sent = co_await tx.send(std::move(m));
  (void)sent;  // closed: the session has ended
}

struct Unmounting {
  async::OneshotReceiver<bool> unmounted;
  webdav::GatewayTask task;
  std::shared_ptr<MountSlot> slot;
  std::shared_ptr<webdav::UploadWatch> uploads;
  webdav::DriveCalls calls;
  async::Sender<SessionMessage> status_tx;
  bool report = false;  // tell the controller once the drive is gone
  std::chrono::milliseconds save_limit;
  std::chrono::milliseconds answer_limit;
};

// The gateway is closed from the runtime, never from a job's thread: a service that shuts
// down meanwhile takes this frame, the gateway and its listener with its runtime, and the
// unmount still runs to its end. Saves that outlast the limit are let go while the controller
// still serves, and the drive is reported gone only after the host has heard of them.
boost::asio::awaitable<void> close_after(Unmounting u) {
  auto got = co_await u.unmounted.receive_within(u.save_limit);
  if (!got && got.error() == async::RecvError::TimedOut) {
    auto unsaved = u.uploads->let_go(true);
    co_await report_unsaved(std::move(unsaved), u.calls, u.status_tx, *u.slot, u.answer_limit);
    auto done = co_await u.unmounted.receive();
    (void)done;
  }
  // Unmounted: a save still under way belongs to a daemon that outlived its drive.
  auto unsaved = u.uploads->let_go(false);
  co_await report_unsaved(std::move(unsaved), u.calls, u.status_tx, *u.slot, u.answer_limit);
  if (u.report) {
    auto gone = drive_status(std::nullopt, std::nullopt);
    auto sent = co_await u.status_tx.send(std::move(gone));
    (void)sent;
  }
  u.task.abort();
}

}  // namespace

SharedDrive::SharedDrive(const std::string& controller_name, std::shared_ptr<daemon::DriveMounter> mounter,
                         boost::asio::any_io_executor executor, SharedDriveConfig config)
    : label_(controller_name + " (Orvel)"),
      mounter_(std::move(mounter)),
      executor_(std::move(executor)),
      config_(std::move(config)) {
  std::tie(calls_tx_, calls_rx_) = async::channel<DriveCall>(kDriveCallCapacity);
  std::tie(status_tx_, status_rx_) = async::channel<SessionMessage>(kDriveStatusCapacity);
}

SharedDrive::~SharedDrive() { stop_shared_drive(); }

void SharedDrive::queue_status(std::optional<std::string> drive, std::optional<std::string> error) {
  while (auto earlier = status_rx_.try_receive()) own_.push_back(std::move(*earlier));
  own_.push_back(drive_status(std::move(drive), std::move(error)));
}

void SharedDrive::on_drive_share(bool writable) {
  stop_shared_drive();
  auto listener = webdav::GatewayListener::bind(executor_);
  if (!listener) {
    queue_status(std::nullopt, fmt::format("The drive could not be created: {}", listener.error()));
    return;
  }
  auto port = listener->port();
  auto token = new_token();
  auto url = fmt::format("http://127.0.0.1:{}/{}", port, token);
  auto slot = std::make_shared<MountSlot>();
  auto uploads = std::make_shared<webdav::UploadWatch>();
  auto gateway = config_.gateway;
  gateway.uploads = uploads;
  // An upload that failed: the user saved the file long ago, so the controller's host is told,
  // once per file (the watch names each at most once); the status waits for room.
  gateway.upload_failed = [slot, status_tx = status_tx_, executor = executor_,
                           lines = upload_lines_](const std::string& path, const std::string& reason) mutable {
    log::warn_within(*lines, kDriveTarget, "further failed uploads in this session are not logged",
                     "an upload to the controller failed: {}: {}", log::excerpt(path), log::excerpt(reason));
    auto status = not_saved(*slot, path, reason);
    boost::asio::co_spawn(executor, send_status(status_tx, std::move(status)), boost::asio::detached);
  };
  auto task = webdav::serve_webdav(std::move(*listener), std::move(token), calls_tx_, writable, std::move(gateway));
  active_ = ActiveDrive{task, slot, uploads};
  jobs_.post([url = std::move(url), label = label_, mounter = mounter_, slot = std::move(slot),
              status_tx = status_tx_]() mutable {
    mount_drive_job(std::move(url), std::move(label), std::move(mounter), std::move(slot), std::move(status_tx));
  });
}

void SharedDrive::on_drive_stop() {
  // A mapped drive reports itself gone once unmounted: till then the controller keeps serving.
  if (!stop_drive(true)) queue_status(std::nullopt, std::nullopt);
}

bool SharedDrive::stop_for_end() { return stop_drive(true); }

void SharedDrive::on_drive_reply(std::uint32_t request, common::DriveResult result) {
  auto it = pending_.find(request);
  if (it == pending_.end()) return;
  auto reply = std::move(it->second);
  pending_.erase(it);
  (void)reply.send(std::move(result));
}

void SharedDrive::stop_shared_drive() { (void)stop_drive(false); }

bool SharedDrive::stop_drive(bool report) {
  if (!active_) return false;
  auto active = std::move(*active_);
  active_.reset();
  std::optional<std::string> drive;
  {
    std::lock_guard lock(active.slot->lock);
    active.slot->closed = true;
    drive = active.slot->mounted;
  }
  const bool unmounting = drive.has_value();
  if (!unmounting) {
    active.task.abort();
  } else {
    // The gateway keeps serving until the drive is gone, so the unmount can flush. Queued
    // here, so that it runs before the mount of any later share.
    auto [done_tx, done_rx] = async::oneshot<bool>();
    jobs_.post([drive = std::move(*drive), mounter = mounter_, done = std::move(done_tx)]() mutable {
      mounter->unmount(std::move(drive));
      (void)done.send(true);
    });
    Unmounting u{std::move(done_rx), active.task, active.slot, active.uploads, calls_tx_, status_tx_, report,
                 config_.save_limit, config_.gateway.answer_limit};
    boost::asio::co_spawn(executor_, close_after(std::move(u)), boost::asio::detached);
  }
  // Calls still waiting keep their numbers: the old drive's unmount may still need its answers.
  return unmounting;
}

std::optional<SessionMessage> SharedDrive::take_status() {
  if (!own_.empty()) {
    auto message = std::move(own_.front());
    own_.pop_front();
    return message;
  }
  if (auto m = status_rx_.try_receive()) return std::move(*m);
  return std::nullopt;
}

std::optional<SessionMessage> SharedDrive::take_call() {
  auto call = calls_rx_.try_receive();
  if (!call) return std::nullopt;
  auto n = next_request_++;
  pending_.insert_or_assign(n, std::move(call->reply));  // a reused number's waiter is let go
  return SessionMessage{common::SessionMessage::DriveRequest{n, std::move(call->op)}};
}

std::optional<SessionMessage> SharedDrive::take_next() {
  const bool status_first = randombytes_uniform(2) == 0;
  auto first = status_first ? take_status() : take_call();
  if (first) return first;
  return status_first ? take_call() : take_status();
}

boost::asio::awaitable<std::optional<SessionEvent>> next_drive_event(SharedDrive& drive,
                                                                     async::Receiver<transport::TransportEvent>& peer,
                                                                     std::chrono::milliseconds limit) {
  using Event = SessionEvent;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto m = drive.take_next()) co_return Event{Event::FromDrive{std::move(*m)}};
    auto e = peer.try_receive();
    if (e) co_return Event{Event::FromPeer{std::move(*e)}};
    if (e.error() == async::RecvError::Closed) co_return Event{Event::FromPeer{std::nullopt}};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    async::Select select;
    select.add(drive.status_rx_);
    select.add(drive.calls_rx_);
    select.add(peer);
    auto which = co_await select.wait_within(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!which && std::chrono::steady_clock::now() < deadline) co_return Event{Event::FromPeer{std::nullopt}};
  }
}

boost::asio::awaitable<SessionEvent> next_session_event(SharedDrive& drive, async::Receiver<SessionMessage>& worker,
                                                        async::Receiver<transport::TransportEvent>& peer,
                                                        async::Receiver<ipc::AgentToService>& agent,
                                                        SessionWait wait) {
  using Event = SessionEvent;
  // One ready source, polled from a random start in the order drive, worker, peer, agent.
  auto poll = [&](std::size_t source) -> std::optional<Event> {
    switch (source) {
      case 0:
        if (!wait.to_peer) return std::nullopt;
        if (auto m = drive.take_next()) return Event{Event::FromDrive{std::move(*m)}};
        return std::nullopt;
      case 1: {
        if (!wait.to_peer) return std::nullopt;
        auto m = worker.try_receive();
        if (m) return Event{Event::FromWorker{std::move(*m)}};
        if (m.error() == async::RecvError::Closed) return Event{Event::FromWorker{std::nullopt}};
        return std::nullopt;
      }
      case 2: {
        if (!wait.from_peer) return std::nullopt;
        auto e = peer.try_receive();
        if (e) return Event{Event::FromPeer{std::move(*e)}};
        if (e.error() == async::RecvError::Closed) return Event{Event::FromPeer{std::nullopt}};
        return std::nullopt;
      }
      default: {
        if (!wait.to_peer) return std::nullopt;
        auto e = agent.try_receive();
        if (e) return Event{Event::FromAgent{std::move(*e)}};
        if (e.error() == async::RecvError::Closed) return Event{Event::FromAgent{std::nullopt}};
        return std::nullopt;
      }
    }
  };
  for (;;) {
    // The session's own statuses do not pile up: once they fill what the channel would hold,
    // they go first.
    if (wait.to_peer && drive.own_.size() >= kDriveStatusCapacity) {
      if (auto m = drive.take_status()) co_return Event{Event::FromDrive{std::move(*m)}};
    }
    const std::size_t start = randombytes_uniform(4);
    for (std::size_t k = 0; k < 4; ++k) {
      if (auto event = poll((start + k) % 4)) co_return std::move(*event);
    }
    async::Select select;
    if (wait.to_peer) {
      select.add(drive.status_rx_);
      select.add(drive.calls_rx_);
      select.add(worker);
      select.add(agent);
    }
    if (wait.from_peer) select.add(peer);
    const auto own_sources = wait.to_peer * 4 + wait.from_peer;
    if (wait.room) wait.room(select);
    auto which = co_await select.wait();
    if (!which) co_return Event{Event::FromPeer{std::nullopt}};  // cancelled: the session ends
    if (*which >= static_cast<std::size_t>(own_sources)) co_return Event{Event::Room{}};
  }
}

}  // namespace orvel::core::drive
