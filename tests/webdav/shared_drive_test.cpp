#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "orvel-core/daemon/blocking.hpp"
#include "orvel-core/drive/shared_drive.hpp"
#include "webdav/fixture.hpp"

namespace orvel::test {
namespace {

using core::drive::SessionEvent;
using core::drive::SharedDrive;
using common::SessionMessage;

// Records every mount and unmount; a mount waits until the test lets it finish.
class RecordingMounter final : public core::daemon::DriveMounter {
 public:
  std::expected<std::string, std::string> mount(std::string url, std::string label) override {
    std::unique_lock lock(mutex_);
    urls_.push_back(url);
    labels_.push_back(label);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_ || released_ > 0; });
    if (held_) --released_;
    auto result = results_.empty() ? std::expected<std::string, std::string>("X:") : results_.front();
    if (!results_.empty()) results_.erase(results_.begin());
    return result;
  }
  void unmount(std::string drive) override {
    std::unique_lock lock(mutex_);
    unmounted_.push_back(drive);
    changed_.notify_all();
    // davfs2 uploads what it holds before its unmount returns.
    changed_.wait(lock, [&] { return !unmount_held_; });
  }
  void hold_unmount(bool held) {
    std::lock_guard lock(mutex_);
    unmount_held_ = held;
    changed_.notify_all();
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release_one(std::expected<std::string, std::string> result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
    ++released_;
    changed_.notify_all();
  }
  // `pred` reads through the accessors, so it runs without the lock.
  static bool wait_for(const std::function<bool()>& pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  std::vector<std::string> labels() {
    std::lock_guard lock(mutex_);
    return labels_;
  }
  std::vector<std::string> unmounted() {
    std::lock_guard lock(mutex_);
    return unmounted_;
  }
  std::size_t mounts() {
    std::lock_guard lock(mutex_);
    return urls_.size();
  }
  std::size_t unmounts() {
    std::lock_guard lock(mutex_);
    return unmounted_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool unmount_held_ = false;
  int released_ = 0;
  std::vector<std::expected<std::string, std::string>> results_;
  std::vector<std::string> urls_, labels_, unmounted_;
};

class Glue : public ::testing::Test {
 protected:
  Glue() {
    std::tie(worker_tx_, worker_rx_) = core::async::channel<SessionMessage>(4);
    std::tie(peer_tx_, peer_rx_) = core::async::channel<core::transport::TransportEvent>(2);
    std::tie(agent_tx_, agent_rx_) = core::async::channel<core::ipc::AgentToService>(2);
    core::drive::SharedDriveConfig config;
    config.gateway.peer_uids = {0, ::geteuid()};
    strand_ = boost::asio::make_strand(runtime_.executor());
    drive_ = std::make_unique<SharedDrive>("Ann", mounter_, strand_, config);
  }
  ~Glue() override {
    mounter_->hold_unmount(false);
    drive_.reset();
    mounter_->release_one("X:");  // a held mount job must not outlive the test
  }
  void restart(core::drive::SharedDriveConfig config) {
    config.gateway.peer_uids = {0, ::geteuid()};
    drive_.reset();
    drive_ = std::make_unique<SharedDrive>("Ann", mounter_, strand_, config);
  }

  // The drive's next message for the controller, if one comes within the limit.
  std::optional<SessionMessage> next(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto future = boost::asio::co_spawn(strand_, core::drive::next_session_event(*drive_, worker_rx_, peer_rx_, agent_rx_),
                                        boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      // Unblock the pending select with an event of another source, then drop it.
      (void)agent_tx_.try_send(core::ipc::AgentToService{core::ipc::AgentToService::Disconnect{}});
      future.wait();
      return std::nullopt;
    }
    auto event = future.get();
    auto* d = std::get_if<SessionEvent::FromDrive>(&event.value);
    if (!d) return std::nullopt;
    return d->message;
  }
  static SessionMessage status(std::optional<std::string> drive, std::optional<std::string> error) {
    return SessionMessage{SessionMessage::DriveStatus{std::move(drive), std::move(error)}};
  }
  static std::uint16_t port_of(const std::string& url) {
    std::smatch m;
    std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/Orvel-[0-9a-f]{16})"));
    return m.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  static std::string token_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }

  Runtime runtime_;
  boost::asio::any_io_executor strand_;
  std::shared_ptr<RecordingMounter> mounter_ = std::make_shared<RecordingMounter>();
  core::async::Sender<SessionMessage> worker_tx_;
  core::async::Receiver<SessionMessage> worker_rx_;
  core::async::Sender<core::transport::TransportEvent> peer_tx_;
  core::async::Receiver<core::transport::TransportEvent> peer_rx_;
  core::async::Sender<core::ipc::AgentToService> agent_tx_;
  core::async::Receiver<core::ipc::AgentToService> agent_rx_;
  std::unique_ptr<SharedDrive> drive_;
};

TEST_F(Glue, ShareMapsTheGatewayAndCarriesNumberedRequests) {
  drive_->on_drive_share(false);
  EXPECT_EQ(next(), status("X:", std::nullopt));
  ASSERT_EQ(mounter_->urls().size(), 1u);
  auto url = mounter_->urls()[0];
  auto port = port_of(url);
  ASSERT_NE(port, 0) << url;
  EXPECT_EQ(mounter_->labels()[0], "Ann (Orvel)");

  RawClient c(port);
  c.send("PROPFIND /" + token_of(url) + "/ HTTP/1.1\r\nDepth: 0\r\n\r\n");
  auto request = next();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, (SessionMessage{SessionMessage::DriveRequest{1, common::DriveOp{common::DriveOp::Stat{"/"}}}}));
  drive_->on_drive_reply(1, common::DriveResult{common::DriveResult::Entry{common::FsEntry{"", true, 0, 0}}});
  drive_->on_drive_reply(1, common::DriveResult{common::DriveResult::Error{}});  // a second answer is dropped
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "207 Multi-Status");

