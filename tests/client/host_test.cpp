/*
 * Runs the host program as a child process and plays the service for it over real Unix sockets. A
 * small wrapper starts the child with its standard input and output on pipes; each test then
 * scripts the service's messages, reads what the host sends back and judges the exit status.
 * Status 0 stands for a session that ended normally, 1 for a refusal or failure, and 2 for
 * arguments the host does not accept.
 */
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "streams.hpp"

namespace orvel::test {
namespace {

using M = common::SessionMessage;
using S2V = core::ipc::ServiceToViewer;
using V2S = core::ipc::ViewerToService;

// orvel-host on its own process, its standard input and output ours.
struct HostProgram {
  // A value of -1 means there is no child to kill: the start failed, or wait has already collected
  // it.
  pid_t pid = -1;
  int input = -1, output = -1;

  // `env` is added to the test's own environment.
  explicit HostProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    // The given entries come before the inherited ones, so a lookup that takes the first match
    // finds the test's value.
    std::vector<std::string> env_text(env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    // Pointers are taken only once env_text is complete, because a growing vector moves its
    // strings.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid = ::fork();
    // In the child the pipes become descriptors 0 and 1, while standard error stays the test's. If
    // execve fails, _exit leaves with 127 without running exit handlers, which would remove the
    // pipe directory the parent still uses.
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      std::string program = ORVEL_HOST_PROGRAM;
      argv.push_back(program.data());
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent has closed the child's ends, so reading output reaches its end once the child is
    // gone.
    input = in[1];
    output = out[0];
  }
  ~HostProgram() {
    // Kills a child that a failed test left running, and collects it so that no zombie stays.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
  }
  // The caller supplies the line feed. A failed write is ignored here and shows in what the test
  // expects next.
  void type(const std::string& line) { (void)!::write(input, line.data(), line.size()); }
  // Exit status, or -1 when it did not end in time; the limit is for a loaded machine, where the
  // sanitized program's start alone can take seconds.
  int wait(std::chrono::milliseconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Forgotten once collected, because the system may give the number to another process that
        // the destructor would then kill.
        pid = -1;
        // A child ended by a signal has no exit status and is reported as 128.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Blocks until the child closes its output, so call it after wait.
  std::string all_output() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(output, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(HostProgram, AnswersTheOfferPrintsEventsSendsInputAndKeepsASnapshot) {
  PipeServer server(unique_pipe_name());
  // The unique pipe name makes the snapshot's path unique as well.
  const std::string snapshot = (pipe_dir() / (server.name() + ".ppm")).string();
  HostProgram host({"--pipe", server.name(), "--snapshot", snapshot});
  ASSERT_TRUE(server.accept());
  server.send(S2V::Offer{});
  auto choose = server.receive();
  ASSERT_TRUE(choose);
  // With no password given, the host has to choose the authorized mode by itself.
  EXPECT_TRUE(*choose == V2S(V2S::Choose{common::AuthMode::Authorized, std::nullopt}));
  server.send(S2V::Established{common::AuthMode::Authorized});

  const auto units = encode_stream({false, false, 64, 48, 1, 0});
  ASSERT_EQ(units.size(), 1u);
  server.send_session(M::VideoFrame{0, 64, 48, common::VideoCodec::H264, true, 0, units[0].data});
  host.type("{\"cmd\":\"select_all\"}\n");
  auto command = server.receive();
  ASSERT_TRUE(command);
  // The JSON line typed into standard input must arrive as the matching binary session message.
  EXPECT_TRUE(*command == V2S(V2S::Session{M::SelectAll{}}));

  server.send(S2V::Closed{common::CloseReason::LocalUserClosed});
  EXPECT_EQ(host.wait(), 0);
  const std::string out = host.all_output();
  // Both lines are searched as one string, so nothing may be printed between the two events.
  EXPECT_NE(out.find("{\"event\":\"offer\",\"locked_out_secs\":null}\n{\"event\":\"established\",\"mode\":\"authorized\"}\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"codec":"h264","event":"video_info","height":48,"monitor":0,"width":64})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"event":"closed","reason":"LocalUserClosed"})"), std::string::npos) << out;

  std::ifstream ppm(snapshot, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  ppm >> magic >> w >> h >> max;
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  // Skips the single white space byte that ends the PPM header; the pixels start right after it.
  ppm.get();
  // Three bytes a pixel: 64 * 48 * 3 = 9216. The test asks only that so many are there, not what
  // color they have.
  std::vector<char> pixels(64 * 48 * 3);
  ppm.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  EXPECT_EQ(ppm.gcount(), static_cast<std::streamsize>(pixels.size()));
  std::filesystem::remove(snapshot);
}

// A refusal or a failure of the session is the host's failure too.
TEST(HostProgram, ExitsWithFailureAfterARejectionOrAFailure) {
  const std::vector<std::pair<const char*, S2V>> cases{
      {"wrong password", S2V::Rejected{{common::RejectReason::WrongPassword{4}}}},
      {"locked out", S2V::Rejected{{common::RejectReason::LockedOut{300}}}},
      {"denied", S2V::Rejected{{common::RejectReason::Denied{}}}},
      {"busy", S2V::Rejected{{common::RejectReason::Busy{}}}},
      {"failed", S2V::Failed{"no route to the Point"}},
  };
  for (const auto& [name, refusal] : cases) {
    SCOPED_TRACE(name);
    PipeServer server(unique_pipe_name());
    HostProgram host({"--pipe", server.name()});
    ASSERT_TRUE(server.accept());
    server.send(refusal);
    // The session still closes after the refusal, here without a reason, and that must not turn
    // the failure into success.
    server.send(S2V::Closed{std::nullopt});
    EXPECT_EQ(host.wait(), 1);
  }
}

// The password comes from the environment, never the command line, and goes out as a JSON string
// whatever it holds.
TEST(HostProgram, AnswersTheOfferWithThePasswordFromTheEnvironment) {
  // Quotes, a backslash and a tab all need escaping in JSON. The comparison is made on the decoded
  // message, so a wrong escape shows as a different password.
  const std::string password = "a \"quoted\" \\ back\tslash";
  PipeServer server(unique_pipe_name());
  HostProgram host({"--pipe", server.name()}, {"ORVEL_PASSWORD=" + password});
  ASSERT_TRUE(server.accept());
  server.send(S2V::Offer{});
  auto choose = server.receive();
  ASSERT_TRUE(choose);
  EXPECT_TRUE(*choose == V2S(V2S::Choose{common::AuthMode::Password, password}));
  server.send(S2V::Established{common::AuthMode::Password});
  server.send(S2V::Closed{common::CloseReason::LocalUserClosed});
  EXPECT_EQ(host.wait(), 0);

  // The password as an argument is refused with status 2, before any pipe is needed.
  HostProgram old_form({"--pipe", server.name(), "--password", password});
  EXPECT_EQ(old_form.wait(), 2);
}

// The service's answer to "connect" ends the host at once when it is an error; a Point ID that is
// no number is refused before anything is sent.
TEST(HostProgram, StopsAtOnceWhenTheServiceRefusesTheConnect) {
  // One listener serves all the cases; each accept replaces the connection of the host before.
  PipeServer control("Vantorelle.control");
  const std::vector<std::pair<std::string, std::string>> refusals{
      {"no_such_point", "There is no such Point."},
      {"not_connected", "Not connected to the server."},
      {"bad_request", "The request is not valid: \"target\"."},
  };
  for (const auto& [error, message] : refusals) {
    SCOPED_TRACE(error);
    HostProgram host({"--target", "42"});
    ASSERT_TRUE(control.accept());
    // A status line comes before any answer. It carries an id of 1 and ok of true one level down,
    // which must not pass for the response to the request with id 1.
    control.write_text(R"({"type":"status","status":{"id":1,"ok":true}})" "\n");
    auto request = control.receive_line();
    ASSERT_TRUE(request);
    // The target goes out as a JSON number, without quotes.
    EXPECT_EQ(*request, R"({"id":1,"cmd":"connect","target":42})");
    nlohmann::json answer{{"type", "response"}, {"id", 1},          {"ok", false},
                          {"error", error},     {"message", message}, {"data", nullptr}};
    control.write_text(answer.dump() + "\n");
    EXPECT_EQ(host.wait(), 1);
  }
  // The second value would add a field if it were pasted into the request, and 4294967296 is 2^32,
  // one more than 32 unsigned bits hold.
  for (const char* target : {"abc", "42 ,\"admin\":1", "-1", "4294967296", ""}) {
    SCOPED_TRACE(target);
    HostProgram host({"--target", target});
    EXPECT_EQ(host.wait(), 2);
    // The host has already ended, so a connection it had made would be waiting in the backlog and
    // a short limit is enough.
    EXPECT_FALSE(control.accept(200ms));
  }
}

}  // namespace
}  // namespace orvel::test
