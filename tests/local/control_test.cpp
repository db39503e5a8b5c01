/*
 * Checks the control channel from a client's raw bytes to the reply line. read_ui_requests cuts a
 * stream into lines and queues them; parse_line turns a line into a Request, a ready-made
 * bad_request Response, or nothing when it is blank; to_json and write_ui_message turn a
 * ControlMessage back into text. The parser and serializer are first called directly, then the
 * reader and writer run over a local stream pair, and finally the pieces are joined over a named
 * pipe in a temporary directory. Tasks spawned on an io_context make progress only while run_for
 * drives it, so helpers are spawned before that call.
 */
#include "orvel-core/local/control.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/run.hpp"
#include "orvel-core/ipc/guard.hpp"
#include "orvel-core/log.hpp"

namespace orvel::core::local {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvel::test::run_for;

// Command::Value is taken by value so that a bare alternative such as Command::GetStatus{}
// converts on the way in; the table below can then name the command without spelling out the
// wrapper.
Request request(std::uint64_t id, Command::Value c) { return Request{id, Command{std::move(c)}}; }

// Compares the whole Request, id included, so a field that is parsed but stored in the wrong place
// fails as well. The table sits on the limits: the largest 64-bit id, ports 0 and 65535, and the
// largest 32-bit target.
TEST(RequestLines, Accepted) {
  struct Case {
    std::string line;
    Request expected;
  };
  // Key order is free, unknown keys such as `extra` are ignored, and trimming covers a trailing
  // carriage return and the no-break space (C2 A0) as well as ASCII blanks. An absent optional
  // field and an explicit null must give the same value: both `set_password` forms yield an empty
  // SetPassword, and `organization` becomes nullopt either way. An absent `plaintext` means false.
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"get_status"})", request(1, Command::GetStatus{})},
      {"{\"cmd\":\"get_status\",\"id\":2}\r", request(2, Command::GetStatus{})},
      {" \t{\"id\":3,\"cmd\":\"get_status\",\"extra\":[1,2]}\xC2\xA0", request(3, Command::GetStatus{})},
      {R"({"id":18446744073709551615,"cmd":"end_incoming_session"})",
       request(18446744073709551615ull, Command::EndIncomingSession{})},
      {R"({"id":4,"cmd":"enroll","host":"h","port":443,"code":"ABCD-EFGH-JKLM"})",
       request(4, Command::Enroll{"h", 443, "ABCD-EFGH-JKLM", std::nullopt, false})},
      {R"({"id":5,"cmd":"enroll","host":"h","port":0,"code":"c","organization":null,"plaintext":true})",
       request(5, Command::Enroll{"h", 0, "c", std::nullopt, true})},
      {R"({"id":6,"cmd":"enroll","host":"h","port":65535,"code":"c","organization":"Org"})",
       request(6, Command::Enroll{"h", 65535, "c", std::string("Org"), false})},
      {R"({"id":7,"cmd":"set_password"})", request(7, Command::SetPassword{})},
      {R"({"id":8,"cmd":"set_password","password":null})", request(8, Command::SetPassword{})},
      {R"({"id":9,"cmd":"set_password","password":"pw"})", request(9, Command::SetPassword{std::string("pw")})},
      {R"({"id":10,"cmd":"set_name","name":"Desk"})", request(10, Command::SetName{"Desk"})},
      {R"({"id":11,"cmd":"connect","target":4294967295})", request(11, Command::Connect{4294967295u})},
      {R"({"id":12,"cmd":"admin","op":{"op":"revoke_point","id":7}})",
       request(12, Command::Admin{common::AdminOp{common::AdminOp::RevokePoint{7}}})},
  };
  for (const auto& c : cases) {
    auto out = parse_line(c.line);
    // The streamed text is evaluated only when the assertion fails, so the Response is not fetched
    // from a variant that holds a Request. It then shows why the parser refused the line.
    ASSERT_TRUE(std::holds_alternative<Request>(out)) << c.line << " -> " << std::get<Response>(out).message.value_or("");
    EXPECT_EQ(std::get<Request>(out), c.expected) << c.line;
  }
}

