// A stand-in viewer: it speaks the viewer pipe as the client library will, prints one line per
// message it receives, sends input and settings on request, and misbehaves on request.
//
//   orvel-test-viewer (--pipe NAME | --connect POINT_ID) [options]
//     --connect ID              ask the service ("connect" on the control pipe) for a session
//                               with Point ID first; prints "pipe NAME"
//     --choose METHOD           answer to an offer: open, password or authorized (default)
//     --password TEXT           answer to an offer: method password with TEXT
//     --silent                  never send anything
//     --close-early             close the pipe at once, before any message
//     --garbage                 send a frame that does not decode, right after opening the pipe
//     --input N                 once established: Settings, then N MouseMove (x = 0..N-1)
//     --close-after-frames N    send Close after N video frames
//     --drop-after-frames N     close the pipe without a Close after N video frames
//     --commands                take commands from standard input, one a line: "input N",
//                               "clip TEXT", "close", "drop", "garbage", "pause" (stop reading
//                               the pipe; input still goes out), "resume"
//
// Lines printed: "offer", "established <mode>", "rejected <reason>", "failed <text>",
// "path direct" or "path relay", "closed <reason>" or "closed none", "frame <monitor> <number>
// <bytes> intact|damaged" (the test agent fills frame n with the byte n), "session <index>
// <details>" for other session messages, and "end" once the pipe has closed. Exit status 0,
// or 2 for bad arguments, 3 when the pipe cannot be opened.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/auth.hpp"
#include "orvel-core/allocator.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/async/notify.hpp"
#include "orvel-core/ipc/frame.hpp"
#include "orvel-core/ipc/pipe.hpp"
#include "tests/test_agent/echo.hpp"

namespace asio = boost::asio;
namespace ipc = orvel::core::ipc;
namespace async = orvel::core::async;
using orvel::common::AuthMode;
using orvel::common::SessionMessage;
using ipc::ServiceToViewer;
using ipc::ViewerToService;

