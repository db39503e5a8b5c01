// The transfers task of a viewer session against a remote side scripted by the test over the
// viewer pipe: the messages it sends, what it makes of hostile answers, cancels, progress and
// two sessions that download one name.
#include <sys/stat.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "common/json.hpp"
#include "harness.hpp"

namespace orvel::test {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using M = common::SessionMessage;
using V2S = core::ipc::ViewerToService;

// Drives real viewer sessions through the library's C interface while the test plays the service
// at the other end of the pipe. Remote sends JSON commands under a transfer number the test picks;
// the library answers with session messages that carry its own wire numbers, which next() takes
// off the pipe strictly in order, and reply() scripts the far side. Progress and results come back
// as JSON events in the Recorder, where outcome() finds the final one. Tests declare Scratch
// before Remote, so the session is closed before its folder is removed.
std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on each run. The top
    // byte is used because the low bits of such a generator repeat after a short period.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}
common::Bytes bytes_of(std::string_view s) { return common::Bytes(s.begin(), s.end()); }
void write_file(const fs::path& p, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are flushed before a
  // transfer opens the file.
  std::ofstream(p, std::ios::binary) << bytes;
}
// Tells a file that cannot be opened (nullopt) from an empty one (an empty string).
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Every name below `root` with its content ("/" for a folder).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> t;
  // The iterator does not descend into symlinked folders by default, and the map sorts the names,
  // so the order on disk does not affect a comparison.
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    t[rel] = e.is_directory() ? "/" : read_file(e.path()).value_or("?");
  }
  return t;
}
// JSON text of a string, for commands.
std::string quoted(const std::string& s) {
  json::Writer w(json::Style::Compact);
  w.value(json::Value::string(s));
  return *w.finish();
}

// A fresh folder per test. mkdtemp writes the unique name into the array it is given, and the
// destructor uses the error_code overload because it must not throw.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/orvel-transfers-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

struct TransferEvent {
  std::string state, name;
  std::optional<std::string> error;
  std::uint64_t done = 0, total = 0, files_done = 0, files_total = 0;
};

// Gives nullopt for text that does not parse, for other events and for other transfers. Past that
// check every field is read without a test for its presence, so a transfer event has to carry them
// all; `error` may be JSON null and then stays unset.
std::optional<TransferEvent> transfer_event(const std::string& text, std::uint32_t transfer) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  auto* event = v->find("event");
  auto* number = v->find("transfer");
  if (!event || !event->as_string() || *event->as_string() != "transfer" || !number || !number->as_unsigned() ||
      *number->as_unsigned() != transfer)
    return std::nullopt;
  TransferEvent e;
  e.state = *v->find("state")->as_string();
  e.name = *v->find("name")->as_string();
  if (auto* error = v->find("error")->as_string()) e.error = *error;
  e.done = *v->find("done")->as_unsigned();
  e.total = *v->find("total")->as_unsigned();
  e.files_done = *v->find("files_done")->as_unsigned();
  e.files_total = *v->find("files_total")->as_unsigned();
  return e;
}

// One viewer session whose service end is the test.
struct Remote {
  // The library holds a pointer to this recorder from viewer_open on. The destructor closes the
  // handle in its body, before any member is destroyed.
  Recorder recorder;
  PipeServer server{unique_pipe_name()};
  ClientHandle* handle = nullptr;

  Remote() {
    handle = library().viewer_open(server.name().c_str(), &Recorder::on_frame, &Recorder::on_message, &recorder);
    EXPECT_TRUE(server.accept());
  }
  ~Remote() {
    if (handle) library().viewer_close(handle);
  }
  // Checks only that the command was taken; a transfer that goes wrong shows up later as an event.
  void command(const std::string& text) { EXPECT_EQ(library().viewer_send(handle, text.c_str()), 0); }
  void upload(std::uint32_t transfer, const fs::path& local, const std::string& remote_dir) {
    command(fmt::format(R"({{"cmd":"upload","transfer":{},"local":{},"remote_dir":{}}})", transfer,
                        quoted(local.string()), quoted(remote_dir)));
  }
  void download(std::uint32_t transfer, const std::string& remote, bool is_dir, const fs::path& local_dir) {
    command(fmt::format(R"({{"cmd":"download","transfer":{},"remote":{},"is_dir":{},"local_dir":{}}})", transfer,
                        quoted(remote), is_dir, quoted(local_dir.string())));
  }
  void cancel(std::uint32_t transfer) { command(fmt::format(R"({{"cmd":"cancel_transfer","transfer":{}}})", transfer)); }
  void reply(M message) { EXPECT_TRUE(server.send_session(std::move(message))); }

