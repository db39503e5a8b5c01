// The worker as the session meets it: its two channels, a real unprivileged user signed in at a
// console socket of the suite's own, and real files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "files/test_user.hpp"
#include "orvel-core/files/fd.hpp"
#include "orvel-core/files/names.hpp"
#include "orvel-core/files/partial_record.hpp"
#include "orvel-core/files/worker.hpp"
#include "orvel-service/user_context.hpp"

namespace orvel::core::files {
namespace {

using namespace std::chrono_literals;
using common::SessionMessage;
namespace fs = std::filesystem;

// The tests compare the whole error text, so the wording and the number in brackets are both part
// of what the worker must answer. 13 is EACCES on Linux.
constexpr const char* kDenied = "Permission denied (os error 13)";

// Repeatable noise for file contents: a linear congruential generator whose 32-bit state wraps on
// overflow. The same seed and size give the same bytes, so a test can build the expected content
// again. The top byte is taken because the low bits of such a generator repeat after short
// periods.
std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

common::Bytes bytes_of(std::string_view s) { return common::Bytes(s.begin(), s.end()); }

// Counts the entries of /proc/self/fd. The descriptor opened for the reading is itself among them,
// so the number is only good for comparing with another count made here. The worker runs in this
// process, so its descriptors are included.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Every name below a folder, to show that a refused request wrote nothing anywhere.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(root)) names.insert(e.path().string());
  return names;
}

// Each test prepares files under scratch_, calls start(), then talks to the worker through send()
// and expect(). The test body itself runs as root, so it can set up and inspect what the signed-in
// user cannot reach.
class FileWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, which is why end_session() has to cope with a worker that
    // was never started.
    if (!test::is_root()) GTEST_SKIP() << "needs root: the suite makes a user and acts as it";
    // The home folder has to exist before the user is made, when there is no uid to give it yet.
    // It therefore starts as root's and changes owner once the account is there.
    home_ = scratch_.folder("home", 0, 0);
    user_.emplace(home_);
    ASSERT_TRUE(user_->ok()) << "useradd failed";
    ::chown(home_.c_str(), user_->uid(), user_->gid());
    console_.emplace(scratch_.root() / "x11");
    console_->sign_in(user_->uid());
    mine_ = scratch_.folder("mine", user_->uid(), user_->gid());
  }
  void TearDown() override { end_session(); }

  // Not part of SetUp, so that a test can first lay out files, change the limits or alter who is
  // signed in. The context reads the suite's own console directory, not the machine's.
  void start(WorkerConfig config = {}) {
    context_ = std::make_shared<service::LinuxUserContext>(console_->dir());
    ends_ = spawn_file_worker(context_, config);
  }
  // The session's end: the worker cleans up, then drops its end of the messages.
  void end_session() {
    // Dropping the request sender tells the worker that the session is over. The loop then
    // discards whatever the worker still sends, so that it cannot stay blocked on a full channel,
    // until the channel reports Closed. The deadline keeps a stuck worker from hanging the suite.
    if (!ends_.messages) return;
    ends_.requests.reset();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto m = ends_.messages.blocking_receive_within(100ms);
      if (!m && m.error() == async::RecvError::Closed) break;
    }
    ends_.messages.close();
  }

  // Blocks while the request queue is full. ASSERT_TRUE returns from this helper only, so the
  // calling test goes on after a failed send and fails again at its next expectation.
  void send(SessionMessage m) { ASSERT_TRUE(ends_.requests.blocking_send(std::move(m))); }
  // Gives nullopt both when the time runs out and when the worker has closed its end; callers
  // cannot tell the two apart.
  std::optional<SessionMessage> next(std::chrono::milliseconds limit = 10s) {
    auto m = ends_.messages.blocking_receive_within(limit);
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  // Takes exactly one message off the channel, whatever its variant. On a wrong or missing message
  // it records a failure and returns an empty T, so the caller's own comparison still runs on a
  // valid object instead of dereferencing nothing.
  template <class T>
  T expect() {
    auto m = next();
    if (!m) {
      ADD_FAILURE() << "no message from the worker";
      return T{};
    }
    if (!m->is<T>()) {
      ADD_FAILURE() << "unexpected message variant " << m->value.index();
      return T{};
    }
    return std::move(*m->get_if<T>());
  }
  // Nothing more is sent: a listing sent after the requests is the next answer.
  void expect_nothing_before_next_answer() {
    // This doubles as a barrier. The worker answers in the order of the requests, so once listing
    // 999 is back, the uploads, data and cancels sent before it have been handled and the test may
    // look at the disk.
    send(SessionMessage::FsList{999, ""});
    EXPECT_EQ(expect<SessionMessage::FsListing>().request, 999u);
  }

  // Runs one upload from start to end and returns its single FileDone. Empty content sends no
  // FileData at all. If the worker refuses at FileStart, the data and end still follow, and the
  // worker is expected to ignore them without a second answer.
  SessionMessage::FileDone upload(std::uint32_t transfer, const std::string& path, const std::string& content) {
    send(SessionMessage::FileStart{transfer, path, content.size()});
    for (std::size_t at = 0; at < content.size(); at += kChunkSize)
      send(SessionMessage::FileData{transfer, bytes_of(std::string_view(content).substr(at, kChunkSize))});
    send(SessionMessage::FileEnd{transfer});
    return expect<SessionMessage::FileDone>();
  }

  // Either `error` is set and the rest is empty, or the transfer was accepted and the other fields
  // describe it. `chunks` keeps the length of each FileData in order of arrival, so tests can
  // check how the content was cut.
  struct Download {
    std::optional<std::string> error;
    std::uint64_t announced = 0;
    std::string content;
    std::vector<std::size_t> chunks;
  };
  // A FileGet is answered by a FileDone with the refusal, or by FileStart, any number of FileData
  // and a FileEnd. Transfer numbers are not compared here, so no other download may be running at
  // the same time.
  Download download(std::uint32_t transfer, const std::string& path) {
    send(SessionMessage::FileGet{transfer, path});
    Download d;
    auto first = next();
    if (!first) {
      ADD_FAILURE() << "no answer to FileGet";
      return d;
    }
    if (auto* done = first->get_if<SessionMessage::FileDone>()) {
      d.error = done->error;
      return d;
    }
    auto* started = first->get_if<SessionMessage::FileStart>();
    if (!started) {
      ADD_FAILURE() << "FileGet answered with variant " << first->value.index();
      return d;
    }
    EXPECT_EQ(started->path, path);
    d.announced = started->size;
    for (;;) {
      auto m = next();
      if (!m) {
        ADD_FAILURE() << "the download stopped";
        return d;
      }
      if (m->is<SessionMessage::FileEnd>()) return d;
      auto* data = m->get_if<SessionMessage::FileData>();
      if (!data) {
        ADD_FAILURE() << "unexpected variant " << m->value.index() << " in a download";
        return d;
      }
      d.chunks.push_back(data->data.size());
      d.content.append(data->data.begin(), data->data.end());
    }
  }

  // Looks through the whole scratch tree, not just the user's folder, so a partial file put in the
  // wrong place is found too. Links to folders are not followed.
  bool no_partial_files() const {
    for (auto& e : fs::recursive_directory_iterator(scratch_.root()))
      if (e.path().string().ends_with(kPartialSuffix)) return false;
    return true;
  }

  // Members are destroyed in reverse order, so the scratch folder, declared first, goes last: the
  // user's home and the console socket lie inside it.
  test::Scratch scratch_;
  fs::path home_, mine_;
  std::optional<test::TestUser> user_;
  std::optional<test::ConsoleSocket> console_;
  std::shared_ptr<service::LinuxUserContext> context_;
  WorkerEnds ends_;
};