namespace {

struct Options {
  std::optional<std::string> pipe;
  std::optional<std::uint32_t> connect;
  AuthMode method = AuthMode::Authorized;
  std::optional<std::string> password;
  bool silent = false;
  bool close_early = false;
  bool garbage = false;
  int input = 0;
  std::optional<int> close_after_frames;
  std::optional<int> drop_after_frames;
  bool commands = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto number = [&]() -> std::optional<long> {
      auto v = value();
      if (!v) return std::nullopt;
      char* end = nullptr;
      long n = std::strtol(v->c_str(), &end, 10);
      if (end == v->c_str() || *end != '\0' || n < 0) return std::nullopt;
      return n;
    };
    if (a == "--pipe") {
      o.pipe = value();
      if (!o.pipe) return std::nullopt;
    } else if (a == "--connect") {
      auto n = number();
      if (!n) return std::nullopt;
      o.connect = static_cast<std::uint32_t>(*n);
    } else if (a == "--choose") {
      auto v = value();
      auto mode = v ? orvel::common::auth_mode_from_name(*v) : std::nullopt;
      if (!mode) return std::nullopt;
      o.method = *mode;
    } else if (a == "--password") {
      o.password = value();
      if (!o.password) return std::nullopt;
      o.method = AuthMode::Password;
    } else if (a == "--silent") {
      o.silent = true;
    } else if (a == "--close-early") {
      o.close_early = true;
    } else if (a == "--garbage") {
      o.garbage = true;
    } else if (a == "--commands") {
      o.commands = true;
    } else if (a == "--input" || a == "--close-after-frames" || a == "--drop-after-frames") {
      auto n = number();
      if (!n) return std::nullopt;
      if (a == "--input") o.input = static_cast<int>(*n);
      else if (a == "--close-after-frames") o.close_after_frames = static_cast<int>(*n);
      else o.drop_after_frames = static_cast<int>(*n);
    } else {
      return std::nullopt;
    }
  }
  if (o.pipe.has_value() == o.connect.has_value()) return std::nullopt;
  return o;
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// "connect" on the control pipe; the viewer pipe's name, or empty with the reason printed.
std::optional<std::string> ask_for_session(std::uint32_t target) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto path = ipc::local_pipe_path(ipc::kControlPipeName);
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    say("failed control pipe: " + std::string(std::strerror(errno)));
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  std::string request = R"({"id":1,"cmd":"connect","target":)" + std::to_string(target) + "}\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string buffer;
  std::optional<std::string> pipe;
  // The service answers every request; "status" and "points" lines come before and between.
  for (bool answered = false; !answered;) {
    auto lf = buffer.find('\n');
    if (lf == std::string::npos) {
      char chunk[65536];
      auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    auto line = nlohmann::json::parse(buffer.substr(0, lf), nullptr, false);
    buffer.erase(0, lf + 1);
    if (!line.is_object() || line.value("type", "") != "response" || line.value("id", 0) != 1) continue;
    answered = true;
    if (line.value("ok", false)) {
      pipe = line["data"]["pipe"].get<std::string>();
    } else {
      say("failed connect: " + line.value("error", std::string()) + ": " + line.value("message", std::string()));
    }
  }
  ::close(fd);
  if (pipe) say("pipe " + *pipe);
  return pipe;
}

std::string describe(const SessionMessage& received) {
  // What the test agent echoed comes as it was sent.
  auto echoed = orvel::test::unwrap_echo(received);
  if (!echoed) return "session ? bad echo";
  const SessionMessage& m = *echoed;
  std::string line = "session " + std::to_string(m.value.index());
  if (auto* v = m.get_if<SessionMessage::MouseMove>()) return line + " move " + std::to_string(v->x) + " " + std::to_string(v->y);
  if (auto* v = m.get_if<SessionMessage::Clipboard>()) return line + " clip " + v->text;
  if (auto* v = m.get_if<SessionMessage::Monitors>()) return line + " monitors " + std::to_string(v->monitors.size());
  if (m.is<SessionMessage::Settings>()) return line + " settings";
  return line;
}

std::string frame_line(const SessionMessage::VideoFrame& f) {
  bool intact = true;
  for (auto b : f.data)
    if (b != static_cast<std::uint8_t>(f.timestamp_ms)) intact = false;
  return "frame " + std::to_string(f.monitor) + " " + std::to_string(f.timestamp_ms) + " " +
         std::to_string(f.data.size()) + (intact ? " intact" : " damaged");
}

std::string closed_line(const std::optional<orvel::common::CloseReason>& reason) {
  if (!reason) return "closed none";
  switch (*reason) {
    case orvel::common::CloseReason::ControllerClosed: return "closed ControllerClosed";
    case orvel::common::CloseReason::LocalUserClosed: return "closed LocalUserClosed";
    case orvel::common::CloseReason::Shutdown: return "closed Shutdown";
    case orvel::common::CloseReason::Error: return "closed Error";
  }
  return "closed ?";
}

// What goes out on the pipe, in order, through one writer.
struct Outgoing {
  std::optional<ViewerToService> message;
  bool garbage = false;
  bool drop = false;  // close the pipe without a word
};

class Viewer {
 public:
  Viewer(Options options, ipc::PipeWriteHalf write, async::Sender<Outgoing> out, ipc::PipeCloser closer)
      : o_(std::move(options)), write_(std::move(write)), out_(std::move(out)), closer_(closer) {}

  void queue(Outgoing item) {
    if (o_.silent) return;
    (void)out_.try_send(std::move(item));
  }
  void send(ViewerToService m) {
    Outgoing item;
    item.message = std::move(m);
    queue(std::move(item));
  }
  void input(int n) {
    SessionMessage::Settings settings;
    settings.codecs = {orvel::common::VideoCodec::H264};
    send(ViewerToService::Session{SessionMessage{settings}});
    for (int i = 0; i < n; ++i) send(ViewerToService::Session{SessionMessage{SessionMessage::MouseMove{static_cast<std::uint16_t>(i), 7}}});
  }
  void garbage() {
    Outgoing item;
    item.garbage = true;
    queue(std::move(item));
  }
  void drop() {
    Outgoing item;
    item.drop = true;
    if (o_.silent) {
      closer_.close();
      return;
    }
    (void)out_.try_send(std::move(item));
  }

  asio::awaitable<void> write_loop(async::Receiver<Outgoing> queue) {
    for (;;) {
      auto item = co_await queue.receive();
      if (!item) co_return;
      if (item->drop) {
        closer_.close();
        co_return;
      }
      if (item->garbage) {
        // A length, then a variant index beyond the last one.
        const orvel::common::Bytes bad{1, 0, 0, 0, 9};
        auto written = co_await write_.write_all(bad);
        if (!written) co_return;
        continue;
      }
      auto written = co_await ipc::write_message(write_, *item->message);
      if (!written) co_return;
    }
  }

