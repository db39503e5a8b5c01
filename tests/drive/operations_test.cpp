// The controller's shared folders on a real tree in /tmp: share paths, names, listings, reads,
// uploads named only when committed, moves and copies, and links that lead in and out of a share.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ranges>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvel-core/drive/operations.hpp"

namespace orvel::core::drive {
namespace {

namespace fs = std::filesystem;
using common::DriveErrorKind;
using common::DriveOp;
using common::DriveResult;

// One line per result, so that tables can name the answer they expect.
std::string show(const DriveResult& r) {
  // The alternatives have different members, so the branches are chosen at compile time. What is
  // left for the last branch is an error, shown as the number of its kind and its message; tests
  // that do not care about the message compare just the start, such as "error 0 ".
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DriveResult::Done>) return "done";
        else if constexpr (std::is_same_v<T, DriveResult::Entry>)
          return fmt::format("entry {} {} {}", v.entry.name, v.entry.is_dir ? "dir" : "file", v.entry.size);
        else if constexpr (std::is_same_v<T, DriveResult::Entries>) {
          // A folder is marked with a trailing slash, so a folder sub and a file t give "entries
          // sub/ t".
          std::string out = "entries";
          for (const auto& e : v.entries) out += fmt::format(" {}{}", e.name, e.is_dir ? "/" : "");
          return out;
        } else if constexpr (std::is_same_v<T, DriveResult::Data>)
          return "data " + std::string(v.data.begin(), v.data.end());
        else if constexpr (std::is_same_v<T, DriveResult::Handle>) return fmt::format("handle {}", v.handle);
        else return fmt::format("error {} {}", static_cast<int>(v.kind), v.message);
      },
      r.value);
}

// Has to build the same text as the error branch of show, since the tests compare the two as
// strings.
std::string error_text(DriveErrorKind kind, std::string_view text) {
  return fmt::format("error {} {}", static_cast<int>(kind), text);
}

// Opening truncates an existing file in place, so it stays the same file to anyone who has it
// open. The temporary stream is closed at the end of the statement, which puts the content in
// place for the next operation.
void put(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}
// A file that cannot be opened reads as an empty string, so a match with non-empty text also shows
// that the file is there.
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every name below a folder with its content, links not followed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto rel = fs::relative(e.path(), dir).string();
    // Links are checked first because is_directory looks at what a link leads to.
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "/";
    else out[rel] = get(e.path());
  }
  return out;
}

common::Bytes bytes(std::string_view s) { return common::Bytes(s.begin(), s.end()); }

// Each test gets a fresh tree: share with an empty folder sub, and next to it outside with
// secret.txt and deep/x. The second stands for what must not be reached or changed through share,
// unless a test shares it on purpose.
class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array.
    char tmpl[] = "/tmp/orvel-drive-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    share = base / "share";
    outside = base / "outside";
    fs::create_directories(share / "sub");
    fs::create_directories(outside / "deep");
    put(outside / "secret.txt", "secret");
    put(outside / "deep" / "x", "deep");
  }
  // remove_all deletes links without following them.
  void TearDown() override { fs::remove_all(base); }

  // Builds a new worker state instead of sharing again on the old one, so the limits take effect
  // and no upload or handle number carries over.
  void share_it(bool writable = true, DriveLimits limits = {}) {
    state = std::make_unique<DriveWorkerState>(limits);
    state->share({{"Share", share.string()}}, writable);
  }
  std::string run(DriveOp op) { return show(state->run(op)); }
  // Returns 0 after recording a failure. Handles count from 1, so 0 cannot be a real one.
  std::uint32_t begin(const std::string& path) {
    auto r = state->run(DriveOp::BeginWrite{path});
    auto* h = std::get_if<DriveResult::Handle>(&r.value);
    EXPECT_NE(h, nullptr) << path << ": " << show(r);
    return h ? h->handle : 0;
  }
  // Returns the answer of the first step that is not "done", or else that of the commit.
  std::string upload(const std::string& path, std::string_view content) {
    const auto h = begin(path);
    if (auto w = run(DriveOp::Write{h, bytes(content)}); w != "done") return w;
    return run(DriveOp::EndWrite{h, true});
  }

  fs::path base, share, outside;
  // Present from the start with nothing shared, so a test can use it in that condition or call
  // share with folders of its own.
  std::unique_ptr<DriveWorkerState> state = std::make_unique<DriveWorkerState>();
};

