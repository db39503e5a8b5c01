// The shared drive of one incoming session: the controller's folders shown on this computer,
// every file operation carried to the controller as a numbered request. Also the session's
// choice of its next event among the drive, the file worker, the peer and the agent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/session.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/async/oneshot.hpp"
#include "orvel-core/async/select.hpp"
#include "orvel-core/daemon/blocking.hpp"
#include "orvel-core/daemon/platform.hpp"
#include "orvel-core/ipc/envelope.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/transport/transport.hpp"
#include "orvel-core/webdav/calls.hpp"
#include "orvel-core/webdav/gateway.hpp"
#include "orvel-core/webdav/uploads.hpp"

namespace orvel::core::drive {

using common::SessionMessage;

inline constexpr std::size_t kDriveCallCapacity = 16;
inline constexpr std::size_t kDriveStatusCapacity = 4;
// How long a session that ends still carries its drive's requests, so that the unmount can
// upload what the user saved.
inline constexpr std::chrono::milliseconds kDriveFlushLimit{30'000};

using webdav::DriveCall;

// How long a stopped drive's saves may take. The controller serves a stopped drive for 30 s
// at most: what is not saved by then is named to its host while it still listens, and the
// empty stand-ins of those files are removed.
inline constexpr std::chrono::milliseconds kDriveSaveLimit{25'000};

struct SharedDriveConfig {
  webdav::GatewayConfig gateway;
  std::chrono::milliseconds save_limit = kDriveSaveLimit;
};

// Shared by a drive's stop and its mount job: whichever of them sees the drive text under the
// lock unmounts it, so every mapped drive is removed exactly once.
struct MountSlot {
  std::atomic<bool> closed{false};
  std::mutex lock;
  std::optional<std::string> mounted;
};

struct ActiveDrive {
  webdav::GatewayTask task;
  std::shared_ptr<MountSlot> slot;
  std::shared_ptr<webdav::UploadWatch> uploads;
};

struct SessionEvent {
  struct FromDrive {
    SessionMessage message;  // DriveStatus or DriveRequest
  };
  struct FromWorker {
    std::optional<SessionMessage> message;  // none: the worker has ended
  };
  struct FromPeer {
    std::optional<transport::TransportEvent> event;  // none: the transport has ended
  };
  struct FromAgent {
    std::optional<ipc::AgentToService> event;  // none: the supervisor has ended
  };
  // One of the channels in SessionWait::room may have room.
  struct Room {};
  std::variant<FromDrive, FromWorker, FromPeer, FromAgent, Room> value;
};

// What the session's next wait listens to. A direction whose message waits for room is not
// read until that message is passed on; the wait watches that room instead.
struct SessionWait {
  bool to_peer = true;    // read the drive, the worker and the agent (what goes to the controller)
  bool from_peer = true;  // read the transport (what the controller sends)
  // Adds the room sources of the channels that held messages wait for.
  std::function<void(async::Select&)> room;
};

class SharedDrive {
 public:
  // The gateway runs on `executor`; mounting and unmounting on a job queue of the session's
  // own, one job at a time, so that a burst of shares maps only the latest.
  SharedDrive(const std::string& controller_name, std::shared_ptr<daemon::DriveMounter> mounter,
              boost::asio::any_io_executor executor, SharedDriveConfig config = {});
  ~SharedDrive();
  SharedDrive(const SharedDrive&) = delete;
  SharedDrive& operator=(const SharedDrive&) = delete;

  void on_drive_share(bool writable);
  void on_drive_stop();
  void on_drive_reply(std::uint32_t request, common::DriveResult result);
  void stop_shared_drive();
  // The session's end, while the controller is still there: true when an unmount is under way,
  // which reports the drive gone with a status once davfs2 has uploaded what it held.
  bool stop_for_end();

  const std::string& label() const { return label_; }

 private:
  friend boost::asio::awaitable<SessionEvent> next_session_event(SharedDrive&, async::Receiver<SessionMessage>&,
                                                                 async::Receiver<transport::TransportEvent>&,
                                                                 async::Receiver<ipc::AgentToService>&,
                                                                 SessionWait);
  friend boost::asio::awaitable<std::optional<SessionEvent>> next_drive_event(
      SharedDrive&, async::Receiver<transport::TransportEvent>&, std::chrono::milliseconds);
  // True when an unmount was queued; it reports the drive gone when `report`.
  bool stop_drive(bool report);
  // The session's own statuses wait in `own_`, never on a channel only this session reads;
  // what the jobs queued before moves there first, so statuses keep their order.
  void queue_status(std::optional<std::string> drive, std::optional<std::string> error);
  std::optional<SessionMessage> take_status();
  std::optional<SessionMessage> take_call();
  // The drive's next message: a status or a numbered call, starting at one of the two at random.
  std::optional<SessionMessage> take_next();

  std::string label_;
  std::shared_ptr<daemon::DriveMounter> mounter_;
  boost::asio::any_io_executor executor_;
  SharedDriveConfig config_;
  daemon::SerialJobs jobs_;
  std::optional<ActiveDrive> active_;
  async::Sender<DriveCall> calls_tx_;
  async::Receiver<DriveCall> calls_rx_;
  async::Sender<SessionMessage> status_tx_;  // for jobs that report later
  async::Receiver<SessionMessage> status_rx_;
  std::deque<SessionMessage> own_;
  std::map<std::uint32_t, async::OneshotSender<common::DriveResult>> pending_;
  // The controller decides how often an upload fails: a bounded number of log lines a session.
  std::shared_ptr<log::LineBudget> upload_lines_ = std::make_shared<log::LineBudget>(20);
  std::uint32_t next_request_ = 1;
};

// While the session ends: the drive's next message or the peer's next event, nothing else;
// none once `limit` has passed.
boost::asio::awaitable<std::optional<SessionEvent>> next_drive_event(SharedDrive& drive,
                                                                     async::Receiver<transport::TransportEvent>& peer,
                                                                     std::chrono::milliseconds limit);

// The session's next event among the sources `wait` enables; every call starts polling at a
// random source.
boost::asio::awaitable<SessionEvent> next_session_event(SharedDrive& drive, async::Receiver<SessionMessage>& worker,
                                                        async::Receiver<transport::TransportEvent>& peer,
                                                        async::Receiver<ipc::AgentToService>& agent,
                                                        SessionWait wait = {});

}  // namespace orvel::core::drive