  // The next session message from the library, which must be a T.
  template <class T>
  std::optional<T> next(std::chrono::milliseconds limit = 10s) {
    // Takes one message off the pipe even when it is of the wrong type, so a test has to expect
    // every message in turn. Index 999 in the failure text means it was no session message at all.
    auto got = server.receive(limit);
    if (!got) {
      ADD_FAILURE() << "nothing came from the library";
      return std::nullopt;
    }
    auto* s = got->get_if<V2S::Session>();
    auto* m = s ? s->message.get_if<T>() : nullptr;
    if (!m) {
      ADD_FAILURE() << "another message came, index " << (s ? s->message.value.index() : 999);
      return std::nullopt;
    }
    return *m;
  }
  // On success this waits out the whole limit, and it vouches for that span only.
  void expect_silence(std::chrono::milliseconds limit = 200ms) {
    auto got = server.receive(limit);
    EXPECT_FALSE(got) << "the library sent more";
  }

  std::vector<TransferEvent> events(std::uint32_t transfer) const {
    std::vector<TransferEvent> out;
    for (const auto& m : recorder.messages())
      if (auto e = transfer_event(m, transfer)) out.push_back(*e);
    return out;
  }
  // The event that ended the transfer.
  std::optional<TransferEvent> outcome(std::uint32_t transfer, std::chrono::milliseconds limit = 10s) {
    std::optional<TransferEvent> found;
    // Any state but "running" ends the wait, be it done, failed or cancelled; the caller checks
    // which one came.
    recorder.wait_until(
        [&](const auto& messages) {
          for (const auto& m : messages)
            if (auto e = transfer_event(m, transfer); e && e->state != "running") {
              found = e;
              return true;
            }
          return false;
        },
        limit);
    if (!found) ADD_FAILURE() << "transfer " << transfer << " did not end";
    return found;
  }
};