TEST(DrivePaths, Resolution) {
  // Names match with ASCII letters compared regardless of case and other bytes compared exactly.
  // So /fotós finds the second folder, whose ó is the same, while /fotós2 misses the third, which
  // is spelled with Ó.
  const std::vector<SharedFolder> folders{{"Photos", "/p"}, {"FOTóS", "/f"}, {"FOTÓS2", "/g"}};
  // The expected text has the folder's index, the last name and, inside a share, the pieces below
  // it. For /photos/2024//a.jpg/ that is index 0, a.jpg and 2024/a.jpg: empty pieces vanish. A
  // share keeps the spelling of the request, so //photos answers photos and not Photos.
  struct Case { std::string_view path; std::string expect; };
  // The case with a NUL gives its length, 11, because a plain literal would end at the NUL and
  // leave the valid name a. The ending .orvelpart is reserved in every piece, not just the last,
  // and only in lower case.
  const Case cases[] = {
      {"", "root"}, {"/", "root"}, {"//", "root"},
      {"/Photos/", "folder 0 Photos"}, {"Photos", "folder 0 Photos"}, {"//photos", "folder 0 photos"},
      {"/photos/2024//a.jpg/", "inside 0 a.jpg 2024/a.jpg"},
      {"/fotós/x", "inside 1 x x"},
      {"/fotÓs", "error 0 There is no such shared folder."},  // only ASCII letters ignore case
      {"/fotós2", "error 0 There is no such shared folder."},
      {"/Nope/x", "error 0 There is no such shared folder."},
      {"/Photos/..", "error 0 The name is not valid."},
      {"/Photos/./a", "error 0 The name is not valid."},
      {"/Photos/a:b", "error 0 The name is not valid."},
      {"/Photos/a\\b", "error 0 The name is not valid."},
      {"/Photos/x.orvelpart", "error 0 The name is not valid."},
      {std::string_view("/Photos/a\0x", 11), "error 0 The name is not valid."},
      {"/Photos/x.orvelpart/y", "error 0 The name is not valid."},
      {"/Photos/x.ORVELPART", "inside 0 x.ORVELPART x.ORVELPART"},
  };
  for (const auto& c : cases) {
    auto r = resolve_drive_path(folders, c.path);
    std::string got;
    if (!r) got = fmt::format("error {} {}", static_cast<int>(r.error().kind), r.error().message);
    else if (r->kind == DrivePath::Kind::Root) got = "root";
    else if (r->kind == DrivePath::Kind::Folder) got = fmt::format("folder {} {}", r->folder, r->name);
    else got = fmt::format("inside {} {} {}", r->folder, r->name, fmt::join(r->pieces, "/"));
    EXPECT_EQ(got, c.expect) << c.path;
  }
}

TEST(DrivePaths, ErrorKindsFromErrno) {
  struct Case { int code; DriveErrorKind kind; };
  // Codes without a kind of their own, here EIO and ENOTDIR, become Failed. The message keeps the
  // system's text and number whatever the kind is.
  const Case cases[] = {{ENOENT, DriveErrorKind::NotFound}, {EACCES, DriveErrorKind::Forbidden},
                        {EPERM, DriveErrorKind::Forbidden},  {EEXIST, DriveErrorKind::Exists},
                        {ENOTEMPTY, DriveErrorKind::Conflict}, {EIO, DriveErrorKind::Failed},
                        {ENOTDIR, DriveErrorKind::Failed}};
  for (const auto& c : cases) {
    const auto e = drive_error(c.code);
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.message, fmt::format("{} (os error {})", std::strerror(c.code), c.code));
  }
}

TEST_F(DriveTest, NothingSharedBeforeShareAndAfterStop) {
  const auto nothing = error_text(DriveErrorKind::Forbidden, kNothingShared);
  // With nothing shared even the root is refused, rather than listed as empty.
  EXPECT_EQ(run(DriveOp::List{"/"}), nothing);
  share_it();
  EXPECT_EQ(run(DriveOp::List{"/"}), "entries Share/");
  state->stop();
  EXPECT_EQ(run(DriveOp::Stat{"/"}), nothing);
}

TEST_F(DriveTest, RootListsSharesInOrderAndStatsAsAnUnnamedFolder) {
  // Sorting would put alpha first; the shares are expected in the order given here.
  state->share({{"Zeta", share.string()}, {"alpha", outside.string()}}, false);
  auto r = state->run(DriveOp::List{"/"});
  const auto& entries = std::get<DriveResult::Entries>(r.value).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (common::FsEntry{"Zeta", true, 0, 0}));
  EXPECT_EQ(entries[1], (common::FsEntry{"alpha", true, 0, 0}));
  // Repeated slashes are still the root, which has an empty name.
  EXPECT_EQ(state->run(DriveOp::Stat{"//"}), DriveResult(DriveResult::Entry{common::FsEntry{"", true, 0, 0}}));
  // The entry carries the name as the request spelled it, zeta, not the shared name Zeta.
  EXPECT_EQ(run(DriveOp::Stat{"/zeta/"}), "entry zeta dir 0");
}