  // Numbers go on across shares; the old drive is unmounted, then its gateway stops.
  drive_->on_drive_share(true);
  EXPECT_EQ(next(), status("X:", std::nullopt));
  ASSERT_TRUE(mounter_->wait_for([&] { return mounter_->unmounted().size() == 1; }));
  auto second = mounter_->urls().at(1);
  EXPECT_NE(token_of(second), token_of(url));
  RawClient d(port_of(second));
  d.send("GET /" + token_of(second) + "/f HTTP/1.1\r\n\r\n");
  auto request2 = next();
  ASSERT_TRUE(request2);
  EXPECT_EQ(std::get<SessionMessage::DriveRequest>(request2->value).request, 2u);
}

TEST_F(Glue, StopWhileMappingAbortsAtOnceAndUnmountsALateDrive) {
  mounter_->hold();
  drive_->on_drive_share(false);
  ASSERT_TRUE(mounter_->wait_for([&] { return mounter_->mounts() == 1; }));
  auto port = port_of(mounter_->urls()[0]);
  drive_->on_drive_stop();
  EXPECT_EQ(next(), status(std::nullopt, std::nullopt));
  EXPECT_TRUE(stops_accepting(port));

  mounter_->release_one("Y:");
  ASSERT_TRUE(mounter_->wait_for([&] { return mounter_->unmounts() == 1; }));
  EXPECT_EQ(mounter_->unmounted()[0], "Y:");
  EXPECT_EQ(next(std::chrono::milliseconds(300)), std::nullopt);  // no status names Y:

  // A mapping that fails still reports, after the stop's own status.
  drive_->on_drive_share(false);
  ASSERT_TRUE(mounter_->wait_for([&] { return mounter_->mounts() == 2; }));
  drive_->on_drive_stop();
  mounter_->release_one(std::unexpected(std::string("no letter")));
  EXPECT_EQ(next(), status(std::nullopt, std::nullopt));
  EXPECT_EQ(next(), status(std::nullopt, "no letter"));
}

TEST_F(Glue, StopsNeverWaitForTheSessionToRead) {
  drive_->on_drive_stop();  // nothing shared
  for (int i = 0; i < 5; ++i) {
    drive_->on_drive_share(false);  // each mount reports "X:"
    ASSERT_TRUE(mounter_->wait_for([&, i] { return mounter_->mounts() == static_cast<std::size_t>(i + 1); }));
  }
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) drive_->on_drive_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  int stops = 0, mapped = 0;
  while (auto m = next(std::chrono::milliseconds(500))) {
    auto& s = std::get<SessionMessage::DriveStatus>(m->value);
    if (s.drive) ++mapped; else ++stops;
  }
  EXPECT_EQ(stops, 201);
  // Every drive that was reported mapped was unmounted, the others by their own job.
  ASSERT_TRUE(mounter_->wait_for([&] { return mounter_->unmounts() == 5; }));
  EXPECT_LE(mapped, 5);
}