TEST(Transfers, UploadsSendChunksOfAtMost64KiBAndAnEmptyFileAtOnce) {
  Scratch dir;
  const auto big = pattern(150000, 1);
  write_file(dir.root() / "big.bin", big);
  write_file(dir.root() / "empty.bin", "");
  Remote r;

  r.upload(7, dir.root() / "big.bin", "/dst");
  auto start = r.next<M::FileStart>();
  ASSERT_TRUE(start);
  // The wire number counts the session's files from 1 and has nothing to do with the 7 in the
  // command. The remote path is the target folder joined with the local file name.
  EXPECT_EQ(*start, (M::FileStart{1, "/dst/big.bin", 150000}));
  std::string sent;
  // 150000 bytes are two full chunks of 65536 and a rest of 18928.
  for (std::size_t size : {65536u, 65536u, 18928u}) {
    auto data = r.next<M::FileData>();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->transfer, 1u);
    EXPECT_EQ(data->data.size(), size);
    sent.append(data->data.begin(), data->data.end());
  }
  EXPECT_EQ(sent, big);
  EXPECT_EQ(r.next<M::FileEnd>(), (M::FileEnd{1}));
  r.reply(M::FileDone{1, std::nullopt, "/dst/big.bin"});
  auto done = r.outcome(7);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "done");
  EXPECT_EQ(done->name, "big.bin");
  EXPECT_EQ(std::tie(done->done, done->total, done->files_done, done->files_total),
            std::make_tuple(150000u, 150000u, 1u, 1u));
  EXPECT_EQ(r.events(7).front().state, "running");

  // The next file gets the next wire number; nothing ends before the remote side answers.
  r.upload(8, dir.root() / "empty.bin", "C:\\dst");
  // The separator follows the remote folder: a backslash after C:\dst, a slash after /dst.
  EXPECT_EQ(r.next<M::FileStart>(), (M::FileStart{2, "C:\\dst\\empty.bin", 0}));
  EXPECT_EQ(r.next<M::FileEnd>(), (M::FileEnd{2}));
  // Time for a premature "done" to show, as the library has already sent all it has for this file.
  std::this_thread::sleep_for(100ms);
  for (const auto& e : r.events(8)) EXPECT_EQ(e.state, "running");
  r.reply(M::FileDone{2, std::nullopt, std::nullopt});
  auto empty = r.outcome(8);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->state, "done");

  // A remote refusal fails the transfer with the remote text and cancels the file.
  r.upload(9, dir.root() / "big.bin", "/dst");
  ASSERT_TRUE(r.next<M::FileStart>());
  r.reply(M::FileDone{3, "Access is denied. (os error 5)", std::nullopt});
  // Chunks may already be in the pipe when the refusal arrives, so the loop passes over them until
  // the cancel for wire number 3.
  for (;;) {
    auto got = r.server.receive();
    ASSERT_TRUE(got);
    auto& m = got->get_if<V2S::Session>()->message;
    if (m.is<M::FileData>() || m.is<M::FileEnd>()) continue;  // sent before the refusal came
    ASSERT_TRUE(m.is<M::FileCancel>());
    EXPECT_EQ(m.get_if<M::FileCancel>()->transfer, 3u);
    break;
  }
  auto refused = r.outcome(9);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->state, "failed");
  EXPECT_EQ(refused->error, "Access is denied. (os error 5)");
}

TEST(Transfers, FolderUploadsMakeTheFoldersFirstAndSkipWhatHasNoEnd) {
  Scratch dir;
  const auto tree = dir.root() / "tree";
  fs::create_directories(tree / "empty");
  write_file(tree / "a.txt", "hi");
  // Opening a FIFO for reading blocks until a writer comes, so an upload that tried it would hang.
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  // The link points back at `tree` itself; a walk that followed it would go round without end.
  fs::create_directory_symlink(".", tree / "loop");
  Remote r;

  r.upload(1, tree, "/dst");
  // Folder requests count up from 0x80000000, apart from the file numbers, and go on across
  // transfers: the second upload's mkdir is 0x80000002.
  EXPECT_EQ(r.next<M::FsMkdir>(), (M::FsMkdir{0x80000000u, "/dst/tree"}));
  // Answers a request that was never made. Were it taken for the pending one, the upload would
  // fail with this text.
  r.reply(M::FsDone{0x80000005u, "not this one"});
  r.reply(M::FsDone{0x80000000u, std::nullopt});
  EXPECT_EQ(r.next<M::FsMkdir>(), (M::FsMkdir{0x80000001u, "/dst/tree/empty"}));
  r.reply(M::FsDone{0x80000001u, std::nullopt});
  EXPECT_EQ(r.next<M::FileStart>(), (M::FileStart{1, "/dst/tree/a.txt", 2}));
  EXPECT_EQ(r.next<M::FileData>(), (M::FileData{1, bytes_of("hi")}));
  EXPECT_EQ(r.next<M::FileEnd>(), (M::FileEnd{1}));
  r.reply(M::FileDone{1, std::nullopt, std::nullopt});
  auto done = r.outcome(1);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "done");
  // Only a.txt counts as a file; the FIFO, the link and the empty folder do not.
  EXPECT_EQ(done->files_total, 1u);

  r.upload(2, tree / "empty", "/dst");
  EXPECT_EQ(r.next<M::FsMkdir>(), (M::FsMkdir{0x80000002u, "/dst/empty"}));
  r.reply(M::FsDone{0x80000002u, "Access is denied. (os error 5)"});
  auto denied = r.outcome(2);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->error, "/dst/empty: Access is denied. (os error 5)");

  // A FIFO alone is refused; one put in a file's place after the walk is not waited on.
  r.upload(3, tree / "fifo", "/dst");
  auto fifo = r.outcome(3);
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo->error, (tree / "fifo").string() + ": That is not a regular file.");
  r.expect_silence();

  const auto swapped = dir.root() / "swapped";
  fs::create_directory(swapped);
  write_file(swapped / "f.txt", "x");
  r.upload(4, swapped, "/dst");
  EXPECT_EQ(r.next<M::FsMkdir>(), (M::FsMkdir{0x80000003u, "/dst/swapped"}));
  // The library is still waiting for the mkdir answer here, so its walk has already listed f.txt
  // as a regular file. The reply below lets it go on to open what is now a FIFO.
  fs::remove(swapped / "f.txt");
  ASSERT_EQ(::mkfifo((swapped / "f.txt").c_str(), 0600), 0);
  r.reply(M::FsDone{0x80000003u, std::nullopt});
  // The file had its wire number, the session's second, before the open was refused, so a cancel
  // goes out although no FileStart did.
  EXPECT_EQ(r.next<M::FileCancel>(), (M::FileCancel{2}));
  auto refused = r.outcome(4);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, (swapped / "f.txt").string() + ": That is not a regular file.");
}