  void on_message(const ServiceToViewer& m) {
    if (m.is<ServiceToViewer::Offer>()) {
      say("offer");
      send(ViewerToService::Choose{o_.method, o_.password});
    } else if (auto* e = m.get_if<ServiceToViewer::Established>()) {
      say("established " + std::string(orvel::common::auth_mode_name(e->mode)));
      if (o_.input > 0) input(o_.input);
    } else if (auto* r = m.get_if<ServiceToViewer::Rejected>()) {
      say("rejected " + r->reason.text());
    } else if (auto* f = m.get_if<ServiceToViewer::Failed>()) {
      say("failed " + f->text);
    } else if (auto* p = m.get_if<ServiceToViewer::Path>()) {
      say(p->direct ? "path direct" : "path relay");
    } else if (auto* c = m.get_if<ServiceToViewer::Closed>()) {
      say(closed_line(c->reason));
    } else if (auto* s = m.get_if<ServiceToViewer::Session>()) {
      if (auto* f = s->message.get_if<SessionMessage::VideoFrame>()) {
        say(frame_line(*f));
        ++frames_;
        if (o_.close_after_frames && frames_ == *o_.close_after_frames) send(ViewerToService::Close{});
        if (o_.drop_after_frames && frames_ == *o_.drop_after_frames) drop();
      } else {
        say(describe(s->message));
      }
    }
  }

 private:
  Options o_;
  ipc::PipeWriteHalf write_;
  async::Sender<Outgoing> out_;
  ipc::PipeCloser closer_;
  int frames_ = 0;
};

asio::awaitable<void> run(Options o, std::string pipe, asio::io_context& io) {
  ipc::ConnectOptions options;
  auto connected = co_await ipc::connect_local_pipe(pipe, options);
  if (!connected) {
    say("failed open: " + connected.error().text());
    ::_exit(3);
  }
  auto closer = (*connected)->closer();
  if (o.close_early) {
    closer.close();
    say("end");
    co_return;
  }
  auto [read_half, write_half] = std::move(**connected).split();
  auto [tx, rx] = async::channel<Outgoing>(1024);
  auto viewer = std::make_shared<Viewer>(o, std::move(write_half), tx, closer);
  asio::co_spawn(io, viewer->write_loop(std::move(rx)), asio::detached);
  if (o.garbage) viewer->garbage();
  auto paused = std::make_shared<bool>(false);
  async::Notifier resumed;
  if (o.commands) {
    // A reader of its own: standard input blocks.
    std::thread([&io, viewer, paused, resumed] {
      for (std::string line; std::getline(std::cin, line);) {
        asio::post(io, [viewer, line, paused, resumed] {
          if (line.rfind("input ", 0) == 0) viewer->input(std::atoi(line.c_str() + 6));
          else if (line.rfind("clip ", 0) == 0) viewer->send(ViewerToService::Session{SessionMessage{SessionMessage::Clipboard{line.substr(5)}}});
          else if (line == "close") viewer->send(ViewerToService::Close{});
          else if (line == "drop") viewer->drop();
          else if (line == "garbage") viewer->garbage();
          else if (line == "pause") *paused = true;
          else if (line == "resume") {
            *paused = false;
            resumed.notify();
          }
        });
      }
    }).detach();
  }
  for (;;) {
    while (*paused) co_await resumed.wait();
    auto m = co_await ipc::read_message<ServiceToViewer>(read_half);
    if (!m) {
      say("end " + m.error().text());
      break;
    }
    if (!*m) {
      say("end");
      break;
    }
    viewer->on_message(**m);
  }
  // Threads (standard input) may still block; nothing is left to tidy.
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  orvel::core::tune_allocator();
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs("usage: orvel-test-viewer (--pipe NAME | --connect POINT_ID) [--choose METHOD] [--password TEXT]\n"
               "       [--silent] [--close-early] [--garbage] [--input N] [--close-after-frames N]\n"
               "       [--drop-after-frames N] [--commands]\n",
               stderr);
    return 2;
  }
  std::string pipe;
  if (options->connect) {
    auto named = ask_for_session(*options->connect);
    if (!named) return 3;
    pipe = *named;
  } else {
    pipe = *options->pipe;
  }
  asio::io_context io(1);
  asio::co_spawn(io, run(*options, pipe, io), asio::detached);
  io.run();
  return 0;
}