// A blank line gives monostate, neither a request nor a fault, which lets a caller skip it without
// replying. The last sample is U+3000, the ideographic space, so blank means Unicode white space
// and not just ASCII.
TEST(RequestLines, BlankLinesAreIgnored) {
  for (std::string line : {"", " ", "\t \r", "\xE3\x80\x80"}) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_line(line))) << line;
  }
}

TEST(RequestLines, RefusedWithBadRequest) {
  // Every fault names where it lies: columns count characters of the trimmed line, and a fault
  // in a value points at its last character (a missing field at its object's closing brace).
  struct Case {
    std::string line;
    std::string message;  // exact, or a part of it when `exact` is false
    // Set to false where only a stable part of the text is checked. The unknown administration
    // operation appears twice for this reason: one case checks the start of the message, the other
    // its column, and the list of operations between them stays free to change.
    bool exact = true;
  };
  // The refusal lists the commands in this fixed order, so adding or reordering a command in the
  // parser means changing this string too.
  const std::string commands =
      "`get_status`, `enroll`, `set_password`, `set_name`, `connect`, `admin`, `end_incoming_session`";
  const std::vector<Case> cases = {
      {"{}", "missing field `id` at line 1 column 2"},
      {"  {}", "missing field `id` at line 1 column 2"},
      {"[]", "invalid type: sequence, expected struct Request at line 1 column 2"},
      {"not json", " at line 1 column ", false},
      {R"({"id":1})", "missing field `cmd` at line 1 column 8"},
      {R"({"id":-1,"cmd":"get_status"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.0,"cmd":"get_status"})", "`1.0`, expected u64 at line 1 column 9", false},
      {R"({"id":1e2,"cmd":"get_status"})", "`1e2`, expected u64 at line 1 column 9", false},
      {R"({"id":18446744073709551616,"cmd":"get_status"})", "expected u64 at line 1 column 26", false},
      {R"({"id":1,"id":2,"cmd":"get_status"})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"cmd":"reboot"})", "unknown variant `reboot`, expected one of " + commands + " at line 1 column 22"},
      {R"({"id":1,"cmd":"get_status"} x)", "trailing characters at line 1 column 29"},
      {R"({"id":1,"cmd":"enroll","port":1,"code":"c"})", "missing field `host` at line 1 column 43"},
      {R"({"id":1,"cmd":"enroll","host":"h","code":"c"})", "missing field `port` at line 1 column 45"},
      {R"({"id":1,"cmd":"enroll","host":"h","port":1})", "missing field `code` at line 1 column 43"},
      {R"({"id":1,"cmd":"enroll","host":"h","port":65536,"code":"c"})",
       "invalid value: integer `65536`, expected u16 at line 1 column 46"},
      {R"({"id":1,"cmd":"enroll","host":"h","port":1,"code":"c","plaintext":"yes"})",
       "invalid type: string, expected a boolean at line 1 column 71"},
      {R"({"id":1,"cmd":"connect","target":-5})", "invalid value: integer `-5`, expected u32 at line 1 column 35"},
      {R"({ "id" : 1 , "cmd" : "connect" , "target" : "x" })", "invalid type: string, expected u32 at line 1 column 47"},
      {"{\"id\":1,\"x\":\"\xC3\xA9\xC3\xA9\",\"cmd\":\"connect\"}", "missing field `target` at line 1 column 33"},
      {R"({"id":1,"cmd":"set_name","name":5})", "invalid type: integer `5`, expected a string at line 1 column 33"},
      {R"({"id":1,"cmd":"set_name","n\u0061me":5})", "invalid type: integer `5`, expected a string at line 1 column 38"},
      // Faults inside the administration operation point into it.
      {R"({"id":1,"cmd":"admin","op":["revoke_point",7]})",
       "invalid type: sequence, expected internally tagged enum AdminOp at line 1 column 45"},
      {R"({"id":1,"cmd":"admin","op":{"op":"audit"}})", "missing field `limit` at line 1 column 41"},
      {R"({"id":1,"cmd":"admin","op":{"op":"reboot"}})", "unknown variant `reboot`, expected one of ", false},
      {R"({"id":1,"cmd":"admin","op":{"op":"reboot"}})", " at line 1 column 41", false},
      {R"({"id":1,"cmd":"admin","op":{"op":"revoke_point","id":1,"id":2}})",
       "duplicate field `id` at line 1 column 59"},
  };
  for (const auto& c : cases) {
    auto out = parse_line(c.line);
    ASSERT_TRUE(std::holds_alternative<Response>(out)) << c.line;
    const auto& r = std::get<Response>(out);
    // The id is 0 even where the line carried a readable one, as in {"id":1}, so a client cannot
    // match a bad_request to its request by id.
    EXPECT_EQ(r.id, 0u) << c.line;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, std::optional<std::string>("bad_request")) << c.line;
    EXPECT_FALSE(r.data);
    ASSERT_TRUE(r.message) << c.line;
    if (c.exact) {
      EXPECT_EQ(*r.message, c.message) << c.line;
    } else {
      EXPECT_NE(r.message->find(c.message), std::string::npos) << c.line << " -> " << *r.message;
    }
  }
  // Nesting far beyond any request is refused rather than followed.
  std::string deep = R"({"id":1,"cmd":"get_status","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_TRUE(std::holds_alternative<Response>(parse_line(deep)));
}