// Only two profile folders are made, so the answer also shows that missing ones are left out. An
// empty path asks for these starting points, and their names are full paths because there is no
// parent folder to join them to.
TEST_F(FileWorkerTest, RootsAreTheProfileFoldersThenTheFileSystemRoot) {
  for (const char* name : {"Desktop", "Documents"}) scratch_.folder(fs::path("home") / name, user_->uid(), user_->gid());
  start();
  send(SessionMessage::FsList{1, ""});
  auto listing = expect<SessionMessage::FsListing>();
  EXPECT_EQ(listing.request, 1u);
  EXPECT_EQ(listing.path, "");
  EXPECT_FALSE(listing.error);
  const std::vector<common::FsEntry> want = {
      {(home_ / "Desktop").string(), true, 0, 0}, {(home_ / "Documents").string(), true, 0, 0}, {"/", true, 0, 0}};
  EXPECT_EQ(listing.entries, want);
}

TEST_F(FileWorkerTest, ListingsSortAndCarrySizesAndTimesWithoutOpeningAnything) {
  test::write_bytes(mine_ / "b.txt", "12345");
  test::write_bytes(mine_ / "C.txt", "");
  test::write_bytes(mine_ / "old.txt", "x");
  fs::create_directory(mine_ / "Zfolder");
  // Links are listed as what they are, with what they lead to as size and time: a link to a
  // folder is not a folder, so that nobody walks through it.
  fs::create_directory_symlink(mine_ / "Zfolder", mine_ / "alink");
  fs::create_symlink(mine_ / "b.txt", mine_ / "flink");
  fs::create_symlink(mine_ / "missing", mine_ / "dangling");  // no metadata: left out
  ASSERT_EQ(::mkfifo((mine_ / "pipe").c_str(), 0666), 0);  // listing must not open it
  // utimes takes the access time first and the modification time second, each as seconds and
  // microseconds. -86400 is one day before the epoch, a value the listing has to turn into 0.
  const timeval modern[2] = {{1700000000, 0}, {1700000000, 0}};
  const timeval ancient[2] = {{-86400, 0}, {-86400, 0}};
  ::utimes((mine_ / "b.txt").c_str(), modern);
  ::utimes((mine_ / "old.txt").c_str(), ancient);
  start();
  send(SessionMessage::FsList{2, mine_.string()});
  auto listing = expect<SessionMessage::FsListing>();
  ASSERT_FALSE(listing.error) << *listing.error;
  EXPECT_EQ(listing.path, mine_.string());
  std::vector<std::string> names;
  for (auto& e : listing.entries) names.push_back(e.name);
  // Folders come first, then the rest without regard to case: "C.txt" stands between "b.txt" and
  // "flink", where plain byte order would put it ahead of "alink". "alink" is sorted among the
  // files although it leads to a folder, and "dangling" is absent.
  EXPECT_EQ(names, (std::vector<std::string>{"Zfolder", "alink", "b.txt", "C.txt", "flink", "old.txt", "pipe"}));
  ASSERT_EQ(listing.entries.size(), 7u);
  // The folder's time was not set by the test, so it is read back from the system. The same value
  // is expected for "alink", since a link carries the time of what it leads to.
  struct stat folder {};
  ASSERT_EQ(::stat((mine_ / "Zfolder").c_str(), &folder), 0);
  EXPECT_EQ(listing.entries[0], (common::FsEntry{"Zfolder", true, 0, folder.st_mtim.tv_sec}));
  EXPECT_EQ(listing.entries[1], (common::FsEntry{"alink", false, 0, folder.st_mtim.tv_sec}));
  EXPECT_EQ(listing.entries[2], (common::FsEntry{"b.txt", false, 5, 1700000000}));
  EXPECT_EQ(listing.entries[4], (common::FsEntry{"flink", false, 5, 1700000000}));
  EXPECT_EQ(listing.entries[5].modified, 0);  // before 1970
  EXPECT_FALSE(listing.entries[6].is_dir);
}

// Twelve files against a limit of five. Only the number of entries is checked, not which five were
// kept.
TEST_F(FileWorkerTest, ListingsStopAtTheirLimit) {
  for (int i = 0; i < 12; ++i) test::write_bytes(mine_ / fmt::format("f{}", i), "");
  WorkerConfig config;
  config.max_listing = 5;
  start(config);
  send(SessionMessage::FsList{3, mine_.string()});
  EXPECT_EQ(expect<SessionMessage::FsListing>().entries.size(), 5u);
}

