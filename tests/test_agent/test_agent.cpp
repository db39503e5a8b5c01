// A stand-in screen agent: it speaks the agent pipe as orvel-agent does, sends a monitor list and
// numbered synthetic frames, echoes every session message back (inside a clipboard text when an
// agent does not send its kind, tests/test_agent/echo.hpp), and misbehaves on request.
//
// Started as `orvel-test-agent --pipe <name>` (the service's command line). Its behaviour comes
// from the file that ORVEL_TEST_AGENT_OPTIONS names, read at start (so a test can change it
// between launches), holding options separated by white space:
//   --exit-at-once          exit before connecting (a quick failure)
//   --never-connect         do not open the pipe; wait to be terminated
//   --frames N              frames after Start (default 0), --frame-bytes B (default 1024),
//                           --fps F (default 30)
//   --crash-after-ms N      exit with status 3 this long after Start
//   --disconnect-after-ms N send Disconnect this long after Start
//   --no-display            send NoDisplay after Start
//   --error TEXT            send Error TEXT after Start
//   --errors N BYTES        send N Error texts of BYTES line feeds after Start (may be given
//                           more than once), then the clipboard text "errors sent"
//   --unasked               send after Start what only the file worker, the drive or the
//                           controller send (listings, file answers, drive requests and status,
//                           input, Close), then the clipboard text "unasked sent"
//   --oversize-after-ms N   send a frame longer than the pipe allows, then wait
//   --h264 FILE             play an Annex B H.264 file of 640x480 pictures, one access unit
//                           (delimited by access unit delimiters) per frame at --fps, looping
//   --connect-after-ms N    wait N ms before opening the pipe
//   --record FILE           append one line per envelope received ("start <id> <name>",
//                           "session <index>", "stop") and "launched" at start
//   --record-frames         also append "frame <n>" once frame n is written to the pipe
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvel-core/ipc/frame.hpp"
#include "orvel-core/ipc/pipe.hpp"
#include "tests/test_agent/echo.hpp"

namespace asio = boost::asio;
namespace ipc = orvel::core::ipc;
using orvel::common::SessionMessage;
using ipc::AgentToService;
using ipc::ServiceToAgent;
using namespace std::chrono_literals;

namespace {

struct Options {
  bool exit_at_once = false;
  bool never_connect = false;
  int connect_after_ms = 0;
  int frames = 0;
  std::size_t frame_bytes = 1024;
  int fps = 30;
  std::optional<int> crash_after_ms;
  std::optional<int> disconnect_after_ms;
  std::optional<int> oversize_after_ms;
  bool no_display = false;
  std::optional<std::string> error;
  std::vector<std::pair<int, std::size_t>> errors;  // count, bytes
  bool unasked = false;
  std::optional<std::string> record;
  bool record_frames = false;
  std::optional<std::string> h264;
};

// The file's access units, split at every access unit delimiter (NAL type 9).
std::vector<orvel::common::Bytes> access_units(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  orvel::common::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 < data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 9)
      starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
  std::vector<orvel::common::Bytes> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    auto end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    units.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(starts[k]), data.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return units;
}

bool has_idr(const orvel::common::Bytes& unit) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1f) == 5) return true;
  return false;
}

Options read_options() {
  Options o;
  const char* path = std::getenv("ORVEL_TEST_AGENT_OPTIONS");
  if (!path) return o;
  std::ifstream in(path);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto next = [&]() -> std::string { return i + 1 < words.size() ? words[++i] : std::string(); };
    const auto& w = words[i];
    if (w == "--exit-at-once") o.exit_at_once = true;
    else if (w == "--never-connect") o.never_connect = true;
    else if (w == "--connect-after-ms") o.connect_after_ms = std::atoi(next().c_str());
    else if (w == "--frames") o.frames = std::atoi(next().c_str());
    else if (w == "--frame-bytes") o.frame_bytes = std::strtoull(next().c_str(), nullptr, 10);
    else if (w == "--fps") o.fps = std::max(1, std::atoi(next().c_str()));
    else if (w == "--crash-after-ms") o.crash_after_ms = std::atoi(next().c_str());
    else if (w == "--disconnect-after-ms") o.disconnect_after_ms = std::atoi(next().c_str());
    else if (w == "--oversize-after-ms") o.oversize_after_ms = std::atoi(next().c_str());
    else if (w == "--no-display") o.no_display = true;
    else if (w == "--error") o.error = next();
    else if (w == "--errors") {
      const int count = std::atoi(next().c_str());
      o.errors.emplace_back(count, std::strtoull(next().c_str(), nullptr, 10));
    } else if (w == "--unasked") o.unasked = true;
    else if (w == "--record") o.record = next();
    else if (w == "--record-frames") o.record_frames = true;
    else if (w == "--h264") o.h264 = next();
  }
  return o;
}