TEST_F(DriveTest, ListingOrderHiddenNamesAndLinks) {
  // The last three names are ones that paths refuse, so a listing must not offer them.
  for (auto name : {"c", "B", "a", "x.orvelpart", "a:b", "a\\b"}) put(share / name, "12345");
  fs::create_directory(share / "Z");
  fs::create_symlink("sub", share / "to-sub");                      // a folder inside: a folder
  fs::create_symlink("c", share / "to-c");                          // a file inside: a file
  fs::create_symlink(outside / "secret.txt", share / "out-file");  // leads out: not listed
  fs::create_symlink("../outside", share / "out-dir");
  fs::create_symlink("missing", share / "dangling");
  share_it();
  // Folders come first, and each group is ordered without regard to case: Z follows to-sub, and B
  // stands between a and c. A link is placed by the kind of what it leads to.
  EXPECT_EQ(run(DriveOp::List{"/Share"}), "entries sub/ to-sub/ Z/ a B c to-c");
  auto r = state->run(DriveOp::List{"/Share"});
  const auto& entries = std::get<DriveResult::Entries>(r.value).entries;
  // Index 3 is the file a, the first after the three folders, with the five bytes written above.
  EXPECT_EQ(entries[3].size, 5u);
  EXPECT_GT(entries[3].modified, 1'600'000'000);
  EXPECT_EQ(entries[0].size, 0u);

  // Through a linked folder, and the errors of a listing.
  put(share / "sub" / "f", "");
  EXPECT_EQ(run(DriveOp::List{"/Share/to-sub"}), "entries f");
  // A listing picks its kinds differently from drive_error, which turns ENOTDIR into Failed; here
  // the same code is Forbidden.
  EXPECT_EQ(run(DriveOp::List{"/Share/c"}), error_text(DriveErrorKind::Forbidden, std::strerror(ENOTDIR) + std::string(" (os error 20)")));
  EXPECT_EQ(run(DriveOp::List{"/Share/none"}).substr(0, 8), "error 0 ");
  EXPECT_EQ(run(DriveOp::List{"/Share/out-dir"}).substr(0, 6), "error ");
}

TEST_F(DriveTest, ListingStopsAtTheEntryLimit) {
  for (int i = 0; i < 15; ++i) put(share / "sub" / fmt::format("f{}", i), "");
  share_it(true, DriveLimits{.max_entries = 10});
  auto r = state->run(DriveOp::List{"/Share/sub"});
  // The list is cut at the limit, 10 of 15 files, and still comes back as a normal result, not as
  // an error.
  EXPECT_EQ(std::get<DriveResult::Entries>(r.value).entries.size(), 10u);
}

TEST_F(DriveTest, ChangesRefusedOnReadOnlySharesAndOnTheSharesThemselves) {
  share_it(false);
  const auto ro = error_text(DriveErrorKind::Forbidden, kReadOnly);
  // The read-only check comes before the path is looked up: neither the missing file here nor the
  // unknown share below answers as not found.
  EXPECT_EQ(run(DriveOp::Delete{"/Share/missing"}), ro);
  EXPECT_EQ(run(DriveOp::Mkdir{"/Nope/x"}), ro);
  EXPECT_EQ(run(DriveOp::BeginWrite{"/Share/a"}), ro);
  EXPECT_EQ(run(DriveOp::Move{"/Share/sub", "/Share/x", false}), ro);
  EXPECT_EQ(run(DriveOp::Copy{"/Share/sub", "/Share/x", false}), ro);

  share_it(true);
  const auto itself = error_text(DriveErrorKind::Forbidden, kShareItself);
  // On a writable share the root and the share folders themselves stay fixed, as the place to
  // change and as the source or target of a move. Other case and a trailing slash make no
  // difference.
  const DriveOp ops[] = {DriveOp::BeginWrite{"/Share"}, DriveOp::Delete{"/share/"}, DriveOp::Mkdir{"/"},
                         DriveOp::Move{"/Share", "/Share/x", true}, DriveOp::Move{"/Share/sub", "/Share", true},
                         DriveOp::Copy{"/Share/sub", "/", true}};
  for (const auto& op : ops) EXPECT_EQ(run(op), itself) << op.value.index();
  // The source is at fault here. Copying sub to / above was answered for its destination, although
  // sub is a folder too, so the destination is judged first.
  EXPECT_EQ(run(DriveOp::Copy{"/", "/Share/x", true}), error_text(DriveErrorKind::Forbidden, kFoldersNotCopied));
  EXPECT_EQ(run(DriveOp::Copy{"/Share", "/Share/x", true}), error_text(DriveErrorKind::Forbidden, kFoldersNotCopied));
  EXPECT_EQ(run(DriveOp::Copy{"/Share/sub", "/Share/x", true}), error_text(DriveErrorKind::Forbidden, kFoldersNotCopied));
  EXPECT_TRUE(fs::exists(share / "sub"));
}

TEST_F(DriveTest, Reads) {
  // Longer than the most a single read returns, which is checked at the end of this test.
  std::string big(300'000, 'x');
  put(share / "big", big);
  put(share / "f", "0123456789");
  share_it(false);
  struct Case { std::string path; std::uint64_t offset; std::uint32_t len; std::string expect; };
  // Reading at or past the end gives empty data and no error, and a range that crosses the end is
  // shortened: 100 bytes from offset 8 of ten give "89".
  const Case cases[] = {
      {"/Share/f", 0, 0, "data "},
      {"/Share/f", 2, 3, "data 234"},
      {"/Share/f", 8, 100, "data 89"},
      {"/Share/f", 10, 5, "data "},
      {"/Share/f", 1'000'000, 5, "data "},
      {"/", 0, 5, error_text(DriveErrorKind::Forbidden, kIsFolder)},
      {"/Share", 0, 5, error_text(DriveErrorKind::Forbidden, kIsFolder)},
      {"/Share/sub", 0, 5, error_text(DriveErrorKind::Forbidden, kIsFolder)},
      {"/Share/none", 0, 5, error_text(DriveErrorKind::NotFound, std::strerror(ENOENT) + std::string(" (os error 2)"))},
  };
  for (const auto& c : cases) EXPECT_EQ(run(DriveOp::Read{c.path, c.offset, c.len}), c.expect) << c.path << " " << c.offset;
  auto r = state->run(DriveOp::Read{"/Share/big", 0, 300'000});
  // One read returns at most 256 KiB, whatever was asked for. The caller has to ask again from
  // there for the remaining 37856 bytes.
  EXPECT_EQ(std::get<DriveResult::Data>(r.value).data.size(), 262'144u);
}

TEST_F(DriveTest, AReaderReplacedByRenameIsNotReused) {
  put(share / "doc", "old content");
  share_it(false);
  // This read is what can leave a reader open on the old file; without it the read after the
  // rename would open the file afresh and show nothing about reuse.
  EXPECT_EQ(run(DriveOp::Read{"/Share/doc", 0, 3}), "data old");
  // An editor saves by writing a new file and renaming it over the old one.
  put(share / "doc.new", "NEW!");
  // The rename puts another file under the same name. A descriptor still open on the old one would
  // go on returning "old content".
  fs::rename(share / "doc.new", share / "doc");
  EXPECT_EQ(run(DriveOp::Read{"/Share/doc", 0, 100}), "data NEW!");
  // Written in place, the kept file shows the new bytes too.
  put(share / "doc", "again");
  EXPECT_EQ(run(DriveOp::Read{"/share/doc", 0, 100}), "data again");
}

TEST_F(DriveTest, UploadsReachTheTargetOnlyOnCommit) {
  put(share / "t", "before");
  share_it();
  // Opening an upload over an existing file does not touch it: the old content stays readable
  // until the commit below.
  const auto h = begin("/Share/t");
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(run(DriveOp::Write{h, bytes("after")}), "done");
  EXPECT_EQ(get(share / "t"), "before");
  EXPECT_EQ(run(DriveOp::List{"/Share"}), "entries sub/ t");  // the partial file stays hidden
  EXPECT_EQ(run(DriveOp::EndWrite{h, true}), "done");
  EXPECT_EQ(get(share / "t"), "after");
  // A handle ends with its EndWrite, so a second commit or a late write is refused and cannot
  // touch the target again.
  EXPECT_EQ(run(DriveOp::EndWrite{h, true}), error_text(DriveErrorKind::Failed, kNotBeingWritten));
  EXPECT_EQ(run(DriveOp::Write{h, bytes("x")}), error_text(DriveErrorKind::Failed, kNotBeingWritten));

  const auto a = begin("/Share/t");
  // Numbers go on counting and are not reused, so a stale handle cannot hit a later upload.
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(run(DriveOp::Write{a, bytes("dropped")}), "done");
  // With false the upload is thrown away: the target keeps its content and no partial file stays
  // behind.
  EXPECT_EQ(run(DriveOp::EndWrite{a, false}), "done");
  EXPECT_EQ(get(share / "t"), "after");
  EXPECT_FALSE(fs::exists(share / "t.orvelpart"));

  EXPECT_EQ(run(DriveOp::BeginWrite{"/Share/sub"}), error_text(DriveErrorKind::Forbidden, kIsFolder));
  EXPECT_EQ(run(DriveOp::BeginWrite{"/Share/none/x"}).substr(0, 8), "error 0 ");
}

TEST_F(DriveTest, UnfinishedUploadsLeaveNothingBehind) {
  put(share / "t", "before");
  // The three rounds end the uploads by stop, by sharing again and by destroying the state. Each
  // round starts with share_it because the one before may have left no usable state.
  for (int ending = 0; ending < 3; ++ending) {
    share_it();
    const auto h = begin("/Share/t");
    // Unlike t, this target does not exist yet, so the name itself must not appear after an
    // unfinished upload.
    begin("/Share/new");
    EXPECT_EQ(run(DriveOp::Write{h, bytes("partial")}), "done");
    if (ending == 0) state->stop();
    if (ending == 1) state->share({{"Share", share.string()}}, true);
    if (ending == 2) state.reset();
    EXPECT_EQ(snapshot(share), (std::map<std::string, std::string>{{"sub", "/"}, {"t", "before"}})) << ending;
    if (ending == 1) {
      // This upload is left open as well; the next round replaces the state, and its snapshot
      // would show anything left over.
      EXPECT_EQ(begin("/Share/t"), 1u);  // a new share numbers from 1 again
    }
  }
}

TEST_F(DriveTest, AProcessKilledMidUploadLeavesOnlyWhatItCommitted) {
  // The worker runs in a child that is killed while 32 uploads are open: no exit handler runs,
  // so only what the file system itself drops may go. Run as root and, where the test may
  // change its user, as an ordinary one (older kernels name a file by its descriptor for root
  // only, others then go through /proc).
  const std::string whole(3 << 20, 'w');
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "unprivileged" : "as the test's user");
    // Only root can switch to another user, so otherwise the first round is the only one.
    if (unprivileged && ::geteuid() != 0) continue;
    // Removes the file committed in the previous round, so that this one has to produce its own.
    fs::remove(share / "done");
    if (unprivileged) {
      // The child gives up root, so its new user must own the share to create files there. mkdtemp
      // makes base accessible to its owner alone, hence the chmod that lets others pass through.
      ASSERT_EQ(::chown(share.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    }
    // The child reports over this pipe that its uploads are open, so the kill cannot come too
    // early.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // The user is changed last, because without root's rights the groups could no longer be
      // changed.
      if (unprivileged && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                           ::setresuid(65534, 65534, 65534) != 0))
        ::_exit(1);
      share_it();
      const auto h = begin("/Share/done");
      // Three writes of 1 MiB each, committed before the others are opened; this is the one file
      // that has to survive.
      for (std::size_t at = 0; at < whole.size(); at += 1 << 20)
        if (run(DriveOp::Write{h, bytes(std::string_view(whole).substr(at, 1 << 20))}) != "done") ::_exit(1);
      if (run(DriveOp::EndWrite{h, true}) != "done") ::_exit(1);
      // The committed upload no longer counts, so 32 more fill the limit on open writes exactly.
      for (int i = 0; i < 32; ++i) {
        const auto open = begin(fmt::format("/Share/f{}", i));
        if (open == 0 || run(DriveOp::Write{open, bytes("partial")}) != "done") ::_exit(1);
      }
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      // Keeps the uploads open until the signal comes; returning would run destructors and clean
      // up in the ordinary way.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    // The parent has closed its own writing end, so if the child dies early this returns 0 instead
    // of waiting for good.
    const ssize_t n = ::read(ready[0], &got, 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child has been waited for, its descriptors are closed and the folder has its final
    // content. The check of n comes afterwards, so a failure does not leave a child behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(n, 1) << "the child ended before its uploads were open: " << status;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const auto left = snapshot(share);
    // What remains is sub and done: none of the names f0 to f31, and no partial file.
    EXPECT_EQ(left.size(), 2u) << fmt::format("{}", fmt::join(std::views::keys(left), " "));
    EXPECT_EQ(left.count("sub"), 1u);
    ASSERT_EQ(left.count("done"), 1u);
    EXPECT_TRUE(left.at("done") == whole) << left.at("done").size();
  }
}

TEST_F(DriveTest, AtMostThirtyTwoFilesBeingWritten) {
  share_it();
  std::vector<std::uint32_t> handles;
  for (int i = 0; i < 32; ++i) handles.push_back(begin(fmt::format("/Share/f{}", i)));
  EXPECT_EQ(run(DriveOp::BeginWrite{"/Share/more"}), error_text(DriveErrorKind::Failed, kTooManyWrites));
  // handles[5] is handle 6. Committing it frees one place, and the next upload gets 33: 32 numbers
  // were used, and the refused attempt took none.
  EXPECT_EQ(run(DriveOp::EndWrite{handles[5], true}), "done");
  EXPECT_EQ(run(DriveOp::BeginWrite{"/Share/more"}), "handle 33");
}

TEST_F(DriveTest, OneTargetIsWrittenByOneHandleAtATime) {
  // Two share names of one folder, and a linked folder, all reach the same target.
  fs::create_symlink("sub", share / "alias");
  state->share({{"Share", share.string()}, {"Again", share.string()}}, true);
  const auto first = begin("/Share/sub/t");
  const auto conflict = error_text(DriveErrorKind::Conflict, kAlreadyBeingWritten);
  // The target is recognized by the place it really is, not by the text of its path: three
  // spellings, one file.
  for (auto path : {"/Share/sub/t", "/again/sub/t", "/Share/alias/t"}) EXPECT_EQ(run(DriveOp::BeginWrite{path}), conflict) << path;
  EXPECT_EQ(run(DriveOp::Write{first, bytes("one writer")}), "done");
  EXPECT_EQ(run(DriveOp::EndWrite{first, true}), "done");
  EXPECT_EQ(get(share / "sub" / "t"), "one writer");
  // Once committed the name is free again.
  EXPECT_EQ(upload("/Again/alias/t", "second"), "done");
  EXPECT_EQ(get(share / "sub" / "t"), "second");
}

TEST_F(DriveTest, ALinkPlantedAtThePartialNameIsNotWrittenThrough) {
  fs::create_symlink(outside / "secret.txt", share / "t.orvelpart");
  // A hard link is the file itself and not a link to it, so looking for symbolic links would not
  // notice this one. Writing into what already has the partial name would change deep/x.
  fs::create_hard_link(outside / "deep" / "x", share / "u.orvelpart");
  share_it();
  EXPECT_EQ(upload("/Share/t", "mine"), "done");
  EXPECT_EQ(upload("/Share/u", "mine too"), "done");
  EXPECT_EQ(get(share / "t"), "mine");
  EXPECT_EQ(get(share / "u"), "mine too");
  // The commit has to leave a file of its own under the name, not the planted link moved into
  // place.
  EXPECT_FALSE(fs::is_symlink(share / "t"));
  EXPECT_EQ(get(outside / "secret.txt"), "secret");
  EXPECT_EQ(get(outside / "deep" / "x"), "deep");
}

TEST_F(DriveTest, FolderChangesAndTheirErrorKinds) {
  fs::create_directory(share / "full");
  put(share / "full" / "f", "x");
  share_it();
  struct Case { DriveOp op; std::string expect; };
  // The rows build on each other: the second Mkdir fails because the first succeeded, and full can
  // be deleted only after its file f is gone.
  const Case cases[] = {
      {DriveOp::Mkdir{"/Share/new"}, "done"},
      {DriveOp::Mkdir{"/Share/new"}, error_text(DriveErrorKind::Exists, std::strerror(EEXIST) + std::string(" (os error 17)"))},
      {DriveOp::Mkdir{"/Share/no/new"}, error_text(DriveErrorKind::NotFound, std::strerror(ENOENT) + std::string(" (os error 2)"))},
      {DriveOp::Delete{"/Share/full"}, error_text(DriveErrorKind::Conflict, std::strerror(ENOTEMPTY) + std::string(" (os error 39)"))},
      {DriveOp::Delete{"/Share/full/f"}, "done"},
      {DriveOp::Delete{"/Share/full"}, "done"},
      {DriveOp::Delete{"/Share/full"}, error_text(DriveErrorKind::NotFound, std::strerror(ENOENT) + std::string(" (os error 2)"))},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.op), c.expect) << c.op.value.index();
  EXPECT_TRUE(fs::is_directory(share / "new"));
  EXPECT_FALSE(fs::exists(share / "full"));
}

TEST_F(DriveTest, MovesAndTheirDestinations) {
  share_it();
  struct Case { bool file_at_to; bool dir_at_to; bool overwrite; std::string expect; std::string to_content; };
  // The last column is what stands at the target afterwards, with "/" for a folder. Overwriting
  // replaces a file but not a folder, even an empty one.
  const Case cases[] = {
      {false, false, false, "done", "moved"},
      {true, false, false, error_text(DriveErrorKind::Exists, kDestinationExists), "old"},
      {true, false, true, "done", "moved"},
      {false, true, false, error_text(DriveErrorKind::Exists, kDestinationExists), "/"},
      {false, true, true, error_text(DriveErrorKind::Exists, kDestinationFolder), "/"},
  };
  for (const auto& c : cases) {
    // Each round starts with an empty target and a new source, because a move that succeeds takes
    // the source away.
    fs::remove_all(share / "to");
    put(share / "from", "moved");
    if (c.file_at_to) put(share / "to", "old");
    if (c.dir_at_to) fs::create_directory(share / "to");
    EXPECT_EQ(run(DriveOp::Move{"/Share/from", "/Share/to", c.overwrite}), c.expect);
    EXPECT_EQ(fs::is_directory(share / "to") ? "/" : get(share / "to"), c.to_content);
  }
  // Folders move, links move as themselves.
  fs::create_directory(share / "dir");
  // The link leads out of the share, but moving it renames only the link and does not touch the
  // file it points to.
  fs::create_symlink(outside / "secret.txt", share / "link");
  EXPECT_EQ(run(DriveOp::Move{"/Share/dir", "/Share/sub/dir", false}), "done");
  EXPECT_EQ(run(DriveOp::Move{"/Share/link", "/Share/sub/link", false}), "done");
  EXPECT_TRUE(fs::is_directory(share / "sub" / "dir"));
  EXPECT_TRUE(fs::is_symlink(share / "sub" / "link"));
  EXPECT_EQ(run(DriveOp::Move{"/Share/none", "/Share/x", false}).substr(0, 8), "error 0 ");
}

TEST_F(DriveTest, CopiesKeepContentModeAndTime) {
  put(share / "src", "content");
  ::chmod((share / "src").c_str(), 0640);
  // The first entry is the access time and the second the modification time; the seconds of the
  // second are checked on the copy.
  const timespec times[2] = {{1'000'000'000, 0}, {1'200'000'000, 500}};
  ::utimensat(AT_FDCWD, (share / "src").c_str(), times, 0);
  // outside is shared here under the name Other, so the copy goes from one share to another.
  state->share({{"Share", share.string()}, {"Other", (base / "outside").string()}}, true);
  EXPECT_EQ(run(DriveOp::Copy{"/Share/src", "/Other/copy", false}), "done");
  struct stat st {};
  ASSERT_EQ(::stat((outside / "copy").c_str(), &st), 0);
  EXPECT_EQ(get(outside / "copy"), "content");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'200'000'000);
  EXPECT_EQ(get(share / "src"), "content");

  EXPECT_EQ(run(DriveOp::Copy{"/Share/src", "/Other/copy", false}), error_text(DriveErrorKind::Exists, kDestinationExists));
  put(share / "src", "newer");
  EXPECT_EQ(run(DriveOp::Copy{"/Share/src", "/Other/copy", true}), "done");
  EXPECT_EQ(get(outside / "copy"), "newer");
  // Overwriting does not extend to folders, just as with moves.
  EXPECT_EQ(run(DriveOp::Copy{"/Share/src", "/Other/deep", true}), error_text(DriveErrorKind::Exists, kDestinationFolder));
  // A read-only share can be the source, and no hidden copy is left anywhere.
  state->share({{"Share", share.string()}}, false);
  EXPECT_EQ(run(DriveOp::Copy{"/Share/src", "/Share/x", true}), error_text(DriveErrorKind::Forbidden, kReadOnly));
  // secret.txt, deep, deep/x and the copy make four; a partial file left behind would be a fifth.
  EXPECT_EQ(snapshot(outside).size(), 4u);
}

TEST_F(DriveTest, ACopyOntoItselfIsRefused) {
  put(share / "f", "precious");
  // Two names for one file: comparing paths would not show that source and target are the same.
  fs::create_hard_link(share / "f", share / "sub" / "hard");
  state->share({{"Share", share.string()}, {"Twice", share.string()}}, true);
  const auto conflict = error_text(DriveErrorKind::Conflict, kCopyOntoItself);
  // Emptying the target before reading the source would destroy the only content there is, so
  // these are refused although overwriting is allowed.
  EXPECT_EQ(run(DriveOp::Copy{"/Share/f", "/Share/f", true}), conflict);
  EXPECT_EQ(run(DriveOp::Copy{"/Share/f", "/Share/sub/hard", true}), conflict);
  EXPECT_EQ(run(DriveOp::Copy{"/Share/f", "/Twice/f", true}), conflict);
  // Without permission to overwrite, the existing target is reported first, before the question
  // whether it is the same file.
  EXPECT_EQ(run(DriveOp::Copy{"/Share/f", "/Share/f", false}), error_text(DriveErrorKind::Exists, kDestinationExists));
  EXPECT_EQ(get(share / "f"), "precious");
  EXPECT_EQ(get(share / "sub" / "hard"), "precious");
}

TEST_F(DriveTest, PipesAreNeitherWaitedForNorCopied) {
  // An ordinary open of a pipe for reading waits for a writer, and this test has none, so a
  // blocking open would hang here.
  ASSERT_EQ(::mkfifo((share / "pipe").c_str(), 0600), 0);
  share_it();
  EXPECT_EQ(run(DriveOp::Copy{"/Share/pipe", "/Share/x", false}), error_text(DriveErrorKind::Forbidden, kNotRegularFile));
  // Opening returns at once; reading a pipe by position fails.
  EXPECT_EQ(run(DriveOp::Read{"/Share/pipe", 0, 10}).substr(0, 8), "error 4 ");
}

// The file system's own refusals, with this thread's file-system identity an ordinary user's
// (as root, permissions would not apply); the kinds follow the errno values.
TEST_F(DriveTest, PermissionDeniedIsForbidden) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching the file-system identity needs root";
  fs::create_directory(share / "locked");
  put(share / "locked" / "f", "x");
  put(share / "mine", "x");
  // Others may enter and read base and share but not write there, which is what refuses the Mkdir,
  // the upload and the Delete below; locked and mine are closed to them altogether.
  fs::permissions(base, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(share, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(share / "locked", fs::perms::owner_all);
  fs::permissions(share / "mine", fs::perms::owner_all);
  share_it();
  // Switches the ids used for file access and puts them back at the end of the scope, before
  // TearDown has to remove the tree with root's rights. Both calls return the previous id, which
  // is kept for that purpose. On Linux they affect only the calling thread, and leaving user 0
  // also drops the capabilities that override file permissions.
  struct Identity {
    Identity()
        : uid(static_cast<int>(::syscall(SYS_setfsuid, 65534))), gid(static_cast<int>(::syscall(SYS_setfsgid, 65534))) {}
    ~Identity() {
      ::syscall(SYS_setfsgid, gid);
      ::syscall(SYS_setfsuid, uid);
    }
    int uid, gid;
  } as_nobody;
  const auto denied = std::string(std::strerror(EACCES)) + " (os error 13)";
  struct Case { DriveOp op; std::string expect; };
  const Case cases[] = {
      {DriveOp::List{"/Share/locked"}, error_text(DriveErrorKind::Forbidden, denied)},  // there, not listable
      {DriveOp::Read{"/Share/locked/f", 0, 1}, error_text(DriveErrorKind::Forbidden, denied)},
      {DriveOp::Read{"/Share/mine", 0, 1}, error_text(DriveErrorKind::Forbidden, denied)},
      {DriveOp::Mkdir{"/Share/new"}, error_text(DriveErrorKind::Forbidden, denied)},
      {DriveOp::BeginWrite{"/Share/new"}, error_text(DriveErrorKind::Forbidden, denied)},
      {DriveOp::Delete{"/Share/mine"}, error_text(DriveErrorKind::Forbidden, denied)},
  };
  // The pointer difference is the row number, which names the failing case.
  for (const auto& c : cases) EXPECT_EQ(run(c.op), c.expect) << &c - cases;
}

// Links that lead out of the share answer as closed places for every operation; the tree
// outside is never changed. Links that stay inside work.
TEST_F(DriveTest, LinksOutOfTheShareForEveryOperation) {
  fs::create_symlink(outside / "secret.txt", share / "abs");
  fs::create_symlink("../outside/secret.txt", share / "rel");
  fs::create_symlink(outside, share / "outdir");
  // Two levels up from sub is base, so this link leaves the share from one folder further down.
  fs::create_symlink("../../outside", share / "sub" / "updir");
  put(share / "mine", "mine");
  share_it();
  // Taken before the first operation and compared after the last, so a change made outside by any
  // of them would show.
  const auto before = snapshot(outside);
  const std::string denied = error_text(DriveErrorKind::Forbidden, std::strerror(EACCES) + std::string(" (os error 13)"));
  struct Case { DriveOp op; std::string expect; };
  // The order matters: the last three rows replace or remove links that earlier rows still need.
  // Listing outdir answers as not found, although it carries the same system message as the
  // refusals of the other operations.
  const Case cases[] = {
      {DriveOp::Stat{"/Share/abs"}, denied},
      {DriveOp::Stat{"/Share/rel"}, denied},
      {DriveOp::Stat{"/Share/outdir"}, denied},
      {DriveOp::Stat{"/Share/sub/updir/secret.txt"}, denied},
      {DriveOp::List{"/Share/outdir"}, error_text(DriveErrorKind::NotFound, std::strerror(EACCES) + std::string(" (os error 13)"))},
      {DriveOp::Read{"/Share/abs", 0, 10}, denied},
      {DriveOp::Read{"/Share/outdir/secret.txt", 0, 10}, denied},
      {DriveOp::BeginWrite{"/Share/outdir/new"}, denied},
      {DriveOp::BeginWrite{"/Share/sub/updir/secret.txt"}, denied},
      {DriveOp::Mkdir{"/Share/outdir/new"}, denied},
      {DriveOp::Delete{"/Share/outdir/secret.txt"}, denied},
      {DriveOp::Move{"/Share/outdir/secret.txt", "/Share/got", false}, denied},
      {DriveOp::Move{"/Share/mine", "/Share/outdir/mine", false}, denied},
      {DriveOp::Copy{"/Share/rel", "/Share/got", false}, denied},
      {DriveOp::Copy{"/Share/mine", "/Share/outdir/mine", false}, denied},
      // Names that are links are replaced or removed as themselves.
      {DriveOp::Copy{"/Share/mine", "/Share/abs", true}, "done"},
      {DriveOp::Delete{"/Share/rel"}, "done"},
      {DriveOp::Move{"/Share/mine", "/Share/outdir", true}, "done"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.op), c.expect) << c.op.value.index() << " " << &c - cases;
  // The link at this name is replaced by the uploaded file; following it would have met a folder
  // outside.
  EXPECT_EQ(upload("/Share/sub/updir", "replaced"), "done");
  EXPECT_EQ(snapshot(outside), before);
  EXPECT_EQ(get(share / "abs"), "mine");
  EXPECT_EQ(get(share / "outdir"), "mine");
  EXPECT_EQ(get(share / "sub" / "updir"), "replaced");
  // symlink_status looks at the name itself, so this also notices a link that leads nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(share / "rel")));
}

TEST_F(DriveTest, LinksInsideTheShareWork) {
  put(share / "sub" / "f", "inside");
  fs::create_symlink("sub", share / "dir");
  // Climbs from sub to the share and back down into sub, so it never leaves the share even though
  // its target begins with two dots.
  fs::create_symlink("../sub/f", share / "sub" / "..link");  // a name that starts with dots is fine
  fs::create_symlink("sub/f", share / "file");
  share_it();
  // The entry has the link's own name but the kind and size of what it leads to; the file below
  // has 6 bytes, the length of "inside".
  EXPECT_EQ(run(DriveOp::Stat{"/Share/dir"}), "entry dir dir 0");
  EXPECT_EQ(run(DriveOp::Stat{"/Share/file"}), "entry file file 6");
  EXPECT_EQ(run(DriveOp::Read{"/Share/dir/f", 0, 100}), "data inside");
  EXPECT_EQ(run(DriveOp::Read{"/Share/sub/..link", 0, 100}), "data inside");
  EXPECT_EQ(run(DriveOp::Copy{"/Share/file", "/Share/dir/copy", false}), "done");
  EXPECT_EQ(upload("/Share/dir/up", "up"), "done");
  EXPECT_EQ(run(DriveOp::Mkdir{"/Share/dir/d"}), "done");
  // The results are looked up under sub, the real folder, to show that creating through dir ended
  // up there.
  EXPECT_EQ(get(share / "sub" / "copy"), "inside");
  EXPECT_EQ(get(share / "sub" / "up"), "up");
  EXPECT_TRUE(fs::is_directory(share / "sub" / "d"));
}

}  // namespace
}  // namespace orvel::core::drive