// Faults quoting the line's own bytes must still be writable, though the parser may quote
// only part of a character.
TEST(RequestLines, FaultTextsStayWritable) {
  const std::string lines[] = {
      "\xC3\xA9",                                       // é alone
      "{\"id\":1,\"cmd\":\xE2\x82\xAC}",                // € where a value belongs
      "\xF0\x9F\x98\x80 {}",                            // a four-byte character first
      "{\"id\":1,\"cmd\":\"get_status\"}\xC3\xA9",      // trailing é
      "{\"id\":1,\"cmd\":\"\xC3\xA9\xC3\xA9\"}",        // unknown variant quoted in full
  };
  for (const auto& line : lines) {
    auto out = parse_line(line);
    ASSERT_TRUE(std::holds_alternative<Response>(out)) << line;
    const auto& r = std::get<Response>(out);
    ASSERT_TRUE(r.message) << line;
    EXPECT_TRUE(common::is_valid_utf8(*r.message)) << line << " -> " << *r.message;
    std::string text;
    // Serializing is tried as well as checking the bytes, because this is the step that would
    // throw when the reply is sent.
    EXPECT_NO_THROW(text = to_json(ControlMessage{ControlMessage::Response{r}})) << line;
    EXPECT_NE(text.find("\"error\":\"bad_request\""), std::string::npos) << text;
  }
}