// A burst of shares maps only the latest, and other blocking work (consent prompts, password
// checks) never waits behind the drive's.
TEST_F(Glue, ABurstOfSharesMapsOnlyTheLatestAndHoldsUpNoOtherWork) {
  mounter_->hold();
  for (int i = 0; i < 600; ++i) drive_->on_drive_share(false);
  ASSERT_TRUE(mounter_->wait_for([&] { return mounter_->mounts() == 1; }));  // one mapping, held

  std::move_only_function<int()> probe = [] { return 7; };
  auto other = boost::asio::co_spawn(strand_, core::daemon::run_blocking<int>(std::move(probe)), boost::asio::use_future);
  ASSERT_EQ(other.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);

  mounter_->release_one("X:");
  mounter_->release_one("X:");
  EXPECT_EQ(next(), status("X:", std::nullopt));
  EXPECT_EQ(next(std::chrono::milliseconds(300)), std::nullopt);
  // The held one, when it was not the latest, and the latest: nothing in between.
  EXPECT_LE(mounter_->mounts(), 2u);
  ASSERT_TRUE(mounter_->wait_for([&] { return mounter_->unmounts() + 1 == mounter_->mounts(); }));
  EXPECT_TRUE(RawClient(port_of(mounter_->urls().back())).connected());
}