class Recorder {
 public:
  explicit Recorder(std::optional<std::string> path) : path_(std::move(path)) {}
  void line(const std::string& text) {
    if (!path_) return;
    std::lock_guard lock(mutex_);
    std::ofstream out(*path_, std::ios::app);
    out << text << '\n';
  }

 private:
  std::optional<std::string> path_;
  std::mutex mutex_;
};

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// One writer for the pipe, so that frames and echoes never interleave: a write that waits for
// room holds the pipe until it is done.
class Outbox {
 public:
  explicit Outbox(ipc::PipeWriteHalf half) : half_(std::move(half)) {}
  asio::awaitable<bool> send(const AgentToService& message) {
    co_await take_turn();
    auto written = co_await ipc::write_message(half_, message);
    busy_ = false;
    co_return written.has_value();
  }
  asio::awaitable<bool> send_raw(const orvel::common::Bytes& bytes) {
    co_await take_turn();
    auto written = co_await half_.write_all(bytes);
    busy_ = false;
    co_return written.has_value();
  }

 private:
  // The agent runs on one thread, so a flag is enough.
  asio::awaitable<void> take_turn() {
    while (busy_) co_await sleep_ms(1);
    busy_ = true;
  }
  ipc::PipeWriteHalf half_;
  bool busy_ = false;
};

asio::awaitable<void> after_start(std::shared_ptr<Outbox> out, Options o, std::shared_ptr<Recorder> rec) {
  if (o.no_display) {
    AgentToService m{AgentToService::NoDisplay{}};
    co_await out->send(m);
  }
  if (o.error) {
    AgentToService m{AgentToService::Error{*o.error}};
    co_await out->send(m);
  }
  if (!o.errors.empty()) {
    for (const auto& [count, bytes] : o.errors) {
      AgentToService m{AgentToService::Error{std::string(bytes, '\n')}};
      for (int i = 0; i < count; ++i)
        if (!co_await out->send(m)) co_return;
    }
    AgentToService done{AgentToService::Session{SessionMessage{SessionMessage::Clipboard{"errors sent"}}}};
    if (!co_await out->send(done)) co_return;
  }
  if (o.unasked) {
    namespace drive = orvel::common::drive;
    std::vector<SessionMessage> unasked{
        SessionMessage{SessionMessage::FsListing{1, "/", {{"a", false, 1, 0}}, std::nullopt}},
        SessionMessage{SessionMessage::FsDone{2, std::nullopt}},
        SessionMessage{SessionMessage::FileStart{3, "/tmp/x", 4}},
        SessionMessage{SessionMessage::FileData{3, {1, 2, 3, 4}}},
        SessionMessage{SessionMessage::FileEnd{3}},
        SessionMessage{SessionMessage::FileDone{3, std::nullopt, std::nullopt}},
        SessionMessage{SessionMessage::DriveStatus{"X:", std::nullopt}},
        SessionMessage{SessionMessage::DriveRequest{4, orvel::common::DriveOp{drive::Stat{"/"}}}},
        SessionMessage{SessionMessage::MouseMove{1, 2}},
        SessionMessage{SessionMessage::Ping{5}},
        SessionMessage{SessionMessage::Close{orvel::common::CloseReason::Error}},
    };
    for (auto& message : unasked) {
      AgentToService m{AgentToService::Session{std::move(message)}};
      if (!co_await out->send(m)) co_return;
    }
    AgentToService done{AgentToService::Session{SessionMessage{SessionMessage::Clipboard{"unasked sent"}}}};
    if (!co_await out->send(done)) co_return;
  }
  if (o.frames > 0 || o.h264) {
    SessionMessage::Monitors monitors;
    monitors.monitors.push_back({1, "Test screen", 640, 480, true});
    monitors.current = 1;
    AgentToService m{AgentToService::Session{SessionMessage{monitors}}};
    co_await out->send(m);
  }
  if (o.h264) {
    auto units = access_units(*o.h264);
    for (std::uint64_t n = 0; !units.empty(); ++n) {
      SessionMessage::VideoFrame frame;
      frame.monitor = 1;
      frame.width = 640;
      frame.height = 480;
      frame.data = units[n % units.size()];
      frame.keyframe = has_idr(frame.data);
      frame.timestamp_ms = n;
      AgentToService m{AgentToService::Session{SessionMessage{std::move(frame)}}};
      if (!co_await out->send(m)) co_return;
      co_await sleep_ms(1000 / o.fps);
    }
  }
  for (int i = 0; i < o.frames; ++i) {
    SessionMessage::VideoFrame frame;
    frame.monitor = 1;
    frame.width = 640;
    frame.height = 480;
    frame.keyframe = i == 0;
    frame.timestamp_ms = static_cast<std::uint64_t>(i);  // the frame's number
    frame.data.assign(o.frame_bytes, static_cast<std::uint8_t>(i));
    AgentToService m{AgentToService::Session{SessionMessage{std::move(frame)}}};
    if (!co_await out->send(m)) co_return;
    if (o.record_frames) rec->line("frame " + std::to_string(i));
    co_await sleep_ms(1000 / o.fps);
  }
}

