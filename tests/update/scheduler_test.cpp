// The update scheduler in a running daemon against the test server over TLS: what is
// downloaded, verified, started and left behind, the faults, the wait for sessions, the
// 24-hour block, the plaintext refusal and the wake-up by the server's announcement.
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "orvel-core/store/state.hpp"
#include "update/fixture.hpp"

namespace orvel::update_test {
namespace {

namespace fs = std::filesystem;
// A run of the scheduler shows as a request for the info path and a download as one for the file
// path, so the tests count requests to learn what the scheduler did.
constexpr std::string_view kInfo = "/orvel/v1/release/info";
constexpr std::string_view kFile = "/orvel/v1/release/file";

// A test first writes the state, then starts the daemon, and afterwards steers it through wake(),
// the published release and the stored attempt. The results are read from the server's request
// counts, the log, the updates folder and the platform's list of installs.
class Scheduler : public ::testing::Test {
 protected:
  // The captured log belongs to the whole process, so it is emptied here; otherwise lines of an
  // earlier test would count in this one.
  explicit Scheduler(bool tls = true) : srv_(tls) {
    CapturedLog::get().clear();
    id_ = srv_.server.enroll("Updater", key_.public_key());
  }
  // Stops the daemon while the server, the folders and the platform it works with still exist.
  ~Scheduler() override { daemon_.reset(); }

  // Must run before start(), since the daemon takes its server and identity from this folder. The
  // seed and the id belong to the key enrolled in the constructor, which is why the server accepts
  // the signed requests. The plaintext flag has to match the way srv_ was built.
  void write_state(bool plaintext = false, std::optional<core::store::UpdateAttempt> attempt = std::nullopt) {
    core::store::State state;
    state.server = srv_.endpoint(plaintext);
    state.identity = key_.seed();
    state.point_id = id_;
    state.update_attempt = std::move(attempt);
    ASSERT_TRUE(core::store::save_state(dirs_.data, state));
  }
  // The platform is shared and not made anew, so its counts of installs and UI restarts go on
  // across a second start within one test.
  void start(core::daemon::DaemonConfig config = quick_config()) {
    daemon_ = std::make_unique<RunningDaemon>(dirs_, platform_, std::move(config));
    ASSERT_TRUE(daemon_->daemon());
  }
  const core::daemon::DaemonPtr& daemon() { return daemon_->daemon(); }
  // quick_config() sets the check interval to one hour, so within a test a further check comes
  // from this call or from the server's announcement.
  void wake() { daemon()->check_update.notify(); }

  // Waits until the scheduler has finished the run now going on (or the first one): runs are
  // one after another, so the next run's request proves it.
  void finish_run() {
    auto n = srv_.releases.count(kInfo);
    // With no request seen yet this waits for the first one; with three already counted it passes
    // at once.
    ASSERT_TRUE(eventually([&] { return srv_.releases.count(kInfo) >= std::max<std::size_t>(n, 1); }));
    // Read again, because the count may have grown during the wait, and the request awaited below
    // must be newer than this point. On return that next run has only begun and may still be going
    // on.
    n = srv_.releases.count(kInfo);
    wake();
    ASSERT_TRUE(eventually([&] { return srv_.releases.count(kInfo) > n; }));
  }

