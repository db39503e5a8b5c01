/*
 * Runs the client library's viewer session from both sides at once: the test acts as the service
 * on a pipe server and as the host on the library's entry points. `Viewer` joins a recorder, a
 * pipe server and an open handle. Messages sent on the server return as JSON events in the
 * recorder, and JSON commands sent through the handle leave the server as typed messages. Events
 * arrive asynchronously, so many tests send a marker message and wait for its event before
 * comparing what was recorded. Thread counts and a separate host process check the effects that
 * events alone cannot show.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "harness.hpp"
#include "streams.hpp"

namespace orvel::test {
namespace {

using M = common::SessionMessage;
using S2V = core::ipc::ServiceToViewer;
using V2S = core::ipc::ViewerToService;

// Linux lists each thread of the process as a directory here, so the count includes the test's own
// threads and is only meaningful against a baseline. Names starting with a dot are the directory's
// own entries. A directory that cannot be opened gives 0.
int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Threads start and end on their own schedule, so the count is polled until it equals `expected`
// exactly.
bool wait_threads(int expected, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (thread_count() == expected) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so that a change during the final sleep still counts.
  return thread_count() == expected;
}

// The library is given the recorder's address, so the handle has to be closed before the recorder
// goes. The destructor body does that first, and only then are the server and the recorder
// destroyed, in that order.
struct Viewer {
  Recorder recorder;
  PipeServer server{unique_pipe_name()};
  ClientHandle* handle = nullptr;

  // With `connect` false nobody has accepted the pipe yet, which lets a test send commands while
  // the session is still connecting.
  explicit Viewer(bool connect = true) {
    handle = library().viewer_open(server.name().c_str(), &Recorder::on_frame, &Recorder::on_message, &recorder);
    if (connect) {
      EXPECT_TRUE(server.accept());
    }
  }
  ~Viewer() { close(); }
  void close() {
    if (handle) library().viewer_close(handle);
    // A cleared handle makes a second call do nothing, so a test may close early and the
    // destructor still runs without closing the same handle twice.
    handle = nullptr;
  }
  int32_t send(const std::string& text) { return library().viewer_send(handle, text.c_str()); }
  // Everything sent before has been handled once this returns.
  void sync() {
    // The marker works because the session turns pipe messages into events in the order they were
    // sent. The wait looks at the newest event only, so the marker has to be the last message
    // sent.
    server.send(S2V::Path{false});
    EXPECT_TRUE(recorder.wait_until([](const auto& m) { return !m.empty() && m.back() == R"({"direct":false,"event":"path"})"; }));
  }
  std::vector<std::string> events_before_sync() {
    auto m = recorder.messages();
    // The last event is the marker of `sync`, so this is to be called right after it; otherwise a
    // real event would be cut off.
    if (!m.empty()) m.pop_back();
    return m;
  }
};

TEST(ViewerSession, APipeThatDoesNotExistGivesFailedThenClosed) {
  Recorder r;
  ClientHandle* h = library().viewer_open("Vantorelle.viewer.ffffffffffffffffffffffff", &Recorder::on_frame,
                                          &Recorder::on_message, &r);
  // Opening gives a handle even though nothing listens under that name; the failure is reported
  // through events instead.
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(r.wait_for_message(R"({"event":"closed","reason":null})"));
  // Leaves time for a stray third event to arrive before the count is checked.
  std::this_thread::sleep_for(100ms);
  const auto m = r.messages();
  ASSERT_EQ(m.size(), 2u);
  // The system's own failure, with its code.
  EXPECT_EQ(m[0], R"x({"event":"failed","message":"cannot reach the Vantorelle service: No such file or directory (os error 2)"})x");
  // Once the session has closed, commands are refused with -1, but the handle still has to be
  // given back.
  EXPECT_EQ(library().viewer_send(h, R"({"cmd":"select_all"})"), -1);
  library().viewer_close(h);
}

TEST(ViewerSession, EveryMessageBecomesItsEvent) {
  Viewer v;
  auto& s = v.server;
  // The answers below are asked for; each command is on the pipe once it has been received.
  for (const char* command : {R"({"cmd":"fs_list","request":5,"path":"C:/"})", R"({"cmd":"fs_list","request":6,"path":"x"})",
                              R"({"cmd":"fs_mkdir","request":7,"path":"y"})",
                              R"({"cmd":"drive_share","shares":[{"name":"D","path":"/tmp"}],"writable":false})"}) {
    ASSERT_EQ(v.send(command), 0);
    ASSERT_TRUE(s.receive());
  }
  // One pixel takes four bytes, so a 1x1 shape carries exactly 1, 2, 3, 4, which appear as
  // AQIDBA== in the expected base64.
  M::Cursor shaped{true, common::CursorShape{1, 1, 0, 0, {1, 2, 3, 4}}};
  M::FsListing listing{5, "C:/", {{"a", true, 0, -1}}, std::nullopt};
  // The texts are compared whole, so the order of the keys counts as well: they stand
  // alphabetically, with `event` wherever it sorts. Absent values are written as null, except that
  // a cursor without a shape leaves out the shape's keys.
  const std::vector<std::pair<S2V, std::string>> cases = {
      {S2V::Offer{}, R"({"event":"offer","locked_out_secs":null})"},
      {S2V::Offer{30}, R"({"event":"offer","locked_out_secs":30})"},
      {S2V::Established{common::AuthMode::Password}, R"({"event":"established","mode":"password"})"},
      {S2V::Rejected{{common::RejectReason::WrongPassword{2}}}, R"({"attempts_left":2,"event":"rejected","reason":"wrong_password"})"},
      {S2V::Rejected{{common::RejectReason::LockedOut{300}}}, R"({"event":"rejected","reason":"locked_out","seconds":300})"},
      {S2V::Rejected{{common::RejectReason::Busy{}}}, R"({"event":"rejected","reason":"busy"})"},
      {S2V::Failed{"no \"route\""}, R"({"event":"failed","message":"no \"route\""})"},
      {S2V::Path{true}, R"({"direct":true,"event":"path"})"},
      {S2V::Session{M::Monitors{{{1, "Écran", 1920, 1080, true}}, 1}},
       R"({"current":1,"event":"monitors","monitors":[{"height":1080,"id":1,"name":"Écran","primary":true,"width":1920}]})"},
      {S2V::Session{M::MonitorLayout{{{0, -1920, 0, 1920, 1080}}}},
       R"({"event":"monitor_layout","monitors":[{"height":1080,"id":0,"width":1920,"x":-1920,"y":0}]})"},
      {S2V::Session{M::Cursor{false, std::nullopt}}, R"({"event":"cursor","visible":false})"},
      {S2V::Session{shaped}, R"({"bgra":"AQIDBA==","event":"cursor","height":1,"hot_x":0,"hot_y":0,"visible":true,"width":1})"},
      {S2V::Session{M::Clipboard{std::string("a\nb\"c\0d", 7)}}, R"({"event":"clipboard","text":"a\nb\"c\u0000d"})"},
      {S2V::Session{listing}, R"({"entries":[{"is_dir":true,"modified":-1,"name":"a","size":0}],"error":null,"event":"fs_listing","path":"C:/","request":5})"},
      {S2V::Session{M::FsListing{6, "x", {}, "denied"}}, R"({"entries":[],"error":"denied","event":"fs_listing","path":"x","request":6})"},
      {S2V::Session{M::FsDone{7, std::nullopt}}, R"({"error":null,"event":"fs_done","request":7})"},
      {S2V::Session{M::DriveStatus{"X:", std::nullopt}}, R"({"drive":"X:","error":null,"event":"drive"})"},
  };
  std::vector<std::string> expected;
  for (const auto& [message, text] : cases) {
    ASSERT_TRUE(s.send(message));
    expected.push_back(text);
  }
  // Dropped without a trace, also the library's own request numbers and answers given twice.
  s.send_session(M::FsListing{5, "C:/", {}, std::nullopt});
  // Request 7 already had its answer in the cases above, so this one has no open request left.
  s.send_session(M::FsDone{7, std::nullopt});
  s.send_session(M::DriveStatus{"Y:", std::nullopt});
  s.send_session(M::Ping{1});
  s.send_session(M::Close{common::CloseReason::Error});
  s.send_session(M::DriveReply{1, {}});
  s.send_session(M::FsListing{0x80000000u, "y", {}, std::nullopt});
  s.send_session(M::FsDone{0x80000001u, std::nullopt});
  v.sync();
  // Comparing the whole list also proves the drops: an event from any message of the second group
  // would appear as an extra element.
  EXPECT_EQ(v.events_before_sync(), expected);

  s.send(S2V::Closed{common::CloseReason::LocalUserClosed});
  ASSERT_TRUE(v.recorder.wait_for_message(R"({"event":"closed","reason":"LocalUserClosed"})"));
  // After `Closed` the library also hangs up its end of the pipe, not just reports the end to the
  // host.
  EXPECT_TRUE(s.peer_closed());
}

TEST(ViewerSession, TheLargestFrameIsReadAndALargerOneEndsTheSession) {
  Viewer v;
  // A path message followed by filler that the reader skips.
  std::vector<std::uint8_t> frame(4 + 16777216, 0);
  // The length counts the payload only, without its own four bytes, so the buffer is 4 + 16777216
  // bytes long.
  const std::uint32_t len = 16777216;
  std::memcpy(frame.data(), &len, 4);
  // These two bytes are all that the path message needs; the event awaited below shows `direct` as
  // true. The remaining payload stays zero.
  frame[4] = 6;
  frame[5] = 1;
  ASSERT_TRUE(v.server.write_raw(frame.data(), frame.size()));
  ASSERT_TRUE(v.recorder.wait_for_message(R"({"direct":true,"event":"path"})"));
  // One byte over the limit. Only the length is written and no payload follows, so the session has
  // to end on the length alone rather than wait for the data.
  const std::uint32_t too_long = 16777217;
  ASSERT_TRUE(v.server.write_raw(&too_long, 4));
  ASSERT_TRUE(v.recorder.wait_for_message(R"({"event":"closed","reason":null})"));
  // Just the path and the closed event: an oversized frame brings no failed event of its own.
  EXPECT_EQ(v.recorder.messages().size(), 2u);
}

TEST(ViewerSession, CommandsReachThePipeInOrderAndTheCloseIsWrittenOnce) {
  // The pipe is accepted only after all the commands have been sent, so they have to be kept and
  // then written in the same order.
  Viewer v(false);
  // Sent while the session is still connecting.
  EXPECT_EQ(v.send(R"({"cmd":"mouse_move","x":1,"y":2})"), 0);
  // A command may also be an array with its name first; it comes out as a plain select-all.
  EXPECT_EQ(v.send(R"(["select_all"])"), 0);
  EXPECT_EQ(v.send(R"({"cmd":"mouse_button","button":"Left","down":true,"x":0,"y":0})"), 0);  // dropped
  // Text that cannot be parsed also returns 0. The result therefore does not tell whether a
  // command was understood; its absence from `expected` shows that it was dropped.
  EXPECT_EQ(v.send("not json"), 0);
  EXPECT_EQ(v.send(R"({"cmd":"choose","method":"password","password":"pw"})"), 0);
  EXPECT_EQ(v.send(R"({"cmd":"audio","enabled":true})"), 0);
  // Only the writable flag crosses the pipe, as the expected `DriveShare{true}` shows; the share's
  // name and path do not go with it.
  EXPECT_EQ(v.send(R"({"cmd":"drive_share","shares":[{"name":"D","path":"/tmp"}],"writable":true})"), 0);
  EXPECT_EQ(v.send(R"({"cmd":"drive_stop"})"), 0);
  EXPECT_EQ(v.send(R"({"cmd":"fs_list","request":2147483648,"path":""})"), 0);
  // The 90 frames asked for come out as 60, and the library adds the list of codecs, which the
  // command does not name.
  EXPECT_EQ(v.send(R"({"cmd":"settings","quality":"balanced","max_fps":90})"), 0);
  ASSERT_TRUE(v.server.accept());
  const std::vector<V2S> expected = {
      V2S::Session{M::MouseMove{1, 2}},
      V2S::Session{M::SelectAll{}},
      V2S::Choose{common::AuthMode::Password, "pw"},
      V2S::Session{M::Audio{true}},
      V2S::Session{M::DriveShare{true}},
      V2S::Session{M::DriveStop{}},
      V2S::Session{M::FsList{0x80000000u, ""}},
      V2S::Session{M::Settings{{common::VideoCodec::Hevc, common::VideoCodec::H264}, common::Quality::Balanced, 60}},
  };
  // Ten commands went in and eight messages are expected. A dropped command that slipped through
  // would shift the sequence and fail the comparison.
  for (const auto& e : expected) {
    auto got = v.server.receive();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == e);
  }
  v.server.send_session(M::DriveStatus{std::nullopt, std::nullopt});  // the stopped drive is gone
  v.server.send(S2V::Path{true});
  ASSERT_TRUE(v.recorder.wait_for_message(R"({"direct":true,"event":"path"})"));
  // Taken once the path event has arrived, so that everything the host was due to hear before the
  // close is already counted.
  const auto seen = v.recorder.messages().size();
  v.close();
  auto close = v.server.receive();
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->is<V2S::Close>());
  // The service still talks; the host hears nothing more, and no second Close comes.
  v.server.send(S2V::Path{false});
  v.server.send(S2V::Closed{});
  // Nothing on the pipe for 300 ms stands for no second `Close`, although the service has just
  // sent its own `Closed`.
  EXPECT_FALSE(v.server.receive(300ms));
  EXPECT_EQ(v.recorder.messages().size(), seen);
}

// The remote computer uploads what was saved on its drive after the save has returned: a stopped
// share is served until it reports the drive gone, and the session's Close waits for that too.
TEST(ViewerSession, AStoppedShareIsServedUntilTheRemoteDriveIsGone) {
  Viewer v;
  // `mkdtemp` writes the chosen name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/viewer-drive-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  std::ofstream(dir / "a.txt") << "abc";
  // Deletes the folder on every way out of the test, including an assertion that returns early.
  struct Remove {
    std::filesystem::path dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  const std::string share = R"({"cmd":"drive_share","shares":[{"name":"D","path":")" + dir.string() + R"("}],"writable":true})";
  // Plays the remote computer: asks for the file's entry and skips other session messages until a
  // drive reply arrives. An empty result means that the pipe gave nothing more. A `Close` seen on
  // the way fails the test, since it must not overtake a drive that is still there.
  auto stat = [&](std::uint32_t request) -> std::optional<M::DriveReply> {
    v.server.send_session(M::DriveRequest{request, common::DriveOp{common::DriveOp::Stat{"/D/a.txt"}}});
    for (;;) {
      auto got = v.server.receive();
      if (!got) return std::nullopt;
      EXPECT_FALSE(got->is<V2S::Close>()) << "closed while the drive was still there";
      if (auto* s = std::get_if<V2S::Session>(&got->value))
        if (auto* r = s->message.get_if<M::DriveReply>()) return *r;
    }
  };
  // Only an entry counts as served; a missing reply and a reply with any other result are both
  // false.
  auto served = [](const std::optional<M::DriveReply>& r) {
    return r && std::holds_alternative<common::DriveResult::Entry>(r->result.value);
  };

  EXPECT_EQ(v.send(share), 0);
  EXPECT_EQ(v.send(R"({"cmd":"drive_stop"})"), 0);
  // The share was stopped before this request was made, yet the file can still be read.
  EXPECT_TRUE(served(stat(1)));
  // A status with neither drive nor error is the remote side's report that the drive is gone; from
  // here on requests are no longer served.
  v.server.send_session(M::DriveStatus{std::nullopt, std::nullopt});
  v.sync();
  EXPECT_FALSE(served(stat(2)));

  EXPECT_EQ(v.send(share), 0);
  v.sync();  // the share is in force before the close
  v.close();
  // The host has closed its handle with the share still standing, so the session goes on serving
  // without it.
  EXPECT_TRUE(served(stat(3)));
  v.server.send_session(M::DriveStatus{std::nullopt, std::nullopt});
  // Messages other than `Close` may still come first and are skipped. If the pipe runs dry before
  // it, the test fails.
  for (;;) {
    auto got = v.server.receive();
    ASSERT_TRUE(got) << "no Close";
    if (got->is<V2S::Close>()) break;
  }
}

TEST(ViewerSession, EachMonitorHasOneVideoThreadAndAtMostSixteen) {
  Viewer v;
  v.sync();
  // Taken after a sync, when the session is connected and reading, so that its own threads belong
  // to the baseline and only video threads add to it.
  const int base = thread_count();
  M::VideoFrame frame;  // not a key frame: no decoder is made
  // A start code followed by the header byte of an ordinary, non-key H.264 slice.
  frame.data = {0, 0, 0, 1, 0x41};
  frame.monitor = 1;
  v.server.send_session(frame);
  EXPECT_TRUE(wait_threads(base + 1));
  frame.monitor = 2;
  v.server.send_session(frame);
  EXPECT_TRUE(wait_threads(base + 2));
  // The new list names monitor 1 only, so the thread of monitor 2 has to end while the other
  // stays.
  v.server.send_session(M::Monitors{{{1, "one", 64, 64, true}}, 1});
  EXPECT_TRUE(wait_threads(base + 1));
  // The frame still carries monitor 2, so a monitor that was dropped gets a thread again as soon
  // as a picture arrives for it.
  v.server.send_session(frame);
  EXPECT_TRUE(wait_threads(base + 2));

  // Monitors 1 and 2 hold two of the sixteen places, so of these thousand new ids only the first
  // fourteen, 100 to 113, can get a thread.
  for (std::uint32_t id = 100; id < 1100; ++id) {
    frame.monitor = id;
    ASSERT_TRUE(v.server.send_session(frame));
  }
  v.sync();
  // Checked without waiting, because the sync above guarantees that every frame has been read and
  // a thread too many would already have been started.
  EXPECT_EQ(thread_count(), base + 16);
  v.server.send(S2V::Closed{});
  ASSERT_TRUE(v.recorder.wait_for_message(R"({"event":"closed","reason":null})"));
}

// A monitor beyond the video threads' cap is reported once, not passed over in silence.
TEST(ViewerSession, AMonitorBeyondTheCapIsReportedAsAVideoError) {
  Viewer v;
  M::VideoFrame frame;  // not a key frame: no decoder is made
  frame.data = {0, 0, 0, 1, 0x41};
  // Fills all sixteen places, so the next new monitor is the first one refused.
  for (std::uint32_t id = 1; id <= 16; ++id) {
    frame.monitor = id;
    ASSERT_TRUE(v.server.send_session(frame));
  }
  frame.monitor = 99;
  // Three refused frames but a single report: the error belongs to the monitor, not to each frame.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(v.server.send_session(frame));
  frame.monitor = 3;  // one that has its thread
  ASSERT_TRUE(v.server.send_session(frame));
  v.sync();
  const std::string refused = R"({"event":"video_error","message":"monitor 99 is not shown: at most 16 monitors are decoded"})";
  auto events = v.events_before_sync();
  EXPECT_EQ(std::count(events.begin(), events.end(), refused), 1) << ::testing::PrintToString(events);
  // Counts video errors of any wording, so neither the sixteen accepted monitors nor the later
  // frame for monitor 3 may have raised one.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.find("video_error") != std::string::npos; }), 1);
}

TEST(ViewerSession, ClosedComesAfterEveryFrame) {
  Viewer v;
  // Eight pictures of 64x64, sent below for two monitors, which makes the sixteen frames expected
  // at the end.
  const auto units = encode_stream({false, false, 64, 64, 8, 0});
  ASSERT_EQ(units.size(), 8u);
  for (std::uint32_t monitor : {1u, 2u})
    for (const auto& u : units) {
      M::VideoFrame frame{monitor, 64, 64, common::VideoCodec::H264, u.keyframe, 0, u.data};
      ASSERT_TRUE(v.server.send_session(frame));
    }
  v.server.send(S2V::Closed{common::CloseReason::Shutdown});
  // The pipe is closed straight after the last message, so the session has to finish what is
  // already in it, not drop it when the other end goes.
  v.server.close_client();
  ASSERT_TRUE(v.recorder.wait_for_message(R"({"event":"closed","reason":"Shutdown"})"));
  // A frame delivered after the closed event would arrive in this pause and spoil the order
  // checked below.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(v.recorder.frames().size(), 16u);
  // One letter for each callback, in the order they came: f for a frame and m for a message.
  const std::string order = v.recorder.order();
  EXPECT_EQ(order.back(), 'm');
  // The first m after the last f has to be the final letter, so exactly one message follows the
  // frames. "ffm" passes: the last f is at 1 and the m at 2, the end. "fmm" fails, because the m
  // is found at 1 while the end is 2.
  EXPECT_EQ(order.find('m', order.rfind('f')), order.size() - 1) << order;
  EXPECT_EQ(v.recorder.messages().back(), R"({"event":"closed","reason":"Shutdown"})");
}

// A service that has not yet answered the close keeps the session going; the decoders, with the
// threads each starts for itself, are gone once the close returns all the same.
TEST(ViewerSession, NoDecoderThreadOutlivesTheClose) {
  Viewer v;
  v.sync();
  const int baseline = thread_count();
  const auto units = encode_stream({false, false, 64, 64, 4, 0});
  for (std::uint32_t monitor : {1u, 2u})
    for (const auto& u : units)
      ASSERT_TRUE(v.server.send_session(M::VideoFrame{monitor, 64, 64, common::VideoCodec::H264, u.keyframe, 0, u.data}));
  // Two monitors with four pictures each; once all eight are delivered, both decoders are known to
  // be running.
  ASSERT_TRUE(v.recorder.wait_for_frames(8));
  // Without this the final check could pass although no decoder thread had ever existed.
  EXPECT_GT(thread_count(), baseline);
  v.close();
  // The video threads themselves may still be returning; the session waits 5 s for its answer.
  const auto deadline = Clock::now() + 1s;
  while (thread_count() > baseline && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The one second allowed above is far below the five that the session waits, so the decoders
  // have to go because of the close, not because the session ended. Fewer threads than the
  // baseline are fine too.
  EXPECT_LE(thread_count(), baseline);
}

TEST(ViewerSession, AKeyFrameIsAskedForAfterADamagedUnit) {
  Viewer v;
  const auto units = encode_stream({false, false, 64, 64, 3, 0});
  ASSERT_EQ(units.size(), 3u);
  auto broken = units[1].data;
  // Changes every byte of the second half, since a XOR with a nonzero value never gives the same
  // byte back. The first half stays, so the unit still begins like a proper one.
  for (std::size_t i = broken.size() / 2; i < broken.size(); ++i) broken[i] ^= 0x5A;
  v.server.send_session(M::VideoFrame{1, 64, 64, common::VideoCodec::H264, true, 0, units[0].data});
  v.server.send_session(M::VideoFrame{1, 64, 64, common::VideoCodec::H264, false, 0, broken});
  // An intact unit after the damaged one, which must not lead to a second request.
  v.server.send_session(M::VideoFrame{1, 64, 64, common::VideoCodec::H264, false, 0, units[2].data});
  auto request = v.server.receive();
  ASSERT_TRUE(request);
  auto* s = request->get_if<V2S::Session>();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->message.is<M::RequestKeyframe>());
  // One request only, although two units were sent from the damage on.
  EXPECT_FALSE(v.server.receive(300ms));
}

// Answers that nobody asked for go nowhere, however many and however large.
TEST(ViewerSession, UnaskedAnswersNeverReachTheHost) {
  Viewer v;
  auto& s = v.server;
  // Default entries are enough here, since only the size of the listing matters.
  std::vector<common::FsEntry> many(100000);
  const std::vector<M> unasked = {
      M::FsListing{5, "C:/", {{"a", false, 1, 2}}, std::nullopt},
      M::FsListing{6, "C:/", many, std::nullopt},
      M::FsListing{0x80000005u, "C:/", many, std::nullopt},
      M::FsDone{7, std::nullopt},
      M::FsDone{0x80000007u, "x"},
      M::DriveStatus{"X:", std::nullopt},
      M::DriveStatus{std::nullopt, "cannot map"},
      M::DriveStatus{std::nullopt, std::nullopt},
      M::FileStart{1, "a", 10},
      M::FileData{1, {1, 2, 3}},
      M::FileEnd{1},
      M::FileDone{1, std::nullopt, "a"},
  };
  // None of these has a command before it, so not one may become an event. They cover listings,
  // finished operations, drive statuses and file transfers.
  for (const auto& m : unasked) ASSERT_TRUE(s.send_session(m));
  // One asked for is answered once.
  ASSERT_EQ(v.send(R"({"cmd":"fs_mkdir","request":7,"path":"y"})"), 0);
  // Receiving the command shows that request 7 is open before its answer is sent.
  ASSERT_TRUE(s.receive());
  ASSERT_TRUE(s.send_session(M::FsDone{7, std::nullopt}));
  ASSERT_TRUE(s.send_session(M::FsDone{7, std::nullopt}));
  v.sync();
  // Exactly one event: the second answer to request 7 is dropped like the unasked ones.
  EXPECT_EQ(v.events_before_sync(), std::vector<std::string>{R"({"error":null,"event":"fs_done","request":7})"});
}

// While a share stands, the remote side names what went wrong with it: saves that failed and a
// drive that stopped working reach the host, as does the end; after the end nothing more does.
TEST(ViewerSession, ADrivesLaterStatusesReachTheHostWhileItsShareStands) {
  Viewer v;
  auto& s = v.server;
  ASSERT_EQ(v.send(R"({"cmd":"drive_share","shares":[{"name":"D","path":"/tmp"}],"writable":true})"), 0);
  ASSERT_TRUE(s.receive());
  // The first status answers the share and the later ones report on it. An error with no drive
  // does not yet end the share, since the empty status after it still reaches the host; that empty
  // one is the end.
  const std::vector<std::pair<M, std::string>> passed = {
      {M::DriveStatus{"X:", std::nullopt}, R"({"drive":"X:","error":null,"event":"drive"})"},
      {M::DriveStatus{"X:", "a.bin was not saved: full"}, R"({"drive":"X:","error":"a.bin was not saved: full","event":"drive"})"},
      {M::DriveStatus{std::nullopt, "stopped working"}, R"({"drive":null,"error":"stopped working","event":"drive"})"},
      {M::DriveStatus{std::nullopt, std::nullopt}, R"({"drive":null,"error":null,"event":"drive"})"},
  };
  std::vector<std::string> expected;
  for (const auto& [m, text] : passed) {
    ASSERT_TRUE(s.send_session(m));
    expected.push_back(text);
    // A second answer to the one share is not one.
    if (expected.size() == 1) ASSERT_TRUE(s.send_session(M::DriveStatus{"Y:", std::nullopt}));
  }
  // The share has ended, so a drive, a late error and another end are all dropped.
  ASSERT_TRUE(s.send_session(M::DriveStatus{"Y:", std::nullopt}));
  ASSERT_TRUE(s.send_session(M::DriveStatus{"X:", "b.bin was not saved: late"}));
  ASSERT_TRUE(s.send_session(M::DriveStatus{std::nullopt, std::nullopt}));
  v.sync();
  EXPECT_EQ(v.events_before_sync(), expected);
}

// No honest remote side lists more than 20,000 entries: a longer listing is refused unread, so
// its entries never cost the host memory.
TEST(ViewerSession, AListingBeyondTwentyThousandEntriesIsRefused) {
  // Both sides of the limit and one far beyond it. An empty expected text marks the case whose
  // full listing has to arrive.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {20000, ""},
      {20001, R"({"entries":[],"error":"The listing has more than 20000 entries.","event":"fs_listing","path":"p","request":1})"},
      {2100000, R"({"entries":[],"error":"The listing has more than 20000 entries.","event":"fs_listing","path":"p","request":1})"},
  };
  for (const auto& [entries, expected] : cases) {
    SCOPED_TRACE(entries);
    // A new session for each size, so that request 1 is open again and no events are left over.
    Viewer v;
    auto& s = v.server;
    ASSERT_EQ(v.send(R"({"cmd":"fs_list","request":1,"path":"p"})"), 0);
    ASSERT_TRUE(s.receive());
    // Entries made by default, each of which reads as a file with no name, size 0 and time 0.
    ASSERT_TRUE(s.send_session(M::FsListing{1, "p", std::vector<common::FsEntry>(entries), std::nullopt}));
    v.sync();
    const auto events = v.events_before_sync();
    ASSERT_FALSE(events.empty());
    if (expected.empty()) {
      std::string whole = R"({"entries":[)";
      // Builds the full text with a comma before each entry but the first, so a listing that was
      // cut short or reordered in its fields would differ.
      for (std::size_t i = 0; i < entries; ++i) whole += std::string(i ? "," : "") + R"({"is_dir":false,"modified":0,"name":"","size":0})";
      whole += R"(],"error":null,"event":"fs_listing","path":"p","request":1})";
      EXPECT_EQ(events.back(), whole);
    } else {
      // The host still gets an answer to its request, with an error and no entries, instead of
      // waiting for one that never comes.
      EXPECT_EQ(events.back(), expected);
    }
  }
}

// A cursor whose pixels do not fill its shape, and a clipboard text longer than any sender's, are
// dropped; those within the bounds pass.
TEST(ViewerSession, CursorsAndClipboardsBeyondTheirBoundsNeverReachTheHost) {
  Viewer v;
  auto& s = v.server;
  // A shape needs width x height x 4 bytes. This one claims 17179344900, more than 32 bits can
  // hold, and brings four.
  ASSERT_TRUE(s.send_session(M::Cursor{true, common::CursorShape{65535, 65535, 0, 0, {1, 2, 3, 4}}}));
  // Two pixels need eight bytes, so four are too few.
  ASSERT_TRUE(s.send_session(M::Cursor{true, common::CursorShape{2, 1, 0, 0, {1, 2, 3, 4}}}));
  // One pixel needs four bytes, so eight are too many: the size has to match exactly.
  ASSERT_TRUE(s.send_session(M::Cursor{true, common::CursorShape{1, 1, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}}}));
  // No pixels and no bytes agree with each other, so an empty shape passes.
  ASSERT_TRUE(s.send_session(M::Cursor{true, common::CursorShape{0, 0, 0, 0, {}}}));
  ASSERT_TRUE(s.send_session(M::Cursor{true, common::CursorShape{2, 1, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}}}));
  ASSERT_TRUE(s.send_session(M::Clipboard{std::string(6 * 1024 * 1024, 'a')}));
  // One byte over the limit of 1048576, while the next text is exactly at it and passes.
  ASSERT_TRUE(s.send_session(M::Clipboard{std::string(1048577, 'b')}));
  ASSERT_TRUE(s.send_session(M::Clipboard{std::string(1048576, 'c')}));
  v.sync();
  const auto events = v.events_before_sync();
  // Three of the eight messages pass: two cursors and one clipboard text.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], R"({"bgra":"","event":"cursor","height":0,"hot_x":0,"hot_y":0,"visible":true,"width":0})");
  EXPECT_EQ(events[1], R"({"bgra":"AQIDBAUGBwg=","event":"cursor","height":1,"hot_x":1,"hot_y":0,"visible":true,"width":2})");
  EXPECT_EQ(events[2], R"({"event":"clipboard","text":")" + std::string(1048576, 'c') + R"("})");
}

// A failure while the session serves (here an allocation that fails as an event or a picture is
// delivered) ends it, and the host still hears of the end.
TEST(ViewerSession, AFailureInsideTheSessionEndsItWithClosed) {
  {
    SCOPED_TRACE("reading the pipe");
    Viewer v;
    // Only the first callback throws; the closed event that follows has to get through to the
    // recorder.
    std::atomic<bool> thrown{false};
    v.recorder.in_callback = [&] {
      if (!thrown.exchange(true)) throw std::bad_alloc();
    };
    ASSERT_TRUE(v.server.send_session(M::Clipboard{"x"}));
    ASSERT_TRUE(v.recorder.wait_for_message(R"({"event":"closed","reason":null})"));
    EXPECT_TRUE(v.server.peer_closed());
  }
  {
    SCOPED_TRACE("a video thread");
    // `Viewer` installs the recorder's own frame callback, so this case opens the library itself
    // in order to pass one that throws.
    Recorder recorder;
    PipeServer server(unique_pipe_name());
    auto failing_frame = [](void*, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t) {
      throw std::bad_alloc();
    };
    ClientHandle* h = library().viewer_open(server.name().c_str(), failing_frame, &Recorder::on_message, &recorder);
    ASSERT_TRUE(server.accept());
    const auto units = encode_stream({false, false, 64, 64, 8, 0});
    const std::string closed = R"({"event":"closed","reason":null})";
    // Frames go on until the session has seen its video thread gone.
    for (int round = 0; round < 50 && !recorder.wait_for_message(closed, 10ms); ++round)
      for (const auto& u : units)
        if (!server.send_session(M::VideoFrame{1, 64, 64, common::VideoCodec::H264, u.keyframe, 0, u.data})) break;
    // The loop may also have stopped because its rounds ran out, so the event is awaited once more
    // with the usual limit.
    EXPECT_TRUE(recorder.wait_for_message(closed));
    library().viewer_close(h);
  }
}

// A host that ends while the remote side has files half written on the shared folders leaves no
// partial file behind, whether it closes its handle and exits (the session would still have
// served) or is killed; a file committed before stays whole.
TEST(ViewerSession, PartialFilesGoWhateverWayTheHostEnds) {
  // The two ways of ending differ in what the host can still do: a killed process runs no more
  // code of its own.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exits");
    char pattern[] = "/tmp/viewer-partial-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    struct Remove {
      std::filesystem::path dir;
      ~Remove() { std::filesystem::remove_all(dir); }
    } remove{dir};
    PipeServer server(unique_pipe_name());
    // Both ends close on exec. If the host kept a copy of the write end, closing it here would
    // never show as the end of its input.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const pid_t host = ::fork();
    if (host == 0) {
      ::dup2(input[0], 0);
      ::execl(ORVEL_CLIENT_EXITING_HOST, ORVEL_CLIENT_EXITING_HOST, ORVEL_CLIENT_LIBRARY, server.name().c_str(), nullptr);
      ::_exit(127);
    }
    ::close(input[0]);
    // Stops and reaps the host if an assertion leaves early. The value -1 marks an input already
    // closed or a process already reaped, and the test for a positive pid also keeps a failed fork
    // from sending the signal to every process.
    struct Child {
      pid_t pid;
      int input;
      ~Child() {
        if (input >= 0) ::close(input);
        if (pid > 0) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      }
    } child{host, input[1]};
    ASSERT_TRUE(server.accept());
    const std::string share = R"({"cmd":"drive_share","shares":[{"name":"D","path":")" + dir.string() + R"("}],"writable":true})" "\n";
    ASSERT_EQ(::write(child.input, share.data(), share.size()), static_cast<ssize_t>(share.size()));
    auto shared = server.receive();
    // The share command has reached the service side, so the requests below find a share in force.
    ASSERT_TRUE(shared && *shared == V2S(V2S::Session{M::DriveShare{true}}));

    std::uint32_t request = 0;
    // Sends one drive operation and takes the very next message as its reply. A failed send,
    // another kind of message or a different request number gives an empty result.
    auto call = [&](common::DriveOp op) -> std::optional<common::DriveResult> {
      ++request;
      if (!server.send_session(M::DriveRequest{request, std::move(op)})) return std::nullopt;
      auto got = server.receive();
      if (!got) return std::nullopt;
      auto* s = std::get_if<V2S::Session>(&got->value);
      auto* reply = s ? s->message.get_if<M::DriveReply>() : nullptr;
      if (!reply || reply->request != request) return std::nullopt;
      return reply->result;
    };
    // Begins a file and writes to it but does not commit it, so the caller decides its fate. It
    // returns the handle, or 0 if a step failed.
    auto begin_with = [&](const std::string& path, common::Bytes data) -> std::uint32_t {
      auto begun = call(common::DriveOp{common::DriveOp::BeginWrite{path}});
      auto* handle = begun ? std::get_if<common::DriveResult::Handle>(&begun->value) : nullptr;
      if (!handle) return 0;
      auto written = call(common::DriveOp{common::DriveOp::Write{handle->handle, std::move(data)}});
      return written && std::holds_alternative<common::DriveResult::Done>(written->value) ? handle->handle : 0;
    };
    const common::Bytes whole(262144, 'k');
    const auto kept = begin_with("/D/kept", whole);
    ASSERT_NE(kept, 0u);
    // The commit is what sets this file apart from the 32 below, which are written but never
    // ended.
    auto committed = call(common::DriveOp{common::DriveOp::EndWrite{kept, true}});
    ASSERT_TRUE(committed && std::holds_alternative<common::DriveResult::Done>(committed->value));
    for (std::uint32_t i = 0; i < 32; ++i) ASSERT_NE(begin_with("/D/f" + std::to_string(i), {'d', 'a', 't', 'a'}), 0u) << i;
    auto names = [&] {
      std::vector<std::string> n;
      for (const auto& e : std::filesystem::directory_iterator(dir)) n.push_back(e.path().filename().string());
      return n;
    };

    if (killed) {
      ::kill(child.pid, SIGKILL);
    } else {
      ::close(child.input);  // the host closes its handle and exits
      child.input = -1;
    }
    int status = 0;
    bool ended = false;
    // Polls instead of blocking, so that a host that hangs fails the test after 20 seconds.
    for (const auto deadline = Clock::now() + 20s; !ended && Clock::now() < deadline;) {
      ended = ::waitpid(child.pid, &status, WNOHANG) == child.pid;
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended) << "the host did not end";
    // Already reaped, so the guard must not signal this pid, which the system may have given to
    // another process.
    child.pid = -1;
    // Looked at only after the host has ended; any of the 32 unfinished files, under whatever
    // name, would appear here.
    EXPECT_EQ(names(), std::vector<std::string>{"kept"});
    std::ifstream in(dir / "kept", std::ios::binary);
    const common::Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reports only the size on failure, rather than printing 262144 bytes.
    EXPECT_TRUE(got == whole) << got.size();
  }
}

}  // namespace
}  // namespace orvel::test