// Compares complete strings, so key order, null for each unset optional and the absence of extra
// keys are all part of what clients may rely on. A key that is dropped when empty fails here just
// as a renamed one does.
TEST(ControlMessages, EveryKeyIsWrittenInOrderWithNulls) {
  Status bare;
  bare.version = "26.1";
  bare.name = "Desk";
  EXPECT_EQ(to_json(ControlMessage{ControlMessage::Status{bare}}),
            R"({"type":"status","status":{"version":"26.1","connection":"not_enrolled","last_error":null,)"
            R"("server_host":null,"server_port":null,"point_id":null,"name":"Desk","organization":null,)"
            R"("is_admin":false,"has_password":false,"incoming":null,"pending_update":null,"caller_elevated":false}})");

  // Starts from a copy of the bare status, so the fields left alone must still come out as null or
  // false next to the filled ones. The quoted controller name checks escaping, and the response id
  // below is the largest 64-bit value, which would lose digits if it passed through a double.
  Status full = bare;
  full.connection = ConnectionState::Connected;
  full.server_host = "srv";
  full.server_port = 443;
  full.point_id = 123456789;
  full.incoming = IncomingInfo{7, "Ctl \"A\"", std::nullopt};
  full.caller_elevated = true;
  const auto text = to_json(ControlMessage{ControlMessage::Response{
      Response::success(18446744073709551615ull, ResponseData{ResponseData::Status{full}})}});
  EXPECT_EQ(text,
            R"({"type":"response","id":18446744073709551615,"ok":true,"error":null,"message":null,)"
            R"("data":{"kind":"status","status":{"version":"26.1","connection":"connected","last_error":null,)"
            R"("server_host":"srv","server_port":443,"point_id":123456789,"name":"Desk","organization":null,)"
            R"("is_admin":false,"has_password":false,"incoming":{"controller_id":7,"controller_name":"Ctl \"A\"",)"
            R"("mode":null},"pending_update":null,"caller_elevated":true}}})");

  EXPECT_EQ(to_json(ControlMessage{ControlMessage::Response{Response::failure(3, "not_elevated", "Administrator rights are required.")}}),
            R"({"type":"response","id":3,"ok":false,"error":"not_elevated","message":"Administrator rights are required.","data":null})");
  EXPECT_EQ(to_json(ControlMessage{ControlMessage::Response{
                Response::success(4, ResponseData{ResponseData::Connect{"Vantorelle.viewer.ab", 9, "Far"}})}}),
            R"({"type":"response","id":4,"ok":true,"error":null,"message":null,)"
            R"("data":{"kind":"connect","pipe":"Vantorelle.viewer.ab","peer_id":9,"peer_name":"Far"}})");
  EXPECT_EQ(to_json(ControlMessage{ControlMessage::Response{
                Response::success(5, ResponseData{ResponseData::Admin{common::AdminResult{common::AdminResult::Ok{}}}})}}),
            R"({"type":"response","id":5,"ok":true,"error":null,"message":null,"data":{"kind":"admin","result":{"kind":"ok"}}})");
  EXPECT_EQ(to_json(ControlMessage{ControlMessage::Points{{common::PointInfo{1, "A", true, false, std::nullopt}}}}),
            R"({"type":"points","points":[{"id":1,"name":"A","online":true,"is_admin":false,"version":null}]})");
}

// The reader task fed through a real stream: what it queues, and where it stops.
class LineReaderTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::vector<std::string> lines;
    // Stays false when receiving fails for another reason, such as the wait running out, so a
    // reader that merely sits idle is not mistaken for one that stopped.
    bool ended = false;  // the queue closed
  };

  // Runs one reader over a fresh stream pair, sends the given chunks from the other end and
  // collects what is queued until receiving fails. Each element of `writes` is a separate write,
  // so a test can split a line across two of them. With `close` false the sending end stays open,
  // and an ended queue can then only come from the reader's own decision.
  Outcome feed(std::vector<std::string> writes, bool close) {
    auto pair = ipc::local_stream_pair(io_.get_executor());
    EXPECT_TRUE(pair);
    auto [rd, unused] = std::move(*pair->first).split();
    auto [tx, rx] = async::channel<std::string>(kLineQueue);
    asio::co_spawn(io_, read_ui_requests(std::move(rd), std::move(tx)), asio::detached);
    auto& writer = *pair->second;
    // The lambda is handed to co_spawn uncalled, so its captures are kept alive for the coroutine.
    // Calling it here would leave the coroutine using captures of a destroyed temporary.
    asio::co_spawn(io_, [&writer, writes = std::move(writes), close]() -> asio::awaitable<void> {
      for (const auto& w : writes) {
        EXPECT_TRUE(co_await writer.write_all(std::span(reinterpret_cast<const std::uint8_t*>(w.data()), w.size())));
      }
      if (close) {
        EXPECT_TRUE(writer.shutdown_write());
      }
    }, asio::detached);
    // This lambda is called at once, so `rx` comes in as a parameter, which belongs to the
    // coroutine frame, instead of a capture, which would belong to the temporary lambda.
    auto out = run_for(io_, [](async::Receiver<std::string>& rx) -> asio::awaitable<Outcome> {
      Outcome o;
      for (;;) {
        auto line = co_await rx.receive_within(2s);
        if (!line) {
          o.ended = line.error() == async::RecvError::Closed;
          co_return o;
        }
        o.lines.push_back(std::move(*line));
      }
    }(rx));
    // Without a result from run_for the outcome is empty with `ended` false, so a run that gave
    // nothing fails the `ended` checks.
    return out.value_or(Outcome{});
  }

  asio::io_context io_;
};