  fs::path updates() const { return dirs_.data / "updates"; }
  // A folder that does not exist gives an empty list, so a test need not know whether the daemon
  // has created it.
  std::vector<std::string> files_left() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(updates(), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    return out;
  }
  fs::path record(std::string_view name = "args") const { return dirs_.root / name; }
  // The padding makes the file about 600 kB, so it arrives in several pieces. The returned text is
  // what the downloaded file must equal. A second record name keeps the trace of a later installer
  // apart from that of an earlier one.
  std::string publish(std::string version, std::string_view record_name = "args") {
    auto installer = recording_installer(record(record_name), 600'000);
    srv_.releases.publish(std::move(version), installer);
    return installer;
  }
  // Moves the attempt into the past through the running daemon's state, so no test has to wait for
  // a day: 25 hours lies beyond the block, 10 hours within it.
  void set_attempt(std::string version, std::int64_t seconds_ago) {
    auto now = static_cast<std::int64_t>(core::store::unix_now());
    ASSERT_TRUE(daemon()->state->update([&](core::store::State& s) {
      s.update_attempt = core::store::UpdateAttempt{version, static_cast<std::uint64_t>(now - seconds_ago)};
    }));
  }

  ReleaseServer srv_;
  TempDirs dirs_;
  common::SigningKey key_ = common::SigningKey::generate();
  std::uint32_t id_ = 0;
  std::shared_ptr<UpdatePlatform> platform_ = std::make_shared<UpdatePlatform>();
  std::unique_ptr<RunningDaemon> daemon_;
};

// The running version is 26.344.4. The list covers no release, the same version, an older one, and
// the same number written with spaces and a leading zero, which must compare as equal.
TEST_F(Scheduler, NothingNewerIsNothingToDo) {
  write_state();
  start();
  const std::optional<std::string> published[] = {std::nullopt, "26.344.4", "26.344.3", " 26.344.04 "};
  for (const auto& version : published) {
    SCOPED_TRACE(version.value_or("none"));
    if (version) publish(*version);
    finish_run();
  }
  EXPECT_EQ(srv_.releases.count(kFile), 0u);
  EXPECT_TRUE(platform_->installs().empty());
  EXPECT_EQ(CapturedLog::get().count("is available"), 0u);
  EXPECT_EQ(CapturedLog::get().count("update check failed"), 0u);
  EXPECT_TRUE(files_left().empty());
}

// Follows one update from the download to the start of the installer, and then a second start of
// the daemon on the same data folder.
TEST_F(Scheduler, NewerReleaseIsDownloadedVerifiedStartedAndTheUiRelaunchedAfterTheRestart) {
  fs::create_directories(updates());
  { std::ofstream(updates() / "Vantorelle-1.0.msi") << "stale"; }
  write_state();
  auto installer = publish("26.345.0");
  start();

  // The script writes its record under a temporary name and renames it, so once the file exists
  // all arguments are in it.
  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
  auto path = updates() / "Vantorelle-26.345.0.msi";
  // The log file lies under the daemon's general data folder, not under the test's own.
  const std::vector<std::string> expected = {
      "/i", path.string(), "/qn", "/norestart", "/l*v",
      (core::store::data_dir() / "logs" / "update-26.345.0.log").string()};
  EXPECT_EQ(read_lines(record()), expected);
  EXPECT_EQ(test::read_text(path), installer);
  EXPECT_EQ(files_left(), std::vector<std::string>{"Vantorelle-26.345.0.msi"});  // the stale one went at start
  EXPECT_EQ(platform_->installs(), std::vector<std::string>{"26.345.0"});
  auto file_requests = srv_.releases.requests();
  ASSERT_EQ(srv_.releases.count(kFile), 1u);
  for (const auto& r : file_requests) EXPECT_TRUE(r.signature_ok);

  ASSERT_TRUE(CapturedLog::get().wait_for("WARN the installation of Vantorelle 26.345.0 did not complete"));
  // The state is looked at only after the scheduler has let go of the pending update.
  ASSERT_TRUE(eventually([&] { return !daemon_->pending_update(); }));
  auto state = core::daemon::snapshot_state(*daemon());
  ASSERT_TRUE(state.update_attempt);
  EXPECT_EQ(state.update_attempt->version, "26.345.0");
  EXPECT_TRUE(state.relaunch_ui);

  // The installer would have restarted the service: the next start relaunches the UI once,
  // empties the folder, and leaves the same version alone for a day.
  daemon_.reset();
  start();
  ASSERT_TRUE(eventually([&] { return platform_->restarts.load() == 1; }));
  EXPECT_FALSE(core::daemon::snapshot_state(*daemon()).relaunch_ui);
  // The attempt was saved in the data folder, so the second daemon finds it and does not start the
  // same installer again.
  ASSERT_TRUE(CapturedLog::get().wait_for("DEBUG update 26.345.0 was already attempted recently"));
  EXPECT_TRUE(files_left().empty());
  // Still the one install of the first daemon, since both used the same platform object.
  EXPECT_EQ(platform_->installs().size(), 1u);
}

// The server's own text names the attempt, its block and the log lines; only the file names
// take the normal form, and the comparison stays numeric.
TEST_F(Scheduler, PublishedVersionTextIsKeptAndOnlyFileNamesAreNormalized) {
  write_state();
  publish("026.0345.0");
  start();

  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
  EXPECT_EQ(files_left(), std::vector<std::string>{"Vantorelle-26.345.0.msi"});
  // Argument 5 is the path of the installer's log, the second place where the normal form must
  // appear.
  EXPECT_EQ(read_lines(record()).at(5), (core::store::data_dir() / "logs" / "update-26.345.0.log").string());
  ASSERT_TRUE(CapturedLog::get().wait_for("WARN the installation of Vantorelle 026.0345.0 did not complete"));
  EXPECT_EQ(CapturedLog::get().count("INFO Vantorelle 026.0345.0 is available (running 26.344.4); downloading"), 1u);
  EXPECT_EQ(CapturedLog::get().count("INFO installing Vantorelle 026.0345.0"), 1u);
  ASSERT_TRUE(eventually([&] { return !daemon_->pending_update(); }));
  auto state = core::daemon::snapshot_state(*daemon());
  ASSERT_TRUE(state.update_attempt);
  EXPECT_EQ(state.update_attempt->version, "026.0345.0");

  // The block holds the text as published; the same number written differently is another text.
  finish_run();
  // The block compares text, not numbers, so it has to name the version just as the server wrote
  // it.
  EXPECT_TRUE(CapturedLog::get().wait_for("DEBUG update 026.0345.0 was already attempted recently"));
  EXPECT_EQ(platform_->installs().size(), 1u);
  // It equals the attempted version as a number but not as text, so it is installed at once. The
  // new record name is needed because the first script's file already exists and would end the
  // wait too early.
  publish("26.345.0", "args2");
  wake();
  ASSERT_TRUE(eventually([&] { return fs::exists(record("args2")); }));
  // There is no wait in between: the attempt has to be stored by the time the installer has run.
  EXPECT_EQ(core::daemon::snapshot_state(*daemon()).update_attempt->version, "26.345.0");
}

TEST_F(Scheduler, MatchingInstallerReusedWrongOneReplacedAndTheDayLongBlock) {
  // The attempt is in the state before the daemon starts, so even the very first check must
  // respect it.
  write_state(false, core::store::UpdateAttempt{"26.345.0", core::store::unix_now() - 10 * 3600});
  auto installer = publish("26.345.0");
  start();
  finish_run();  // attempted 10 hours ago: skipped
  // Two lines are expected, because finish_run() spans two runs and each of them skips the
  // version.
  EXPECT_TRUE(CapturedLog::get().wait_for("update 26.345.0 was already attempted recently", 2));
  EXPECT_TRUE(platform_->installs().empty());

  set_attempt("26.345.0", 25 * 3600);
  wake();
  // The platform notes the version before it starts the script, so the count can rise before the
  // installer has written anything.
  ASSERT_TRUE(eventually([&] { return platform_->installs().size() == 1; }));
  EXPECT_EQ(srv_.releases.count(kFile), 1u);

  // Same version a day later again: the verified file in place is used as it is.
  ASSERT_TRUE(eventually([&] { return !daemon_->pending_update(); }));
  set_attempt("26.345.0", 25 * 3600);
  wake();
  ASSERT_TRUE(eventually([&] { return platform_->installs().size() == 2; }));
  EXPECT_EQ(srv_.releases.count(kFile), 1u);

  // One that does not match is fetched again.
  ASSERT_TRUE(eventually([&] { return !daemon_->pending_update(); }));
  // Only the last byte is replaced and the length stays the same, so the change can be found only
  // by comparing the content with the published hash.
  auto path = updates() / "Vantorelle-26.345.0.msi";
  { std::ofstream(path, std::ios::trunc) << installer.substr(0, installer.size() - 1) << 'y'; }
  set_attempt("26.345.0", 25 * 3600);
  wake();
  ASSERT_TRUE(eventually([&] { return platform_->installs().size() == 3; }));
  EXPECT_EQ(srv_.releases.count(kFile), 2u);
  EXPECT_EQ(test::read_text(path), installer);

  // A different newer version is not held back by the attempt just made.
  ASSERT_TRUE(eventually([&] { return !daemon_->pending_update(); }));
  publish("26.346.0", "args2");
  wake();
  ASSERT_TRUE(eventually([&] { return fs::exists(record("args2")); }));
  EXPECT_EQ(platform_->installs().back(), "26.346.0");
}

// All faults but the first two are those of the file endpoint alone, so the info request succeeds
// and the failure happens during the download.
TEST_F(Scheduler, EveryFaultLeavesNoFileAndTheNextCheckTriesAgain) {
  write_state();
  publish("26.345.0");
  auto& f = srv_.releases.faults();
  struct Case {
    const char* name;
    std::atomic<bool>* flag;
    std::string text;
  };
  const std::string mismatch = "the downloaded installer does not match the published release";
  const std::string unexpected = "unexpected answer from the server";
  const Case cases[] = {
      {"wrong length", &f.wrong_length, mismatch},   {"changed byte", &f.changed_byte, mismatch},
      {"early close", &f.file.early_close, unexpected},    {"stalled head", &f.file.stall_head, "timed out"},
      {"stalled body", &f.file.stall_body, "timed out"}, {"chunked", &f.file.chunked, unexpected},
      {"head over the limit", &f.file.oversized_head, unexpected},
  };
  *cases[0].flag = true;
  // The first fault is set before the start because the daemon checks once without being woken;
  // the later ones are set first and then followed by wake().
  start();
  std::size_t failures = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) {
      *c.flag = true;
      wake();
    }
    ++failures;
    // The log is not cleared between the cases, so the number of failures to wait for grows by one
    // with each of them.
    ASSERT_TRUE(CapturedLog::get().wait_for("update check failed", failures));
    EXPECT_EQ(CapturedLog::get().last_containing("update check failed"), "WARN update check failed: " + c.text);
    *c.flag = false;
    EXPECT_TRUE(files_left().empty()) << files_left().front();
    EXPECT_TRUE(platform_->installs().empty());
    // The next fault waits until this run has given up its pending update.
    ASSERT_TRUE(eventually([&] { return !daemon_->pending_update(); }));
  }
  // The totals add up to the seven cases, 2 + 2 + 3, so no fault was reported twice or under
  // another text.
  EXPECT_EQ(CapturedLog::get().count("WARN update check failed: " + mismatch), 2u);
  EXPECT_EQ(CapturedLog::get().count("WARN update check failed: timed out"), 2u);
  EXPECT_EQ(CapturedLog::get().count("WARN update check failed: " + unexpected), 3u);
  // With the faults off the same version is installed at once, which shows that a failed download
  // does not count as an attempt and starts no day-long block.
  wake();
  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
  EXPECT_EQ(files_left(), std::vector<std::string>{"Vantorelle-26.345.0.msi"});
}

TEST_F(Scheduler, ARunningSessionDelaysTheStartUntilItEnds) {
  write_state();
  start();
  finish_run();
  struct Case {
    const char* name;
    std::string version;
    bool incoming;
  };
  // Each case needs its own version, since the one installed in the first case is blocked for a
  // day.
  const Case cases[] = {{"incoming", "26.345.0", true}, {"outgoing", "26.346.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = daemon();
    // An incoming session is the active entry, guarded by its mutex, and an outgoing one is a
    // count of viewers; the scheduler has to wait for either.
    if (c.incoming) {
      std::lock_guard lock(d->active_mutex);
      d->active.emplace();
      d->active->controller_id = 7;
    } else {
      d->viewer_sessions = 1;
    }
    // The version also serves as the record name, so each case looks for the file of its own
    // installer.
    publish(c.version, c.version);
    wake();
    auto waits = fmt::format("update {} waits for the current session to end", c.version);
    ASSERT_TRUE(CapturedLog::get().wait_for(waits));
    std::this_thread::sleep_for(300ms);  // several polls go by; none may start the installer
    EXPECT_FALSE(fs::exists(record(c.version)));
    // The update stays pending while it waits, so the daemon already shows which version is
    // coming.
    EXPECT_EQ(daemon_->pending_update(), c.version);
    if (c.incoming) {
      std::lock_guard lock(d->active_mutex);
      d->active.reset();
    } else {
      d->viewer_sessions = 0;
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(record(c.version)); }));
    // The wait is logged once, not at each poll.
    EXPECT_EQ(CapturedLog::get().count(waits), 1u);
    ASSERT_TRUE(eventually([&] { return !daemon_->pending_update(); }));
  }
}