// Whatever a burst ends with, the host gets one status for what it last asked for, after those
// of the mappings that ran: the share's own (mapped or failed), or the stop's.
TEST_F(Glue, ABurstEndsWithOneStatusForTheLastRequest) {
  using Result = std::expected<std::string, std::string>;
  struct Case {
    Result first;  // the mapping already running when the burst came
    Result last;   // the last share's own mapping, when nothing stops it
    bool then_stop;
    std::vector<SessionMessage> want;
    const char* name;
  };
  const auto fails = [](const char* text) { return Result(std::unexpected(std::string(text))); };
  const std::vector<Case> cases{
      {"X:", "Y:", false, {status("Y:", std::nullopt)}, "mapped, mapped"},
      {fails("first failed"), "Y:", false, {status(std::nullopt, "first failed"), status("Y:", std::nullopt)},
       "failed, mapped"},
      {"X:", fails("last failed"), false, {status(std::nullopt, "last failed")}, "mapped, failed"},
      {"X:", "Y:", true, {status(std::nullopt, std::nullopt)}, "mapped, then a stop"},
      {fails("first failed"), "Y:", true, {status(std::nullopt, std::nullopt), status(std::nullopt, "first failed")},
       "failed, then a stop"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    mounter_->hold_unmount(false);
    mounter_ = std::make_shared<RecordingMounter>();
    restart({});
    const std::size_t mounts_before = 0;
    mounter_->hold();
    drive_->on_drive_share(false);
    ASSERT_TRUE(mounter_->wait_for([&] { return mounter_->mounts() == mounts_before + 1; }));
    for (int i = 0; i < 4; ++i) drive_->on_drive_share(false);
    if (k.then_stop) drive_->on_drive_stop();
    mounter_->release_one(k.first);
    mounter_->release_one(k.last);
    std::vector<SessionMessage> got;
    while (auto m = next(std::chrono::milliseconds(500))) got.push_back(*m);
    EXPECT_EQ(got, k.want);
  }
}

// A status the mount job sent before a stop reaches the controller before the stop's own.
TEST_F(Glue, StatusesKeepTheOrderInWhichTheyWereQueued) {
  drive_->on_drive_share(false);
  ASSERT_TRUE(mounter_->wait_for([&] { return mounter_->mounts() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the job's "X:" is queued by now
  drive_->on_drive_stop();
  EXPECT_EQ(next(), status("X:", std::nullopt));
  EXPECT_EQ(next(), status(std::nullopt, std::nullopt));
  ASSERT_TRUE(mounter_->wait_for([&] { return mounter_->unmounts() == 1; }));
}

// The drive is one of four sources, its own statuses included: with every source ready it
// comes first about a quarter of the time, not always.
TEST_F(Glue, TheDriveIsOneSourceAmongFour) {
  using core::transport::TransportEvent;
  int drive_first = 0;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    drive_->on_drive_stop();
    ASSERT_TRUE(worker_tx_.try_send(SessionMessage{SessionMessage::Ping{1}}));
    ASSERT_TRUE(peer_tx_.try_send(TransportEvent{TransportEvent::Direct{true}}));
    ASSERT_TRUE(agent_tx_.try_send(core::ipc::AgentToService{core::ipc::AgentToService::Disconnect{}}));
    for (int i = 0; i < 4; ++i) {
      auto future = boost::asio::co_spawn(
          strand_, core::drive::next_session_event(*drive_, worker_rx_, peer_rx_, agent_rx_), boost::asio::use_future);
      ASSERT_EQ(future.wait_for(std::chrono::seconds(3)), std::future_status::ready);
      auto event = future.get();
      if (i == 0 && std::holds_alternative<SessionEvent::FromDrive>(event.value)) ++drive_first;
    }
  }
  EXPECT_GT(drive_first, kRounds / 10);
  EXPECT_LT(drive_first, kRounds * 45 / 100);
}

TEST_F(Glue, SessionEndAnswersWaitingCallsAtOnce) {
  drive_->on_drive_share(false);
  EXPECT_EQ(next(), status("X:", std::nullopt));
  auto url = mounter_->urls()[0];
  RawClient c(port_of(url));
  c.send("PROPFIND /" + token_of(url) + "/ HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(next());  // the request is pending
  auto began = std::chrono::steady_clock::now();
  drive_.reset();
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "500 Internal Server Error");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  ASSERT_TRUE(mounter_->wait_for([&] { return mounter_->unmounts() == 1; }));
}

// A save that the stopped drive is still uploading when its time is up: the host hears which
// file was not saved before the drive is reported gone (which lets the controller close), the
// empty stand-in the client made for it is removed, and nothing half written is committed.
TEST_F(Glue, SavesThatOutlastTheStopAreNamedBeforeTheDriveIsGone) {
  using common::DriveOp;
  using common::DriveResult;
  enum class Save { InTime, WriteAnswerHeld, BodyStalled, StandInOnly };
  struct Case {
    Save save;
    bool session_end;  // the session ends here, else the controller's DriveStop
    const char* name;
  };
  const std::vector<Case> cases{
      {Save::InTime, false, "saved in time, stop"},         {Save::InTime, true, "saved in time, end"},
      {Save::WriteAnswerHeld, false, "slow answers, stop"}, {Save::WriteAnswerHeld, true, "slow answers, end"},
      {Save::BodyStalled, false, "client stalled, stop"},   {Save::BodyStalled, true, "client stalled, end"},
      {Save::StandInOnly, false, "never begun, stop"},      {Save::StandInOnly, true, "never begun, end"},
  };
  const std::string not_saved = "/s/saved.bin was not saved: " + std::string(core::webdav::kLetGo);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    mounter_->hold_unmount(false);
    core::drive::SharedDriveConfig config;
    config.save_limit = std::chrono::milliseconds(700);
    restart(config);
    drive_->on_drive_share(true);
    ASSERT_EQ(next(), status("X:", std::nullopt));
    const auto url = mounter_->urls().back();
    const auto target = "/" + token_of(url) + "/s/saved.bin";

    // The controller's side: answers every request but the Write it is told to hold.
    std::vector<DriveOp> ops;
    std::vector<SessionMessage> statuses;
    std::optional<std::uint32_t> held;
    bool hold_writes = false;
    auto serve = [&](const std::function<bool()>& until, std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!until() && std::chrono::steady_clock::now() < deadline) {
        auto m = next(std::chrono::milliseconds(200));
        if (!m) continue;
        if (m->is<SessionMessage::DriveStatus>()) {
          statuses.push_back(*m);
          continue;
        }
        auto& request = std::get<SessionMessage::DriveRequest>(m->value);
        ops.push_back(request.op);
        DriveResult result{DriveResult::Done{}};
        if (std::holds_alternative<DriveOp::Stat>(request.op.value)) {
          result = DriveResult{DriveResult::Error{common::DriveErrorKind::NotFound, "missing"}};
        } else if (std::holds_alternative<DriveOp::BeginWrite>(request.op.value)) {
          result = DriveResult{DriveResult::Handle{1}};
        } else if (std::holds_alternative<DriveOp::Write>(request.op.value) && hold_writes) {
          held = request.request;
          continue;
        }
        drive_->on_drive_reply(request.request, std::move(result));
      }
      return until();
    };
    auto commits = [&] {
      int n = 0;
      for (const auto& op : ops)
        if (auto* e = std::get_if<DriveOp::EndWrite>(&op.value); e && e->commit) ++n;
      return n;
    };
    auto deleted = [&] {
      return std::any_of(ops.begin(), ops.end(), [&](const DriveOp& op) {
        auto* d = std::get_if<DriveOp::Delete>(&op.value);
        return d && d->path == "/s/saved.bin";
      });
    };
    auto gone = [&] {
      return !statuses.empty() && statuses.back() == status(std::nullopt, std::nullopt);
    };

    // The client creates the file: an empty stand-in, committed at the controller.
    RawClient c(port_of(url));
    c.send("LOCK " + target + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    std::optional<RawClient::Response> locked;
    ASSERT_TRUE(serve([&] { return commits() == 1; }, std::chrono::seconds(5)));
    locked = c.response();
    ASSERT_TRUE(locked);
    ASSERT_EQ(locked->status, "201 Created");
    ops.clear();

    // Its content: sent whole, or cut short by a client that stopped, with Write answers that
    // come at once or only later.
    hold_writes = k.save == Save::WriteAnswerHeld;
    if (k.save != Save::StandInOnly) {
      const std::string body = "0123456789";
      const auto sent = k.save == Save::BodyStalled ? body.substr(0, 4) : body;
      c.send("PUT " + target + " HTTP/1.1\r\nContent-Length: 10\r\n\r\n" + sent);
    }
    if (k.save == Save::InTime) {
      ASSERT_TRUE(serve([&] { return commits() == 1; }, std::chrono::seconds(5)));
      auto put = c.response();
      ASSERT_TRUE(put);
      EXPECT_EQ(put->status, "201 Created");
    } else if (k.save == Save::WriteAnswerHeld) {
      ASSERT_TRUE(serve([&] { return held.has_value(); }, std::chrono::seconds(5)));
    } else if (k.save == Save::BodyStalled) {
      ASSERT_TRUE(serve([&] { return !ops.empty(); }, std::chrono::seconds(5)));  // BeginWrite
    }

    // The stop: the unmount goes on (davfs2 uploading) past the save limit.
    mounter_->hold_unmount(true);
    if (k.session_end) {
      ASSERT_TRUE(drive_->stop_for_end());
    } else {
      drive_->on_drive_stop();
    }
    if (k.save == Save::InTime) {
      EXPECT_FALSE(serve(gone, std::chrono::milliseconds(1200)));
      mounter_->hold_unmount(false);
      ASSERT_TRUE(serve(gone, std::chrono::seconds(5)));
      EXPECT_EQ(statuses.size(), 1u);  // only the drive's end
      EXPECT_FALSE(deleted());
      continue;
    }
    ASSERT_TRUE(serve([&] { return !statuses.empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(statuses.front(), status("X:", not_saved));
    EXPECT_TRUE(serve(deleted, std::chrono::seconds(2)));
    // Answers that come late no longer commit anything.
    if (held) {
      drive_->on_drive_reply(*held, DriveResult{DriveResult::Done{}});
      held.reset();
      hold_writes = false;
      auto ended = [&] {
        return std::any_of(ops.begin(), ops.end(),
                           [](const DriveOp& op) { return std::holds_alternative<DriveOp::EndWrite>(op.value); });
      };
      ASSERT_TRUE(serve(ended, std::chrono::seconds(5)));
      auto put = c.response();
      ASSERT_TRUE(put);
      EXPECT_EQ(put->status, "500 Internal Server Error");
    }
    // Another save once the drive was let go is refused at once, and named.
    RawClient late(port_of(url));
    late.send("PUT /" + token_of(url) + "/s/later.bin HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
    auto refused = late.response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, "500 Internal Server Error");
    mounter_->hold_unmount(false);
    ASSERT_TRUE(serve(gone, std::chrono::seconds(5)));
    EXPECT_EQ(commits(), 0);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), status("X:", not_saved)), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(),
                         status("X:", "/s/later.bin was not saved: " + std::string(core::webdav::kLetGo))),
              1);
    EXPECT_EQ(statuses.size(), 3u);
  }
}

TEST(GlueLabel, EmptyControllerName) {
  Runtime runtime;
  SharedDrive drive("", std::make_shared<RecordingMounter>(), runtime.executor());
  EXPECT_EQ(drive.label(), " (Orvel)");
}

}  // namespace
}  // namespace orvel::test