TEST_F(LineReaderTest, Framing) {
  auto two = feed({"{\"a\":1}\r\n{\"b\":2}\n"}, true);
  // Only the line feed is removed by the reader; the carriage return stays on the line and is left
  // for parse_line to trim.
  EXPECT_EQ(two.lines, (std::vector<std::string>{"{\"a\":1}\r", "{\"b\":2}"}));
  EXPECT_TRUE(two.ended);

  auto split = feed({"{\"a\"", ":1}\nlast line without feed"}, true);
  EXPECT_EQ(split.lines, (std::vector<std::string>{"{\"a\":1}"}));  // the unfinished line is dropped
  EXPECT_TRUE(split.ended);

  // The limit counts the line without its line feed: exactly kLineLimit bytes still pass, and the
  // reader carries on with the next line.
  auto at_limit = feed({std::string(kLineLimit, 'x') + "\n", "next\n"}, true);
  ASSERT_EQ(at_limit.lines.size(), 2u);
  EXPECT_EQ(at_limit.lines[0].size(), kLineLimit);

  // The writer keeps its end open: the reader stops by itself.
  auto too_long = feed({std::string(300000, 'x'), "\n{}\n"}, false);
  EXPECT_TRUE(too_long.lines.empty());
  // An empty list alone would also fit a run that timed out; the closed queue shows that the
  // reader gave up on the overlong line. It does not skip ahead to the {} that follows.
  EXPECT_TRUE(too_long.ended);

  // C3 opens a two-byte character but 28 is no continuation byte, so the second line is invalid.
  // The reader stops there: "ok", queued earlier, is still delivered, while "after" never is.
  auto bad_utf8 = feed({"ok\n", "bad \xC3\x28 text\n", "after\n"}, false);
  EXPECT_EQ(bad_utf8.lines, (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(bad_utf8.ended);
}

TEST(MessageWriter, WritesOneLinePerMessage) {
  asio::io_context io;
  auto pair = ipc::local_stream_pair(io.get_executor());
  ASSERT_TRUE(pair);
  auto [unused, wr] = std::move(*pair->first).split();
  auto got = run_for(io, [](ipc::PipeWriteHalf& wr, ipc::LocalStream& peer) -> asio::awaitable<std::string> {
    // Named, not temporaries: GCC 12 mishandles braced temporaries inside co_await.
    Status s;
    s.version = "1";
    const ControlMessage status{ControlMessage::Status{s}};
    const ControlMessage points{ControlMessage::Points{}};
    EXPECT_TRUE(co_await write_ui_message(wr, status));
    EXPECT_TRUE(co_await write_ui_message(wr, points));
    // Ends the stream for the peer; without it the read loop below would wait for more bytes after
    // the second message.
    EXPECT_TRUE(wr.shutdown_write());
    std::string all;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = co_await peer.read_some(buf);
      if (!n || *n == 0) co_return all;
      all.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }(wr, *pair->second));
  ASSERT_TRUE(got);
  ASSERT_EQ(std::count(got->begin(), got->end(), '\n'), 2);
  // Only the second line is compared in full. An empty list must be written as [] and not left out
  // or null, and the text must end right after its line feed.
  EXPECT_EQ(got->substr(got->find('\n') + 1), "{\"type\":\"points\",\"points\":[]}\n");
}

}  // namespace
}  // namespace orvel::core::local