// Root's files and folders stay root's: every refusal is the system's own, as the user.
TEST_F(FileWorkerTest, WhatTheUserMayNotReachIsRefused) {
  auto locked = scratch_.folder("locked", 0, 0);  // 0755: the user may look, not write
  test::write_bytes(locked / "secret", "root only");
  ::chmod((locked / "secret").c_str(), 0600);
  auto closed = scratch_.folder("closed", 0, 0);
  ::chmod(closed.c_str(), 0700);
  // Taken after the test's own files are in place and before the worker starts, so any difference
  // at the end is the worker's doing.
  const auto before = tree_of(scratch_.root());
  start();

  // The user can walk into "locked" but the file has mode 0600, so here the refusal comes from the
  // file. With "closed", mode 0700, it comes from the folder.
  EXPECT_EQ(download(1, (locked / "secret").string()).error, kDenied);
  send(SessionMessage::FsList{2, closed.string()});
  auto listing = expect<SessionMessage::FsListing>();
  EXPECT_EQ(listing.error, kDenied);
  EXPECT_TRUE(listing.entries.empty());
  send(SessionMessage::FsMkdir{3, (locked / "new").string()});
  EXPECT_EQ(expect<SessionMessage::FsDone>().error, kDenied);
  // The refusal has to arrive at FileStart, before any data is sent, because the partial file
  // cannot be created in root's folder.
  send(SessionMessage::FileStart{4, (locked / "up.txt").string(), 3});
  EXPECT_EQ(expect<SessionMessage::FileDone>(), (SessionMessage::FileDone{4, kDenied, std::nullopt}));
  send(SessionMessage::FileData{4, bytes_of("abc")});  // no upload by that number: ignored
  send(SessionMessage::FileEnd{4});
  expect_nothing_before_next_answer();
  EXPECT_EQ(tree_of(scratch_.root()), before);
}