TEST(Transfers, AHostileListingIsSkippedAndNothingOutsideTheChosenFolderIsTouched) {
  Scratch dir;
  const auto chosen = dir.root() / "chosen";
  fs::create_directories(chosen / "top");
  write_file(chosen / "top" / "a", "keep");
  write_file(dir.root() / "outside", "untouched");
  Remote r;

  r.download(1, "/r/top", true, chosen);
  EXPECT_EQ(r.next<M::FsList>(), (M::FsList{0x80000000u, "/r/top"}));
  using namespace std::string_literals;
  // The s suffix keeps the bytes after a zero. A plain literal would end there and turn "a\0x"
  // into the harmless "a". Nine of the ten names must be dropped, leaving ok.txt.
  const std::vector<common::FsEntry> entries = {
      {"..", true, 0, 0},        {"..", false, 1, 0},         {".", true, 0, 0},   {"", false, 1, 0},
      {"a:b", false, 1, 0},      {"x\\y", false, 1, 0},       {"a/b", false, 1, 0}, {"a\0x"s, false, 1, 0},
      {"..\0x"s, true, 0, 0},    {"ok.txt", false, 3, 0},
  };
  // Carries a request number nobody asked for; if it were accepted, the next message would ask for
  // "other".
  r.reply(M::FsListing{0x7fffffffu, "/r/top", {{"other", false, 1, 0}}, std::nullopt});
  r.reply(M::FsListing{0x80000000u, "/r/top", entries, std::nullopt});
  auto get = r.next<M::FileGet>();
  ASSERT_TRUE(get);
  EXPECT_EQ(*get, (M::FileGet{1, "/r/top/ok.txt"}));
  r.reply(M::FileStart{1, "/r/top/ok.txt", 3});
  r.reply(M::FileData{9, bytes_of("zzzz")});  // another file's: ignored
  r.reply(M::FileData{1, bytes_of("abc")});
  r.reply(M::FileEnd{1});
  auto done = r.outcome(1);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "done");
  EXPECT_EQ(done->files_total, 1u);
  EXPECT_EQ(done->total, 3u);
  // "a" still holds "keep", which shows that "a\0x" was not cut at its zero and written over it.
  const std::map<std::string, std::string> expected = {
      {"chosen", "/"}, {"chosen/top", "/"}, {"chosen/top/a", "keep"}, {"chosen/top/ok.txt", "abc"}, {"outside", "untouched"}};
  EXPECT_EQ(tree_of(dir.root()), expected);

  // Items that name nothing to receive fail at once and ask the remote side for nothing.
  struct Refused { std::string remote; bool is_dir; };
  const Refused refused[] = {{"D:\\", false},  {"/r/a:b", false}, {"/r/a\0x"s, false}, {"", false},
                             {"/r/..", true}, {"/r/.", true},   {"/r/..\0x"s, true}};
  std::uint32_t transfer = 10;
  for (const auto& item : refused) {
    r.download(++transfer, item.remote, item.is_dir, chosen);
    auto e = r.outcome(transfer);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error, "That item cannot be received.") << item.remote;
  }
  // One wait after the loop covers all seven refusals: a request sent for any of them would still
  // be in the pipe.
  r.expect_silence();
  EXPECT_EQ(tree_of(dir.root()), expected);
}