namespace orvel::core::local {
namespace {

// The whole control-pipe path over a real pipe: a client's lines through the reader task and
// the line parser, and one response per non-blank line written back in order.
TEST(ControlPipe, RequestsAndResponsesOverARealPipe) {
  // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
  // pointer to a literal. The fresh directory keeps the fixed pipe name from colliding with
  // another run.
  char tmpl[] = "/tmp/orvel-control-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  asio::io_context io;
  ipc::ListenerOptions lo;
  lo.dir = dir;
  auto listener = ipc::create_listener(io.get_executor(), ipc::kControlPipeName, false, lo);
  ASSERT_TRUE(listener);

  // Service side: a minimal handler answering every request with its id, guarded as the
  // service's own connection tasks are.
  auto handler = [&]() -> asio::awaitable<void> {
    auto accepted = co_await listener->accept_within(5s);
    // EXPECT followed by co_return, because the ASSERT macros use a plain return, which a
    // coroutine may not contain.
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    auto [rd, wr] = std::move(*accepted->stream).split();
    auto [tx, rx] = async::channel<std::string>(kLineQueue);
    asio::co_spawn(co_await asio::this_coro::executor, read_ui_requests(std::move(rd), std::move(tx)),
                   asio::detached);
    for (;;) {
      auto line = co_await rx.receive_within(5s);
      if (!line) co_return;
      auto outcome = parse_line(*line);
      ControlMessage reply;
      if (auto* r = std::get_if<Request>(&outcome)) {
        reply.value = ControlMessage::Response{Response::success(r->id)};
      } else if (auto* bad = std::get_if<Response>(&outcome)) {
        reply.value = ControlMessage::Response{*bad};
      } else {
        // A blank line gets no reply at all, not even an empty one, so the client sees fewer
        // replies than lines.
        continue;
      }
      if (!co_await write_ui_message(wr, reply)) co_return;
    }
  };
  asio::co_spawn(io, ipc::guard_connection("test", "control client", handler(), ipc::PipeCloser()), asio::detached);

  ipc::ConnectOptions co;
  co.dir = dir;
  auto replies = run_for(io, [](ipc::ConnectOptions co) -> asio::awaitable<std::string> {
    auto client = co_await ipc::connect_local_pipe(std::string(ipc::kControlPipeName), co);
    EXPECT_TRUE(client);
    if (!client) co_return "";
    // Two lines of valid UTF-8 whose faults the parser quotes only in part.
    const std::string lines =
        "{\"id\":1,\"cmd\":\"get_status\"}\r\n\n   \n[]\n\xC3\xA9\n{\"id\":1,\"cmd\":\xE2\x82\xAC}\n"
        "{\"id\":2,\"cmd\":\"end_incoming_session\"}\nunfinished";
    EXPECT_TRUE(co_await (*client)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size())));
    // Closing the write side lets the reader reach the end of the stream and close the queue; the
    // handler then returns, which in turn ends the read loop below.
    EXPECT_TRUE((*client)->shutdown_write());
    std::string all;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = co_await (*client)->read_some(buf);
      if (!n || *n == 0) co_return all;
      all.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }(co));
  // Removed before the assertions, since a failing ASSERT leaves the test at once and would leave
  // the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(replies);
  // EF BF BD is U+FFFD, put where the parser's quotation broke off inside é or €. For the second
  // of these, `"cmd":` ends at column 14, so the fault is at 15.
  EXPECT_EQ(*replies,
            "{\"type\":\"response\",\"id\":1,\"ok\":true,\"error\":null,\"message\":null,\"data\":null}\n"
            "{\"type\":\"response\",\"id\":0,\"ok\":false,\"error\":\"bad_request\","
            "\"message\":\"invalid type: sequence, expected struct Request at line 1 column 2\",\"data\":null}\n"
            "{\"type\":\"response\",\"id\":0,\"ok\":false,\"error\":\"bad_request\","
            "\"message\":\"invalid JSON: invalid literal; last read: '\xEF\xBF\xBD' at line 1 column 1\",\"data\":null}\n"
            "{\"type\":\"response\",\"id\":0,\"ok\":false,\"error\":\"bad_request\","
            "\"message\":\"invalid JSON: invalid literal; last read: '\\\"cmd\\\":\xEF\xBF\xBD' at line 1 column 15\","
            "\"data\":null}\n"
            "{\"type\":\"response\",\"id\":2,\"ok\":true,\"error\":null,\"message\":null,\"data\":null}\n");
}

}  // namespace
}  // namespace orvel::core::local