asio::awaitable<void> timed(std::shared_ptr<Outbox> out, Options o) {
  if (o.crash_after_ms) {
    co_await sleep_ms(*o.crash_after_ms);
    ::_exit(3);
  }
  if (o.disconnect_after_ms) {
    co_await sleep_ms(*o.disconnect_after_ms);
    AgentToService m{AgentToService::Disconnect{}};
    co_await out->send(m);
  }
  if (o.oversize_after_ms) {
    co_await sleep_ms(*o.oversize_after_ms);
    std::uint32_t length = static_cast<std::uint32_t>(ipc::MAX_LOCAL_MESSAGE + 1);
    orvel::common::Bytes head(4);
    for (int i = 0; i < 4; ++i) head[i] = static_cast<std::uint8_t>(length >> (8 * i));
    co_await out->send_raw(head);
  }
}

std::string describe(const ServiceToAgent& m) {
  if (auto* s = m.get_if<ServiceToAgent::Start>()) return "start " + std::to_string(s->id) + " " + s->name;
  if (auto* s = m.get_if<ServiceToAgent::Session>()) return "session " + std::to_string(s->message.value.index());
  return "stop";
}

asio::awaitable<void> serve(std::string pipe, Options o, std::shared_ptr<Recorder> rec) {
  ipc::ConnectOptions options;
  auto connected = co_await ipc::connect_local_pipe(pipe, options);
  if (!connected) ::_exit(4);
  auto [read_half, write_half] = std::move(**connected).split();
  auto out = std::make_shared<Outbox>(std::move(write_half));
  auto ex = read_half.stream().executor();
  bool started = false;
  for (;;) {
    auto message = co_await ipc::read_message<ServiceToAgent>(read_half);
    if (!message || !*message) break;
    rec->line(describe(**message));
    if ((*message)->is<ServiceToAgent::Start>() && !started) {
      started = true;
      asio::co_spawn(ex, after_start(out, o, rec), asio::detached);
      asio::co_spawn(ex, timed(out, o), asio::detached);
    } else if (auto* s = (*message)->get_if<ServiceToAgent::Session>()) {
      AgentToService echo{AgentToService::Session{orvel::test::wrap_echo(s->message)}};
      if (!co_await out->send(echo)) break;
    } else if ((*message)->is<ServiceToAgent::Stop>()) {
      break;
    }
  }
  rec->line("ended");
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> pipe;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--pipe") pipe = argv[i + 1];
  if (!pipe) {
    std::fputs("usage: orvel-test-agent --pipe <name>\n", stderr);
    return 2;
  }
  auto options = read_options();
  auto rec = std::make_shared<Recorder>(options.record);
  rec->line("launched");
  if (options.exit_at_once) return 1;
  if (options.never_connect) {
    for (;;) ::pause();
  }
  if (options.connect_after_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.connect_after_ms));
  asio::io_context io(1);
  asio::co_spawn(io, serve(*pipe, options, rec), asio::detached);
  io.run();
  return 0;
}