TEST(Transfers, BrokenFileStreamsFailWithTheirTextAndLeaveNoPartialFile) {
  Scratch dir;
  Remote r;
  struct Case {
    std::vector<M> answers;  // transfer 0 stands for the file's wire number
    std::string error;
  };
  // Each case breaks the stream at another point: data or an end before the start, 4 bytes where 3
  // were announced, 3 where 5 were, and a FileDone from the remote side without and with a text of
  // its own. Without a text the general message is used.
  const Case cases[] = {
      {{M::FileData{0, bytes_of("x")}}, "Unexpected data."},
      {{M::FileEnd{0}}, "Unexpected end."},
      {{M::FileStart{0, "/r/f.bin", 3}, M::FileData{0, bytes_of("abcd")}}, "More data than announced."},
      {{M::FileStart{0, "/r/f.bin", 5}, M::FileData{0, bytes_of("abc")}, M::FileEnd{0}}, "The file arrived incomplete."},
      {{M::FileStart{0, "/r/f.bin", 5}, M::FileDone{0, std::nullopt, std::nullopt}}, "The transfer failed."},
      {{M::FileDone{0, "Not found. (os error 2)", std::nullopt}},
       "Not found. (os error 2)"},
  };
  std::uint32_t transfer = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A folder per case, so the check for emptiness sees the leftovers of this case alone.
    const auto into = dir.root() / std::to_string(++transfer);
    fs::create_directory(into);
    r.download(transfer, "/r/f.bin", false, into);
    auto get = r.next<M::FileGet>();
    ASSERT_TRUE(get);
    for (auto m : c.answers) {
      // Puts the real wire number into whichever message type has a `transfer` field; it works on
      // a copy, as the cases are const.
      std::visit([&](auto& v) {
        if constexpr (requires { v.transfer; }) v.transfer = get->transfer;
      }, m.value);
      r.reply(std::move(m));
    }
    // The cancel is expected in each case, even where the remote side has itself ended the file
    // with FileDone.
    EXPECT_EQ(r.next<M::FileCancel>(), (M::FileCancel{get->transfer}));
    auto e = r.outcome(transfer);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->state, "failed");
    EXPECT_EQ(e->error, c.error);
    EXPECT_TRUE(fs::is_empty(into));
  }
}

TEST(Transfers, ARemoteFolderThatHoldsItselfForEverEnds) {
  Scratch dir;
  Remote r;
  r.download(1, "/r/loop", true, dir.root());
  int listings = 0;
  for (const auto until = Clock::now() + 60s; Clock::now() < until;) {
    auto got = r.server.receive(100ms);
    if (!got) {
      // A quiet 100 ms may just be a slow moment, so the loop ends only once the last event is a
      // final one.
      const auto events = r.events(1);
      if (!events.empty() && events.back().state != "running") break;
      continue;
    }
    // Every message must be a listing request: no file is asked for while the folder walk is still
    // going.
    auto* list = got->get_if<V2S::Session>()->message.get_if<M::FsList>();
    ASSERT_NE(list, nullptr);
    // Stops a library without a depth limit long before the 60 seconds are over.
    ASSERT_LT(++listings, 5000);
    // Every folder holds another "d", so the tree has no bottom. The request number and path are
    // echoed to match the question.
    r.reply(M::FsListing{list->request, list->path, {{"d", true, 0, 0}, {"f", false, 1, 0}}, std::nullopt});
  }
  auto e = r.outcome(1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, "failed");
  ASSERT_TRUE(e->error);
  EXPECT_TRUE(e->error->starts_with("/r/loop/d/d/")) << *e->error;
  EXPECT_TRUE(e->error->ends_with(": The folders lie more than 256 levels deep.")) << *e->error;
  // The chosen folder and 256 levels below it are listed; the next level down is refused without
  // being asked for.
  EXPECT_EQ(listings, 257);
}