TEST_F(Scheduler, ServerAnnouncementWakesTheScheduler) {
  write_state();
  start();
  finish_run();  // nothing published yet
  // The daemon has to be connected before the announcement is made, so its id must first appear
  // among those online.
  ASSERT_TRUE(eventually([&] {
    auto online = srv_.server.online();
    return std::find(online.begin(), online.end(), id_) != online.end();
  }));
  publish("26.345.0");
  srv_.server.announce_release("26.345.0");
  // No wake() is called here, and the regular check is an hour away, so the installer runs within
  // 20 seconds because of the announcement.
  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }, 20s));
}

// Whether the server uses TLS is settled when the fixture is built, so the plaintext case needs a
// class of its own.
class PlaintextScheduler : public Scheduler {
 protected:
  PlaintextScheduler() : Scheduler(false) {}
};

TEST_F(PlaintextScheduler, ChecksButNeitherDownloadsNorStarts) {
  write_state(true);
  publish("26.345.0");
  start();
  finish_run();
  // The warning is expected twice because finish_run() covers two runs; the second check finds the
  // release again and refuses it again.
  EXPECT_TRUE(CapturedLog::get().wait_for(
      "WARN Vantorelle 26.345.0 is available, but the server connection is not encrypted; the update is "
      "not downloaded",
      2));
  EXPECT_EQ(srv_.releases.count(kFile), 0u);
  EXPECT_TRUE(platform_->installs().empty());
  EXPECT_TRUE(files_left().empty());
}

// Calls the platform directly, without a daemon, to show that the installer start checks the
// version itself and does not rely on its caller.
TEST(InstallerStart, OnlyAVersionInNormalFormReachesTheArguments) {
  TempDirs dirs;
  auto file = dirs.root / "Vantorelle-1.2.msi";
  { std::ofstream(file) << recording_installer(dirs.root / "args"); }
  service::LinuxPlatform platform;
  // The last three equal 1.2 as numbers, yet they are refused and not brought into normal form
  // here.
  for (std::string_view bad : {"1.2/../../x", "+1.2", "01.2", " 1.2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(platform.install_update(file, bad));
  }
  ASSERT_TRUE(platform.install_update(file, "1.2"));
  ASSERT_TRUE(eventually([&] { return fs::exists(dirs.root / "args"); }));
  // Argument 0 is the /i switch, and the installer's path follows it.
  EXPECT_EQ(read_lines(dirs.root / "args").at(1), file.string());
}

}  // namespace
}  // namespace orvel::update_test
