/*
 * Opens control sessions through the library's C functions against a local socket server and
 * compares the messages that reach the recorder. Lines go both ways until the service hangs up,
 * can't be reached or sends bytes that are not UTF-8. The host is then told "disconnected" once,
 * and the tests that send afterwards get -1. A close by the host ends the session without that
 * message.
 */
#include "harness.hpp"

namespace orvel::test {
namespace {

constexpr const char* kDisconnected = R"({"type":"disconnected"})";

// The recorder is declared before the handle because opening the session hands out its address. It
// is also destroyed after the destructor body has closed the session.
struct Control {
  Recorder recorder;
  ClientHandle* handle = library().control_open(&Recorder::on_message, &recorder);
  ~Control() {
    if (handle) library().control_close(handle);
  }
  int32_t send(const char* text) { return library().control_send(handle, text); }
};

TEST(ControlSession, WithoutAServiceOneDisconnectedAndSendsRefused) {
  Control c;
  ASSERT_TRUE(c.recorder.wait_for_message(kDisconnected));
  // Leaves time for a second "disconnected" to arrive, which the exact comparison would then
  // catch.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c.recorder.messages(), std::vector<std::string>{kDisconnected});
  EXPECT_EQ(c.send("{}"), -1);
}

TEST(ControlSession, ABusyPipeIsGivenUpAfterFiftyAttempts) {
  // No room in the backlog: the one place is taken by a connection nobody accepts.
  PipeServer server("Vantorelle.control", 0);
  int filler = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, server.path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto start = Clock::now();
  Control c;
  ASSERT_TRUE(c.recorder.wait_for_message(kDisconnected, 10s));
  const auto took = Clock::now() - start;
  // Giving up at the first refusal would end far sooner than this. The upper bound leaves room for
  // a slow machine.
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 6s);
  ::close(filler);
}

TEST(ControlSession, RelaysLinesBothWaysAsTheyAre) {
  PipeServer server("Vantorelle.control");
  Control c;
  // Queued before the pipe is open, written in order once it is.
  EXPECT_EQ(c.send(R"({"id":1,"cmd":"get_status"})"), 0);
  // An empty text is still a line, and the server receives it as one.
  EXPECT_EQ(c.send(""), 0);
  ASSERT_TRUE(server.accept());
  EXPECT_EQ(server.receive_line(), R"({"id":1,"cmd":"get_status"})");
  EXPECT_EQ(server.receive_line(), "");

  // The length is given because the text holds a NUL, at which a C string would end. This line is
  // absent from the expected list: it is skipped and the session goes on.
  const std::string nul_line("{\"a\":\0}\n", 8);
  server.write_text("{\"type\":\"status\"}\r\n\n");
  server.write_text(nul_line);
  // A CR is part of the line unless a line feed follows it, also on a last line without one.
  server.write_text("bare\rcr\n{\"last\":true}\r");
  server.close_client();
  ASSERT_TRUE(c.recorder.wait_for_message(kDisconnected));
  const std::vector<std::string> expected = {R"({"type":"status"})", "", "bare\rcr", "{\"last\":true}\r", kDisconnected};
  EXPECT_EQ(c.recorder.messages(), expected);
  EXPECT_EQ(c.send("{}"), -1);
}

TEST(ControlSession, ALineThatIsNotUtf8EndsTheSession) {
  PipeServer server("Vantorelle.control");
  Control c;
  ASSERT_TRUE(server.accept());
  // The line before the bad bytes is delivered, the one after them is not.
  server.write_text("{\"ok\":1}\n\xff\xfe\n{\"never\":1}\n");
  ASSERT_TRUE(c.recorder.wait_for_message(kDisconnected));
  const std::vector<std::string> expected = {R"({"ok":1})", kDisconnected};
  EXPECT_EQ(c.recorder.messages(), expected);
  EXPECT_TRUE(server.peer_closed());
}

TEST(ControlSession, ClosingEndsTheSessionWithoutTellingTheHost) {
  PipeServer server("Vantorelle.control");
  auto c = std::make_unique<Control>();
  ASSERT_TRUE(server.accept());
  server.write_text("{\"type\":\"points\"}\n");
  ASSERT_TRUE(c->recorder.wait_for_message(R"({"type":"points"})"));
  // Only the session is closed; the Control object and its recorder live on, so the pointer stays
  // valid. Clearing the handle keeps the destructor from closing it a second time.
  Recorder* r = &c->recorder;
  library().control_close(c->handle);
  c->handle = nullptr;
  EXPECT_TRUE(server.peer_closed());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r->messages(), std::vector<std::string>{R"({"type":"points"})"});
}

}  // namespace
}  // namespace orvel::test