namespace orvel::core::local {
namespace {

// Keeps log lines in memory as "target: message" so the test can compare them. The lock covers the
// append, since a sink may be called from more than one thread.
struct CapturingSink : log::Sink {
  std::mutex mutex;
  std::vector<std::string> lines;
  void write(log::Level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex);
    lines.push_back(fmt::format("{}: {}", target, message));
  }
};

// A fault inside one client's task is logged and ends that client's connection; the next
// client on the same pipe is served as usual.
TEST(ControlPipe, AnExceptionEndsOnlyItsOwnConnection) {
  char tmpl[] = "/tmp/orvel-control-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  auto sink = std::make_shared<CapturingSink>();
  log::set_sink(sink);
  asio::io_context io;
  ipc::ListenerOptions lo;
  lo.dir = dir;
  auto listener = ipc::create_listener(io.get_executor(), ipc::kControlPipeName, false, lo);
  ASSERT_TRUE(listener);

  // Answers each line; "boom" makes it write a status it cannot serialize.
  auto serve = [](std::unique_ptr<ipc::LocalStream> stream) -> asio::awaitable<void> {
    auto [rd, wr] = std::move(*stream).split();
    auto [tx, rx] = async::channel<std::string>(kLineQueue);
    asio::co_spawn(co_await asio::this_coro::executor, read_ui_requests(std::move(rd), std::move(tx)),
                   asio::detached);
    for (;;) {
      auto line = co_await rx.receive_within(5s);
      if (!line) co_return;
      ControlMessage reply{ControlMessage::Response{Response::success(7)}};
      if (*line == "boom") {
        Status broken;
        // C3 alone is an unfinished two-byte character, so serializing the status throws. The
        // exception leaves write_ui_message and then this coroutine, and reaches the guard wrapped
        // around it.
        broken.name = "\xC3";
        reply.value = ControlMessage::Status{broken};
      }
      if (!co_await write_ui_message(wr, reply)) co_return;
    }
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto accepted = co_await listener->accept_within(5s);
      if (!accepted) co_return;
      // Taken before the stream is moved into the task. The guard needs its own handle to end the
      // connection, because the detached reader still owns the read half after the serving
      // coroutine has failed.
      const auto connection = accepted->stream->closer();
      auto task = serve(std::move(accepted->stream));
      // Each connection runs as its own detached task, so the loop goes straight back to accepting
      // and a failure in one task does not unwind through it.
      asio::co_spawn(co_await asio::this_coro::executor,
                     ipc::guard_connection("test", "control client", std::move(task), connection), asio::detached);
    }
  }, asio::detached);

  ipc::ConnectOptions co;
  co.dir = dir;
  // Sends the lines and reads until the first line feed or the end of the stream. It never shuts
  // down its write side, so an empty result means the service closed the connection.
  auto exchange = [](ipc::ConnectOptions co, std::string lines) -> asio::awaitable<std::string> {
    auto client = co_await ipc::connect_local_pipe(std::string(ipc::kControlPipeName), co);
    EXPECT_TRUE(client);
    if (!client) co_return "";
    EXPECT_TRUE(co_await (*client)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size())));
    std::string all;
    std::array<std::uint8_t, 4096> buf{};
    while (all.find('\n') == std::string::npos) {
      auto n = co_await (*client)->read_some(buf);
      if (!n || *n == 0) break;
      all.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return all;
  };
  // The first client's connection ends without an answer while its own end stays open.
  auto answers = run_for(io, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    // The {} after "boom" is the probe: this service answers any other line, so had the connection
    // survived, a reply would have come back here. The second exchange starts only after the first
    // has ended.
    auto first = co_await exchange(co, "boom\n{}\n");
    auto second = co_await exchange(co, "{\"id\":7,\"cmd\":\"get_status\"}\n");
    co_return std::pair{first, second};
  }());
  // Done before the assertions, as an early return would leave the capturing sink installed for
  // later tests.
  log::set_sink(nullptr);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(answers);
  EXPECT_EQ(answers->first, "");
  EXPECT_EQ(answers->second, "{\"type\":\"response\",\"id\":7,\"ok\":true,\"error\":null,\"message\":null,\"data\":null}\n");
  // Exactly one entry: the fault is logged once, and the connection served normally adds nothing.
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"test: control client: serializable"}));
}

}  // namespace
}  // namespace orvel::core::local