TEST(Transfers, CancelsEndTheRunningTransferAndQueuedOnes) {
  Scratch dir;
  write_file(dir.root() / "big.bin", pattern(16 << 20, 2));
  Remote r;

  r.upload(1, dir.root() / "big.bin", "/dst");
  ASSERT_TRUE(r.next<M::FileStart>());
  ASSERT_TRUE(r.next<M::FileData>());
  r.upload(2, dir.root() / "big.bin", "/dst");  // waits its turn
  // Transfer 2 is cancelled while 1 still runs. The other way round, 2 could start before its
  // cancel arrived.
  r.cancel(2);
  r.cancel(99);  // never runs: kept without effect
  r.cancel(1);
  int chunks = 1;
  for (;;) {
    auto got = r.server.receive();
    ASSERT_TRUE(got);
    auto& m = got->get_if<V2S::Session>()->message;
    if (m.is<M::FileData>()) {
      ++chunks;
      continue;
    }
    EXPECT_EQ(m, M{M::FileCancel{1}});
    break;
  }
  // 16 MiB make 256 chunks of 64 KiB, and the count began at 1 for the chunk read above.
  EXPECT_LT(chunks, 256);  // well before the end of the file
  auto one = r.outcome(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->state, "cancelled");
  auto two = r.outcome(2);
  ASSERT_TRUE(two);
  // A single event, the cancel itself: a queued transfer never reports "running".
  EXPECT_EQ(r.events(2).size(), 1u);
  // Compared as exact text, so the order of the keys counts too. The name is empty and the totals
  // are 0 because the transfer never began.
  const std::string queued =
      R"({"done":0,"error":null,"event":"transfer","files_done":0,"files_total":0,"name":"","state":"cancelled","total":0,"transfer":2})";
  EXPECT_TRUE(r.recorder.wait_for_message(queued));

  // A running download: its partial file goes.
  r.download(3, "/r/f.bin", false, dir.root());
  auto get = r.next<M::FileGet>();
  ASSERT_TRUE(get);
  // The transfer cancelled in the queue used up no wire number, so this download gets 2.
  EXPECT_EQ(get->transfer, 2u);
  r.reply(M::FileStart{2, "/r/f.bin", 10});
  r.reply(M::FileData{2, bytes_of("abcd")});
  const auto partial = dir.root() / "f.bin.orvelpart";
  // reply() only puts bytes into the pipe; the library creates the file on its own thread some
  // time later, and the cancel is to find it there.
  for (auto until = Clock::now() + 5s; !fs::exists(partial) && Clock::now() < until;) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(partial));
  r.cancel(3);
  EXPECT_EQ(r.next<M::FileCancel>(), (M::FileCancel{2}));
  auto three = r.outcome(3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->state, "cancelled");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(dir.root() / "f.bin"));
  r.expect_silence();
}