// The worker's thread is one of the service's own, and the system shows a thread its own
// process's entries whoever it acts as: they are refused like any other root process's, and no
// descriptor the service holds leads the user past a folder closed to them.
TEST_F(FileWorkerTest, TheServicesOwnProcessIsOutOfReach) {
  auto closed = scratch_.folder("closed", 0, 0);
  ::chmod(closed.c_str(), 0700);
  test::write_bytes(closed / "readable", "root's");
  ::chmod((closed / "readable").c_str(), 0644);
  auto open_dir = scratch_.folder(fs::path("closed") / "open", 0, 0);
  ::chmod(open_dir.c_str(), 0777);
  // Both are opened as root inside a folder the user cannot enter, yet their own modes would let
  // the user in. The kernel's links under /proc/self/fd lead straight to the open file without
  // passing the closed parent, so following one would get round that folder.
  const Fd held_file(::open((closed / "readable").c_str(), O_RDONLY | O_CLOEXEC));
  const Fd held_dir(::open(open_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held_file && held_dir);
  // A link in the user's own folder to /proc/self: the refusal must depend on where a path leads,
  // not on how it is spelled.
  fs::create_directory_symlink("/proc/self", mine_ / "me");
  const auto pid = ::getpid();
  const auto tid = ::gettid();
  // 40 is ELOOP on Linux, the error expected where a path would have to follow one of the kernel's
  // descriptor links.
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const std::string file_link = fmt::format("/proc/self/fd/{}", held_file.get());
  const std::string dir_link = fmt::format("/proc/self/fd/{}", held_dir.get());
  const auto before = tree_of(scratch_.root());
  start();

  struct Case {
    std::string path;
    std::string error;
  };
  // The same process reached by different spellings: self, thread-self, the process and thread
  // numbers, the task folder and the user's link. The last entry gives another error because it
  // gets as far as a descriptor link and is stopped there.
  const std::vector<Case> listings = {
      {"/proc/self/fd", kDenied},
      {"/proc/thread-self/fd", kDenied},
      {fmt::format("/proc/{}/fd", pid), kDenied},
      {fmt::format("/proc/{}/fd", tid), kDenied},
      {fmt::format("/proc/{}/task/{}/fd", pid, tid), kDenied},
      {(mine_ / "me" / "fd").string(), kDenied},
      {"/proc/self", kDenied},
      {dir_link, loop},
  };
  std::uint32_t request = 1;
  for (const auto& c : listings) {
    send(SessionMessage::FsList{request++, c.path});
    auto listing = expect<SessionMessage::FsListing>();
    EXPECT_EQ(listing.error, c.error) << c.path;
    EXPECT_TRUE(listing.entries.empty()) << c.path;
  }
  const std::vector<Case> downloads = {
      {"/proc/self/environ", kDenied}, {(mine_ / "me" / "status").string(), kDenied}, {file_link, loop}};
  for (const auto& c : downloads) EXPECT_EQ(download(request++, c.path).error, c.error) << c.path;
  send(SessionMessage::FsMkdir{request++, dir_link + "/made"});
  EXPECT_EQ(expect<SessionMessage::FsDone>().error, loop);
  send(SessionMessage::FileStart{request, dir_link + "/up.txt", 1});  // its folder made first: in fd/
  EXPECT_EQ(expect<SessionMessage::FileDone>().error, kDenied);
  EXPECT_EQ(tree_of(scratch_.root()), before);

  // The rest of the proc file system is as the system shows it to the user.
  send(SessionMessage::FsList{++request, "/proc"});
  auto proc = expect<SessionMessage::FsListing>();
  EXPECT_FALSE(proc.error);
  EXPECT_FALSE(proc.entries.empty());
}

TEST_F(FileWorkerTest, UploadsAndDownloadsRoundTrip) {
  start();
  // The sizes sit on both sides of the chunk boundary, plus the empty file and one of many chunks.
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 5 * 1024 * 1024 + 123};
  std::uint32_t transfer = 10;
  for (auto size : sizes) {
    SCOPED_TRACE(size);
    const auto content = pattern(size, static_cast<unsigned>(size));
    const auto path = (mine_ / fmt::format("file-{}.bin", size)).string();
    auto done = upload(++transfer, path, content);
    EXPECT_EQ(done, (SessionMessage::FileDone{transfer, std::nullopt, path}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user_->uid());  // made by the user, not by the service
    EXPECT_EQ(test::read_bytes(path), content);

    auto got = download(++transfer, path);
    ASSERT_FALSE(got.error);
    EXPECT_EQ(got.announced, size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary content.
    EXPECT_TRUE(got.content == content);
    // Rounds up to whole chunks. With 65536-byte chunks, size 0 gives 0 chunks, 65536 gives 1,
    // 65537 gives 2, and 5 MiB + 123 gives 81.
    EXPECT_EQ(got.chunks.size(), (size + kChunkSize - 1) / kChunkSize);
    // Every chunk but the last must be full. Writing the test as i + 1 < size() avoids subtracting
    // from an unsigned zero when the empty file produced no chunks.
    for (std::size_t i = 0; i + 1 < got.chunks.size(); ++i) EXPECT_EQ(got.chunks[i], kChunkSize);
  }
  EXPECT_TRUE(no_partial_files());
}

TEST_F(FileWorkerTest, UploadsIntoNewFoldersAsTheUser) {
  start();
  // Neither "a" nor "b" exists yet, so the upload has to create both on its way, and they must
  // belong to the user just like the file.
  const auto path = (mine_ / "a" / "b" / "c.txt").string();
  EXPECT_EQ(upload(1, path, "deep").saved_as, path);
  struct stat st {};
  ASSERT_EQ(::stat((mine_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_->uid());
  send(SessionMessage::FsMkdir{2, (mine_ / "a" / "b").string()});  // already there: fine
  EXPECT_EQ(expect<SessionMessage::FsDone>(), (SessionMessage::FsDone{2, std::nullopt}));
  // "c.txt" is a regular file, so nothing can be made below it. 20 is ENOTDIR.
  send(SessionMessage::FsMkdir{3, (mine_ / "a" / "b" / "c.txt" / "d").string()});
  EXPECT_EQ(expect<SessionMessage::FsDone>().error, "Not a directory (os error 20)");
}

TEST_F(FileWorkerTest, DownloadsShareRoundsChunkByChunk) {
  test::write_bytes(mine_ / "one", pattern(150000, 1));
  test::write_bytes(mine_ / "two", pattern(70000, 2));
  start();
  // Five answers when four fit: the worker waits until both requests are queued behind them.
  for (std::uint32_t i = 0; i < 5; ++i) send(SessionMessage::FsList{i, ""});
  send(SessionMessage::FileGet{1, (mine_ / "one").string()});
  send(SessionMessage::FileGet{2, (mine_ / "two").string()});
  for (int i = 0; i < 5; ++i) expect<SessionMessage::FsListing>();
  std::vector<std::pair<std::size_t, std::size_t>> seen;  // variant, transfer
  for (int i = 0; i < 9; ++i) {
    auto m = next();
    ASSERT_TRUE(m);
    // The first number of a pair is the chunk length for data, the announced size for a start and
    // 0 for an end; the second is the transfer.
    if (auto* d = m->get_if<SessionMessage::FileData>()) seen.emplace_back(d->data.size(), d->transfer);
    else if (auto* e = m->get_if<SessionMessage::FileEnd>()) seen.emplace_back(0, e->transfer);
    else if (auto* s = m->get_if<SessionMessage::FileStart>()) seen.emplace_back(s->size, s->transfer);
  }
  // 150000 bytes are 65536 + 65536 + 18928, and 70000 are 65536 + 4464. The two downloads take
  // turns chunk by chunk, and an end directly follows its last chunk: transfer 2 sends 4464 and
  // its end before transfer 1 sends its remaining 18928.
  const std::vector<std::pair<std::size_t, std::size_t>> want = {
      {150000, 1}, {70000, 2}, {65536, 1}, {65536, 2}, {65536, 1}, {4464, 2}, {0, 2}, {18928, 1}, {0, 1}};
  EXPECT_EQ(seen, want);
}

TEST_F(FileWorkerTest, NameClashesTakeTheNextFreeNumber) {
  test::write_bytes(mine_ / "a.txt", "first");
  test::write_bytes(mine_ / "a (1).txt", "second");
  start();
  const auto a2 = (mine_ / "a (2).txt").string();
  send(SessionMessage::FileStart{1, (mine_ / "a.txt").string(), 3});
  send(SessionMessage::FileData{1, bytes_of("new")});
  // Waits until the start has been handled; otherwise the look for the partial file could come
  // before the worker made it.
  expect_nothing_before_next_answer();
  // The final name is chosen at the start, not at the end, and the partial file is named after it:
  // "a.txt" and "a (1).txt" are taken, so it is already "a (2).txt.orvelpart".
  EXPECT_TRUE(fs::exists(a2 + ".orvelpart"));
  send(SessionMessage::FileEnd{1});
  EXPECT_EQ(expect<SessionMessage::FileDone>().saved_as, a2);
  EXPECT_EQ(test::read_bytes(a2), "new");
  EXPECT_EQ(test::read_bytes(mine_ / "a.txt"), "first");
  EXPECT_TRUE(no_partial_files());

  // A partial file left by an upload that never finished is emptied and used again.
  test::write_bytes(mine_ / "r.txt.orvelpart", "stale and longer");
  ::chown((mine_ / "r.txt.orvelpart").c_str(), user_->uid(), user_->gid());
  EXPECT_EQ(upload(2, (mine_ / "r.txt").string(), "r").saved_as, (mine_ / "r.txt").string());
  EXPECT_EQ(test::read_bytes(mine_ / "r.txt"), "r");
  EXPECT_TRUE(no_partial_files());
  // One that is no file of the user's own is not written through: its name counts as taken.
  fs::create_symlink(mine_ / "a.txt", mine_ / "l.txt.orvelpart");
  EXPECT_EQ(upload(3, (mine_ / "l.txt").string(), "l").saved_as, (mine_ / "l (1).txt").string());
  // Had the upload opened the planted link for writing, this file would now hold "l".
  EXPECT_EQ(test::read_bytes(mine_ / "a.txt"), "first");
}

// A file that appears under the chosen name while the upload runs is kept; the upload takes the
// next free name instead. Only an upload that found every numbered name taken replaces.
TEST_F(FileWorkerTest, FinishingNeverReplacesAFileThatAppearedMeanwhile) {
  start();
  const auto path = mine_ / "late.txt";
  send(SessionMessage::FileStart{1, path.string(), 3});
  send(SessionMessage::FileData{1, bytes_of("new")});
  // The upload must have chosen "late.txt" before that file appears. Without this wait the worker
  // might see the file at the start and take the numbered name there, and the finishing step would
  // not be tested.
  expect_nothing_before_next_answer();
  test::write_bytes(path, "the user's own");
  send(SessionMessage::FileEnd{1});
  EXPECT_EQ(expect<SessionMessage::FileDone>(), (SessionMessage::FileDone{1, std::nullopt, (mine_ / "late (1).txt").string()}));
  EXPECT_EQ(test::read_bytes(path), "the user's own");
  EXPECT_EQ(test::read_bytes(mine_ / "late (1).txt"), "new");

  test::write_bytes(mine_ / "full.txt", "old");
  // Fills the numbers 1 to 9999, which with "full.txt" itself leaves no candidate free. The upload
  // then falls back to the name it was asked for and replaces the old content.
  for (unsigned n = 1; n <= 9999; ++n) test::write_bytes(mine_ / numbered_name("full.txt", n), "");
  EXPECT_EQ(upload(2, (mine_ / "full.txt").string(), "replaced").saved_as, (mine_ / "full.txt").string());
  EXPECT_EQ(test::read_bytes(mine_ / "full.txt"), "replaced");
  EXPECT_TRUE(no_partial_files());
}

TEST_F(FileWorkerTest, TwoUploadsOfOneNameAtOnceKeepTheirOwnContent) {
  start();
  const auto path = (mine_ / "same.bin").string();
  const auto first = pattern(100000, 7), second = pattern(90000, 8);
  // Both start before either ends, so "same.bin" does not exist when the second one picks its
  // name. The first upload's claim alone must push it to "same (1).bin".
  send(SessionMessage::FileStart{1, path, first.size()});
  send(SessionMessage::FileStart{2, path, second.size()});
  // Pieces of 30000 bytes, so uploads need not arrive in kChunkSize chunks. The first gets offsets
  // 0, 30000, 60000 and 90000, the last piece being 10000 bytes; the second is complete after
  // three pieces, as 90000 < 90000 is false.
  for (std::size_t at = 0; at < 100000; at += 30000) {
    send(SessionMessage::FileData{1, bytes_of(std::string_view(first).substr(at, 30000))});
    if (at < second.size()) send(SessionMessage::FileData{2, bytes_of(std::string_view(second).substr(at, 30000))});
  }
  // Ended in the opposite order: the upload that finishes first must still keep the numbered name
  // it was given at its start. The answers follow the order of the ends.
  send(SessionMessage::FileEnd{2});
  send(SessionMessage::FileEnd{1});
  auto done2 = expect<SessionMessage::FileDone>();
  auto done1 = expect<SessionMessage::FileDone>();
  EXPECT_EQ(done1, (SessionMessage::FileDone{1, std::nullopt, path}));
  EXPECT_EQ(done2, (SessionMessage::FileDone{2, std::nullopt, (mine_ / "same (1).bin").string()}));
  EXPECT_EQ(test::read_bytes(path), first);
  EXPECT_EQ(test::read_bytes(mine_ / "same (1).bin"), second);
}

// What the worker sends, taken on a thread of its own so that a flood of requests never waits for
// the test to read; the descriptors open in the process are counted after every message.
class Collector {
 public:
  explicit Collector(async::Receiver<SessionMessage>& messages)
      : thread_([this, &messages] {
          while (!stop_) {
            auto m = messages.blocking_receive_within(50ms);
            const auto fds = open_descriptors();
            std::lock_guard lock(mutex_);
            max_fds_ = std::max(max_fds_, fds);
            if (m) got_.push_back(std::move(*m));
            else if (m.error() == async::RecvError::Closed) return;
          }
        }) {}
  // The thread notices the flag within about 50 ms, after its current receive. Joining it hands
  // the receiver back, so tests put the collector in a block of its own before they read messages
  // directly again.
  ~Collector() {
    stop_ = true;
    thread_.join();
  }
  // Waits until `done` holds for what arrived so far; a copy of it.
  std::vector<SessionMessage> until(const std::function<bool(const std::vector<SessionMessage>&)>& done) {
    // When the limit passes, what has arrived is returned even though `done` does not hold, so
    // callers have to check the condition again. `done` runs with the mutex held and must not call
    // back into the collector.
    const auto limit = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (done(got_) || std::chrono::steady_clock::now() > limit) return got_;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::size_t max_fds() {
    std::lock_guard lock(mutex_);
    return max_fds_;
  }

 private:
  std::mutex mutex_;
  std::vector<SessionMessage> got_;
  std::size_t max_fds_ = 0;
  std::atomic<bool> stop_{false};
  // Declared last on purpose: members are initialised in this order, and the thread uses the
  // mutex, the list and the flag as soon as it starts.
  std::thread thread_;
};

// A small ext4 file system of its own whose blocks are half kept for root; its top folder
// belongs to `uid`. Unmounted when dropped (lazily, should a file still be open on it).
class ReservedBlocks {
 public:
  // Every failure on the way returns early with mounted_ still false, so ok() tells the test to
  // skip and the destructor has nothing to unmount.
  ReservedBlocks(const fs::path& dir, uid_t uid, gid_t gid) : image_(dir / "fs.img"), mount_(dir / "fs") {
    fs::create_directories(mount_);
    // truncate does not create files, so a failure here means the image is missing and an empty
    // one is written. The next call extends it to 8 MiB without filling it.
    if (::truncate(image_.c_str(), 0) != 0) test::write_bytes(image_, "");
    if (::truncate(image_.c_str(), 8 << 20) != 0) return;
    if (test::run_quietly({"mkfs.ext4", "-q", "-F", "-m", "50", "-O", "^has_journal", "-E",
                           fmt::format("root_owner={}:{}", uid, gid), image_.string()}) != 0)
      return;
    mounted_ = test::run_quietly({"mount", "-o", "loop", image_.string(), mount_.string()}) == 0;
  }
  ~ReservedBlocks() {
    if (mounted_ && test::run_quietly({"umount", mount_.string()}) != 0)
      (void)test::run_quietly({"umount", "-l", mount_.string()});
  }
  bool ok() const { return mounted_; }
  const fs::path& root() const { return mount_; }

 private:
  fs::path image_, mount_;
  bool mounted_ = false;
};

// Upload data is written as the user: the blocks the file system keeps for root stay root's.
TEST_F(FileWorkerTest, UploadsCannotUseTheBlocksKeptForRoot) {
  ReservedBlocks disk(scratch_.root(), user_->uid(), user_->gid());
  if (!disk.ok()) GTEST_SKIP() << "no loop mount here";
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(disk.root().c_str(), &vfs), 0);
  // f_bavail counts the free blocks an ordinary user may take, f_bfree all free blocks including
  // those kept for root.
  const std::uint64_t for_user = vfs.f_bavail * vfs.f_frsize, for_root = vfs.f_bfree * vfs.f_frsize;
  // Halfway between the two limits. With 3 MiB for the user and 7 MiB free in total this gives 5
  // MiB: too much for the user, but root could write it, so a worker writing as root would succeed
  // and fail the test.
  const std::uint64_t size = (for_user + for_root) / 2;  // fits only into root's share
  // Asks for a margin of more than 256 KiB, so that the file does not overrun the user's share by
  // a few blocks only.
  ASSERT_GT(size, for_user + (256 << 10));
  start();
  const auto path = disk.root() / "big.bin";
  EXPECT_EQ(upload(1, path.string(), pattern(size, 3)),
            (SessionMessage::FileDone{1, "No space left on device (os error 28)", std::nullopt}));
  // The write fails partway while the helper keeps sending. The remaining data and the end must
  // not produce a second answer.
  expect_nothing_before_next_answer();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path.string() + ".orvelpart"));
  // Room for this file shows that the failed upload gave its blocks back.
  EXPECT_EQ(upload(2, (disk.root() / "small.bin").string(), "fits").saved_as, (disk.root() / "small.bin").string());
  // The worker has to let go of the file system before `disk` unmounts it. `disk` is dropped at
  // the end of this body, earlier than TearDown would end the session.
  end_session();
}

// A controller that asks for thousands of files at once gets the bound's refusal for the excess;
// the descriptors stay bounded, the files it was given still arrive whole, and once they are
// done the worker serves as before.
TEST_F(FileWorkerTest, AFloodOfTransfersIsBoundedAndTheWorkerGoesOn) {
  const auto content = pattern(1 << 20, 9);
  test::write_bytes(mine_ / "big.bin", content);
  start();
  const std::string too_many(kTooManyTransfers);
  // One answered request shows that the worker is up, so what it opens for itself by then is part
  // of the baseline and not blamed on the transfers.
  send(SessionMessage::FsList{0, ""});
  expect<SessionMessage::FsListing>();
  const auto baseline = open_descriptors();
  // Downloads use the numbers 1 to 2000 and uploads 5000 to 5999, so a late message of one group
  // cannot be taken for the other's.
  constexpr std::uint32_t kGets = 2000, kStarts = 1000, kFirstStart = 5000;
  {
    Collector collector(ends_.messages);
    for (std::uint32_t id = 1; id <= kGets; ++id) send(SessionMessage::FileGet{id, (mine_ / "big.bin").string()});
    // Every download ends once: with its FileEnd or with a refusal.
    auto ended = [](const std::vector<SessionMessage>& got) {
      return std::count_if(got.begin(), got.end(),
                           [](const auto& m) { return m.template is<SessionMessage::FileEnd>() ||
                                                      m.template is<SessionMessage::FileDone>(); });
    };
    auto got = collector.until([&](const auto& g) { return ended(g) == kGets; });
    ASSERT_EQ(ended(got), kGets);
    std::map<std::uint32_t, std::string> received;
    std::size_t refused = 0;
    for (auto& m : got) {
      if (auto* done = m.get_if<SessionMessage::FileDone>()) {
        EXPECT_EQ(done->error, too_many);
        ++refused;
      } else if (auto* start = m.get_if<SessionMessage::FileStart>()) {
        // Indexing alone creates the entry, so an accepted download is counted even if no data
        // ever follows.
        received[start->transfer];
      } else if (auto* data = m.get_if<SessionMessage::FileData>()) {
        received[data->transfer].append(data->data.begin(), data->data.end());
      }
    }
    EXPECT_GT(refused, 0u);
    // Together with the count above: each request was either accepted or refused, and none was
    // lost.
    EXPECT_EQ(received.size() + refused, kGets);
    for (auto& [id, bytes] : received) EXPECT_TRUE(bytes == content) << "download " << id;
    // One descriptor for each open download, plus 4 to spare for the counting itself and
    // short-lived ones.
    EXPECT_LE(collector.max_fds(), baseline + kMaxOpenTransfers + 4);
  }
  {
    Collector collector(ends_.messages);
    for (std::uint32_t id = kFirstStart; id < kFirstStart + kStarts; ++id)
      send(SessionMessage::FileStart{id, (mine_ / fmt::format("up-{}.txt", id)).string(), 3});
    // The listing comes after the answers to the starts, so once it is the last message received,
    // the refusals are complete.
    send(SessionMessage::FsList{1, ""});
    auto got = collector.until([](const auto& g) { return !g.empty() && g.back().template is<SessionMessage::FsListing>(); });
    ASSERT_TRUE(!got.empty() && got.back().is<SessionMessage::FsListing>());
    std::set<std::uint32_t> refused;
    for (auto& m : got)
      if (auto* done = m.get_if<SessionMessage::FileDone>()) {
        EXPECT_EQ(done->error, too_many);
        refused.insert(done->transfer);
      }
    // No upload is finished while the starts come in, so no place becomes free: exactly the first
    // kMaxOpenTransfers are accepted and the rest refused. The downloads' refusals can only be
    // bounded from below, because places free up as they complete.
    EXPECT_EQ(refused.size(), kStarts - kMaxOpenTransfers);
    // Uploads are allowed two descriptors each, where downloads were allowed one.
    EXPECT_LE(collector.max_fds(), baseline + 2 * kMaxOpenTransfers + 4);
    for (std::uint32_t id = kFirstStart; id < kFirstStart + kStarts; ++id) {
      if (refused.contains(id)) continue;
      send(SessionMessage::FileData{id, bytes_of("abc")});
      send(SessionMessage::FileEnd{id});
    }
    send(SessionMessage::FsList{2, ""});
    // The copy still holds the earlier messages of this collector, so the listing is recognised by
    // its request number and the old refusals are filtered out below by their error.
    got = collector.until([](const auto& g) {
      return std::any_of(g.begin(), g.end(), [](const auto& m) {
        auto* l = m.template get_if<SessionMessage::FsListing>();
        return l && l->request == 2;
      });
    });
    std::size_t saved = 0;
    for (auto& m : got)
      if (auto* done = m.get_if<SessionMessage::FileDone>(); done && !done->error) {
        EXPECT_EQ(test::read_bytes(*done->saved_as), "abc");
        ++saved;
      }
    EXPECT_EQ(saved, kMaxOpenTransfers);
  }
  EXPECT_TRUE(no_partial_files());
  // Every finished transfer must have closed what it opened.
  EXPECT_LE(open_descriptors(), baseline);
  EXPECT_TRUE(download(9000, (mine_ / "big.bin").string()).content == content);
  EXPECT_EQ(upload(9001, (mine_ / "after.txt").string(), "fine").saved_as, (mine_ / "after.txt").string());
}

TEST_F(FileWorkerTest, RestartingATransferNumberReplacesTheOldUpload) {
  start();
  const auto path = (mine_ / "again.txt").string();
  // Left unfinished at 3 of 10 bytes, so that the next start with number 5 meets an open upload.
  send(SessionMessage::FileStart{5, path, 10});
  send(SessionMessage::FileData{5, bytes_of("old")});
  // The old upload goes without a FileDone of its own, since the first one received must already
  // be the new one's. Saving under the plain name shows that the old partial file no longer holds
  // it.
  EXPECT_EQ(upload(5, path, "fresh"), (SessionMessage::FileDone{5, std::nullopt, path}));
  EXPECT_EQ(test::read_bytes(path), "fresh");
  EXPECT_TRUE(no_partial_files());
}

TEST_F(FileWorkerTest, CancelAndSessionEndLeaveNoPartialFile) {
  start();
  send(SessionMessage::FileStart{1, (mine_ / "c.txt").string(), 100});
  send(SessionMessage::FileData{1, bytes_of("some")});
  send(SessionMessage::FileCancel{1});
  expect_nothing_before_next_answer();
  EXPECT_TRUE(no_partial_files());
  EXPECT_FALSE(fs::exists(mine_ / "c.txt"));

  send(SessionMessage::FileStart{2, (mine_ / "d.txt").string(), 100});
  send(SessionMessage::FileData{2, bytes_of("some")});
  expect_nothing_before_next_answer();
  // Proves that there is a partial file to remove, without which the check after the session's end
  // would show nothing.
  EXPECT_FALSE(no_partial_files());
  end_session();
  EXPECT_TRUE(no_partial_files());
  EXPECT_FALSE(fs::exists(mine_ / "d.txt"));
}

// The partial file is removed through the folder it was made in, as the user: a folder moved
// away and replaced by a link to root's files meanwhile changes nothing.
TEST_F(FileWorkerTest, PartialFilesAreRemovedWhereTheyWereMade) {
  auto locked = scratch_.folder("locked", 0, 0);
  // Bears the very name the upload's partial file will have, so a removal by path would hit it
  // once "sub" leads here.
  test::write_bytes(locked / "f.txt.orvelpart", "root's");
  fs::create_directory(mine_ / "sub");
  ::chown((mine_ / "sub").c_str(), user_->uid(), user_->gid());
  start();
  send(SessionMessage::FileStart{1, (mine_ / "sub" / "f.txt").string(), 10});
  // The partial file must exist in the real "sub" before that folder is moved.
  expect_nothing_before_next_answer();
  fs::rename(mine_ / "sub", mine_ / "moved");
  fs::create_directory_symlink(locked, mine_ / "sub");
  send(SessionMessage::FileCancel{1});
  expect_nothing_before_next_answer();
  EXPECT_FALSE(fs::exists(mine_ / "moved" / "f.txt.orvelpart"));
  EXPECT_EQ(test::read_bytes(locked / "f.txt.orvelpart"), "root's");
}

// A service killed during uploads leaves their partial files and its record of them: its next
// start removes each as its owner, and nothing that has taken a partial file's place.
TEST_F(FileWorkerTest, PartialFilesOfAKilledServiceGoAtItsNextStart) {
  const auto records = scratch_.root() / "data" / "partials";
  fs::create_directories(records.parent_path());
  const auto ro = scratch_.folder("ro", user_->uid(), user_->gid());
  const auto locked = scratch_.folder("locked", 0, 0);
  test::write_bytes(locked / "secret", "root's");
  const std::vector<std::string> paths{(mine_ / "big.bin").string(), (mine_ / "replaced.bin").string(),
                                       (mine_ / "linked.bin").string(), (ro / "closed.bin").string()};
  // The worker runs in a child because SIGKILL takes the whole process. No worker has been started
  // in the parent so far, which matters as fork copies only the calling thread.
  const pid_t child = ::fork();
  if (child == 0) {
    WorkerConfig config;
    config.partial_records = records;
    context_ = std::make_shared<service::LinuxUserContext>(console_->dir());
    auto ends = spawn_file_worker(context_, config);
    // Each upload announces 1 MiB and sends 64 KiB, so none can finish before the kill. Results
    // are dropped here because the parent does the judging, from the child's status and the files
    // left behind.
    for (std::uint32_t n = 0; n < paths.size(); ++n) {
      (void)ends.requests.blocking_send(SessionMessage::FileStart{n + 1, paths[n], 1 << 20});
      (void)ends.requests.blocking_send(SessionMessage::FileData{n + 1, bytes_of(pattern(65536, n))});
    }
    // Answered only after every request before it: all partial files are there and written.
    (void)ends.requests.blocking_send(SessionMessage::FsList{999, ""});
    (void)ends.messages.blocking_receive_within(20s);
    ::raise(SIGKILL);
    ::_exit(1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that ended in any other way would have had a chance to clean up, and the rest of the
  // test would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  for (const auto& path : paths) ASSERT_TRUE(fs::exists(path + std::string(kPartialSuffix))) << path;
  // Meanwhile one partial file was replaced by another file of the user's, one by a link to a file
  // of root's, and one folder was closed to its owner.
  const auto replaced = paths[1] + std::string(kPartialSuffix);
  const auto linked = paths[2] + std::string(kPartialSuffix);
  fs::remove(replaced);
  test::write_bytes(replaced, "new");
  fs::remove(linked);
  fs::create_symlink(locked / "secret", linked);
  ::chmod(ro.c_str(), 0555);

  std::vector<uid_t> acted_as;
  // Called for a record's owner before anything is removed, and returns the impersonation to act
  // under, or null if the account is gone. Noting the uids shows that nothing was attempted as
  // root.
  auto removed = clear_recorded_partials(records, [&](uid_t uid, gid_t) {
    acted_as.push_back(uid);
    auto account = service::find_account(uid);
    return account ? service::impersonate_thread(*account) : nullptr;
  });
  // Of four records only "big.bin" leads to a removal: one partial file was replaced, one is now a
  // link, and the last lies in a folder its owner made read-only.
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(acted_as, std::vector<uid_t>(paths.size(), user_->uid()));
  EXPECT_FALSE(fs::exists(paths[0] + std::string(kPartialSuffix)));
  EXPECT_EQ(test::read_bytes(replaced), "new");
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(test::read_bytes(locked / "secret"), "root's");
  EXPECT_TRUE(fs::exists(paths[3] + std::string(kPartialSuffix)));  // its owner may not remove it
  // Records go even where the partial file stayed, so a later start does not try them again.
  EXPECT_TRUE(fs::is_empty(records));
  ::chmod(ro.c_str(), 0755);
  // A record of a worker that ended as it should is gone with it.
  WorkerConfig config;
  config.partial_records = records;
  start(config);
  EXPECT_EQ(upload(1, paths[0], "whole").error, std::nullopt);
  send(SessionMessage::FileStart{2, (mine_ / "cut.bin").string(), 100});
  expect_nothing_before_next_answer();
  // Shows that an open upload has a record, so the empty folder after the session's end is the
  // result of the cleanup.
  EXPECT_FALSE(fs::is_empty(records));
  end_session();
  EXPECT_TRUE(fs::is_empty(records));
}

TEST_F(FileWorkerTest, BadRequestsAreAnsweredAndWriteNothing) {
  fs::create_directory(mine_ / "folder");
  // Given to the user so that a refusal cannot be a matter of permissions. Opening a pipe for
  // reading normally waits for a writer, so a prompt answer also shows that the worker does not
  // block on it.
  ASSERT_EQ(::mkfifo((mine_ / "fifo").c_str(), 0666), 0);
  ::chown((mine_ / "fifo").c_str(), user_->uid(), user_->gid());
  const auto before = tree_of(scratch_.root());
  start();
  const std::string invalid(kPathNotValid);
  using namespace std::string_literals;
  // Empty, relative, with a NUL inside, and ending in a slash. The s suffix keeps the NUL and what
  // follows it; as a plain C string the path would stop there.
  for (const auto& path : {""s, "relative/x.txt"s, (mine_ / "nul").string() + "\0.txt"s, (mine_ / "").string()}) {
    SCOPED_TRACE(path);
    const bool folder = !path.empty() && path.back() == '/';  // a folder can be listed, not uploaded
    // An empty path is a valid listing request, the one for the roots, so it is left out here.
    if (!path.empty()) {
      send(SessionMessage::FsList{1, path});
      EXPECT_EQ(expect<SessionMessage::FsListing>().error, folder ? std::nullopt : std::optional(invalid));
    }
    // A path with a trailing slash is left out here because it names an existing folder; only as
    // an upload target is it invalid.
    if (!folder) {
      send(SessionMessage::FsMkdir{2, path});
      EXPECT_EQ(expect<SessionMessage::FsDone>().error, invalid);
      EXPECT_EQ(download(3, path).error, invalid);
    }
    send(SessionMessage::FileStart{4, path, 1});
    EXPECT_EQ(expect<SessionMessage::FileDone>(), (SessionMessage::FileDone{4, invalid, std::nullopt}));
  }
  EXPECT_EQ(download(5, (mine_ / "folder").string()).error, std::string(kIsFolder));
  EXPECT_EQ(download(6, (mine_ / "fifo").string()).error, std::string(kNotRegularFile));
  send(SessionMessage::FsList{7, (mine_ / "fifo").string()});
  EXPECT_EQ(expect<SessionMessage::FsListing>().error, "Not a directory (os error 20)");
  EXPECT_EQ(tree_of(scratch_.root()), before);

  // Unknown numbers are ignored; too much data or too little ends the upload.
  send(SessionMessage::FileData{77, bytes_of("stray")});
  send(SessionMessage::FileEnd{78});
  send(SessionMessage::FileCancel{79});
  expect_nothing_before_next_answer();
  send(SessionMessage::FileStart{8, (mine_ / "big.txt").string(), 4});
  // Five bytes against four announced: the refusal comes with the data, without waiting for the
  // end.
  send(SessionMessage::FileData{8, bytes_of("12345")});
  EXPECT_EQ(expect<SessionMessage::FileDone>(), (SessionMessage::FileDone{8, std::string(kMoreThanAnnounced), std::nullopt}));
  send(SessionMessage::FileEnd{8});  // already abandoned
  send(SessionMessage::FileStart{9, (mine_ / "short.txt").string(), 4});
  send(SessionMessage::FileData{9, bytes_of("12")});
  // Only two of the four announced bytes have arrived, which can be judged no earlier than at the
  // end.
  send(SessionMessage::FileEnd{9});
  EXPECT_EQ(expect<SessionMessage::FileDone>(), (SessionMessage::FileDone{9, std::string(kIncomplete), std::nullopt}));
  expect_nothing_before_next_answer();
  EXPECT_EQ(tree_of(scratch_.root()), before);
}

// The session acts for the user of its admission; once that user has left the console, nothing
// runs for the next one, and a pending upload is dropped rather than finished.
TEST_F(FileWorkerTest, AnotherConsoleUserEndsFileAccess) {
  test::write_bytes(mine_ / "f.txt", "data");
  start();
  send(SessionMessage::FileStart{1, (mine_ / "up.txt").string(), 2});
  send(SessionMessage::FileData{1, bytes_of("ok")});
  // The upload must be open under the first user before the console changes hands.
  expect_nothing_before_next_answer();
  // Any uid other than the suite's user would do; 65534 is by convention "nobody".
  console_->sign_in(65534);
  const std::string changed(service::kConsoleUserChanged);

  // The upload has all its bytes, so only the change of user can be the reason for refusing it.
  send(SessionMessage::FileEnd{1});
  EXPECT_EQ(expect<SessionMessage::FileDone>(), (SessionMessage::FileDone{1, changed, std::nullopt}));
  EXPECT_TRUE(no_partial_files());
  EXPECT_FALSE(fs::exists(mine_ / "up.txt"));
  send(SessionMessage::FsList{2, mine_.string()});
  EXPECT_EQ(expect<SessionMessage::FsListing>().error, changed);
  EXPECT_EQ(download(3, (mine_ / "f.txt").string()).error, changed);
  send(SessionMessage::FsList{4, ""});
  // The roots are still answered without an error, but the profile folders are gone from them.
  EXPECT_EQ(expect<SessionMessage::FsListing>().entries, (std::vector<common::FsEntry>{{"/", true, 0, 0}}));
}

TEST_F(FileWorkerTest, NobodyAtTheConsoleMeansNothingIsTouched) {
  // SetUp has signed the user in, so this has to come before start() for the session to begin with
  // nobody there.
  console_->sign_out();
  const auto before = tree_of(scratch_.root());
  start();
  const std::string nobody(service::kNobodySignedIn);
  send(SessionMessage::FsList{1, ""});
  EXPECT_EQ(expect<SessionMessage::FsListing>().entries, (std::vector<common::FsEntry>{{"/", true, 0, 0}}));
  send(SessionMessage::FsList{2, mine_.string()});
  EXPECT_EQ(expect<SessionMessage::FsListing>().error, nobody);
  send(SessionMessage::FsMkdir{3, (mine_ / "x").string()});
  EXPECT_EQ(expect<SessionMessage::FsDone>().error, nobody);
  // Even an empty upload is refused at its start; no FileEnd is sent.
  send(SessionMessage::FileStart{4, (mine_ / "y").string(), 0});
  EXPECT_EQ(expect<SessionMessage::FileDone>().error, nobody);
  EXPECT_EQ(tree_of(scratch_.root()), before);
}

}  // namespace
}  // namespace orvel::core::files
