/*
 * Checks the client library from the outside: nm lists its dynamic symbols, a C program loads it
 * in a child process, and a viewer session is opened through the loaded library with a null frame
 * callback. The first two checks share a helper that captures a command's output and its wait
 * status, so a failed expectation can print what the command said.
 */
#include <sys/wait.h>

#include <cstdio>
#include <set>

#include "harness.hpp"

namespace orvel::test {
namespace {

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

TEST(Exports, TheLibraryShowsExactlyTheSevenFunctions) {
  int status = 0;
  const std::string out = run(std::string("nm -D --defined-only ") + ORVEL_CLIENT_LIBRARY, &status);
  ASSERT_EQ(status, 0);
  std::set<std::string> names;
  char type;
  char name[512];
  for (const char* line = out.c_str(); *line;) {
    unsigned long long address;
    // A line such as "0000000000001120 T orvel_version" gives the name orvel_version. The type
    // letter is read but not compared, so an exported variable would fail the test too.
    if (std::sscanf(line, "%llx %c %511s", &address, &type, name) == 3) names.insert(name);
    const char* next = std::strchr(line, '\n');
    if (!next) break;
    line = next + 1;
  }
  const std::set<std::string> expected = {"orvel_control_open", "orvel_control_send", "orvel_control_close",
                                          "orvel_viewer_open",  "orvel_viewer_send",  "orvel_viewer_close",
                                          "orvel_version"};
  EXPECT_EQ(names, expected) << out;
}

// The C host in its own process, with a pipe directory of its own.
TEST(Exports, CHostFindsTheInterfaceRules) {
  char tmpl[] = "/tmp/orvel-host-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  int status = 0;
  const std::string out =
      run(std::string("ORVEL_PIPE_DIR=") + tmpl + " " + ORVEL_CLIENT_TEST_HOST + " " + ORVEL_CLIENT_LIBRARY + " 2>&1", &status);
  std::filesystem::remove_all(tmpl);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
}

TEST(Exports, AViewerWithoutFrameCallbackStillGetsEvents) {
  Recorder r;
  PipeServer server(unique_pipe_name());
  ClientHandle* h = library().viewer_open(server.name().c_str(), nullptr, &Recorder::on_message, &r);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(server.accept());
  common::SessionMessage::VideoFrame frame;
  frame.monitor = 1;
  // The frame goes out first, with no callback to take it. The path event arriving after it shows
  // that the session went on.
  server.send_session(frame);
  server.send(core::ipc::ServiceToViewer::Path{true});
  EXPECT_TRUE(r.wait_for_message(R"({"direct":true,"event":"path"})"));
  library().viewer_close(h);
}

}  // namespace
}  // namespace orvel::test