TEST(Transfers, RunningIsReportedAtMostEvery200ms) {
  Scratch dir;
  // Declared before the Remote so that they outlive the session, whose callbacks use them up to
  // the close.
  std::mutex mutex;
  std::vector<Clock::time_point> times;  // of every callback, in order
  Remote r;
  r.recorder.in_callback = [&] {
    std::lock_guard lock(mutex);
    times.push_back(Clock::now());
  };
  r.download(1, "/r/slow.bin", false, dir.root());
  auto get = r.next<M::FileGet>();
  ASSERT_TRUE(get);
  // 600 chunks with 2 ms between them take at least 1.2 seconds, enough for about six reports; the
  // test asks for three, to allow for a slow machine.
  constexpr int kChunks = 600;
  r.reply(M::FileStart{get->transfer, "/r/slow.bin", kChunks * 10});
  for (int i = 0; i < kChunks; ++i) {
    r.reply(M::FileData{get->transfer, bytes_of("0123456789")});
    std::this_thread::sleep_for(2ms);
  }
  r.reply(M::FileEnd{get->transfer});
  auto done = r.outcome(1);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "done");
  EXPECT_EQ(read_file(dir.root() / "slow.bin")->size(), std::size_t{kChunks * 10});

  const auto messages = r.recorder.messages();
  std::lock_guard lock(mutex);
  // One time per callback and one message per callback, so index i means the same event in both
  // lists.
  ASSERT_EQ(times.size(), messages.size());
  std::vector<Clock::time_point> running;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (auto e = transfer_event(messages[i], 1); e && e->state == "running") running.push_back(times[i]);
  EXPECT_GE(running.size(), 3u);
  // The times are taken in the callback, a little after the library decides to report, so 10 ms of
  // jitter are allowed.
  for (std::size_t i = 1; i < running.size(); ++i)
    EXPECT_GE(running[i] - running[i - 1], 190ms) << "event " << i;
}

// A download stopped earlier left its partial file: the next download of that name keeps the
// name and empties the partial file rather than stepping around it.
TEST(Transfers, AStalePartialFileIsEmptiedAndItsNameKept) {
  Scratch dir;
  // Longer than the new content on purpose: writing "new" over it without emptying it would leave
  // "newle, and longer...".
  write_file(dir.root() / "f.bin.orvelpart", "stale, and longer than the new file");
  Remote r;
  r.download(1, "/r/f.bin", false, dir.root());
  auto get = r.next<M::FileGet>();
  ASSERT_TRUE(get);
  r.reply(M::FileStart{get->transfer, "/r/f.bin", 3});
  r.reply(M::FileData{get->transfer, bytes_of("new")});
  r.reply(M::FileEnd{get->transfer});
  auto e = r.outcome(1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->state, "done");
  const std::map<std::string, std::string> expected = {{"f.bin", "new"}};
  EXPECT_EQ(tree_of(dir.root()), expected);
}

TEST(Transfers, TwoSessionsDownloadingOneNameIntoOneFolderKeepBothFiles) {
  Scratch dir;
  Remote one, two;
  // Both use transfer 1, as the numbers belong to a session. Neither session knows of the other;
  // they meet only in the folder.
  one.download(1, "/r/same.bin", false, dir.root());
  two.download(1, "/r/same.bin", false, dir.root());
  auto get_one = one.next<M::FileGet>();
  auto get_two = two.next<M::FileGet>();
  ASSERT_TRUE(get_one && get_two);
  const auto first = pattern(200000, 3), second = pattern(200000, 4);
  one.reply(M::FileStart{get_one->transfer, "/r/same.bin", first.size()});
  // Waits until the first session has its partial file, so that it surely holds the plain name and
  // the second has to step aside. Without this the two results could be swapped.
  for (auto until = Clock::now() + 5s; !fs::exists(dir.root() / "same.bin.orvelpart") && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  two.reply(M::FileStart{get_two->transfer, "/r/same.bin", second.size()});
  // Four rounds of 50000 bytes each, in turn, keep both files open at once; the different seeds
  // would expose any mixing.
  for (std::size_t at = 0; at < first.size(); at += 50000) {
    one.reply(M::FileData{get_one->transfer, bytes_of(std::string_view(first).substr(at, 50000))});
    two.reply(M::FileData{get_two->transfer, bytes_of(std::string_view(second).substr(at, 50000))});
  }
  // The second session finishes first and still ends up with "same (1).bin", so the names are
  // settled when a file starts, not when it ends.
  two.reply(M::FileEnd{get_two->transfer});
  one.reply(M::FileEnd{get_one->transfer});
  auto a = one.outcome(1), b = two.outcome(1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->state, "done");
  EXPECT_EQ(b->state, "done");
  const std::map<std::string, std::string> expected = {{"same.bin", first}, {"same (1).bin", second}};
  EXPECT_EQ(tree_of(dir.root()), expected);
}

}  // namespace
}  // namespace orvel::test
