#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "harness.hpp"
#include "streams.hpp"

namespace orvel::test {
namespace {

using M = common::SessionMessage;
using S2V = core::ipc::ServiceToViewer;
using V2S = core::ipc::ViewerToService;

// orvel-host on its own process, its standard input and output ours.
struct HostProgram {
  pid_t pid = -1;
  int input = -1, output = -1;

  explicit HostProgram(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid = ::fork();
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
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = out[0];
  }
  ~HostProgram() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
  }
  void type(const std::string& line) { (void)!::write(input, line.data(), line.size()); }
  // Exit status, or -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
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
  const std::string snapshot = (pipe_dir() / (server.name() + ".ppm")).string();
  HostProgram host({"--pipe", server.name(), "--snapshot", snapshot});
  ASSERT_TRUE(server.accept());
  server.send(S2V::Offer{});
  auto choose = server.receive();
  ASSERT_TRUE(choose);
  EXPECT_TRUE(*choose == V2S(V2S::Choose{common::AuthMode::Authorized, std::nullopt}));
  server.send(S2V::Established{common::AuthMode::Authorized});

  const auto units = encode_stream({false, false, 64, 48, 1, 0});
  ASSERT_EQ(units.size(), 1u);
  server.send_session(M::VideoFrame{0, 64, 48, common::VideoCodec::H264, true, 0, units[0].data});
  host.type("{\"cmd\":\"select_all\"}\n");
  auto command = server.receive();
  ASSERT_TRUE(command);
  EXPECT_TRUE(*command == V2S(V2S::Session{M::SelectAll{}}));

  server.send(S2V::Closed{common::CloseReason::LocalUserClosed});
  EXPECT_EQ(host.wait(), 0);
  const std::string out = host.all_output();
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
  ppm.get();
  std::vector<char> pixels(64 * 48 * 3);
  ppm.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  EXPECT_EQ(ppm.gcount(), static_cast<std::streamsize>(pixels.size()));
  std::filesystem::remove(snapshot);
}

}  // namespace
}  // namespace orvel::test
