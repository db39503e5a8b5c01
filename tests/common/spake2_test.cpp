/*
 * Checks our SPAKE2 against an independent implementation and against bad peer messages. A Python
 * child computes the other half of the exchange: each side sends one message, finishes with the
 * other's, and the two keys are compared as hex. The last test needs no child and feeds altered
 * messages to finish, which must refuse them.
 */
#include "common/spake2.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_util.hpp"

// POSIX leaves this declaration to the program; posix_spawn needs it to hand on the environment.
extern char** environ;

namespace orvel::common {
namespace {

using testing::from_hex;
using testing::to_hex;

// The published python3-spake2 package, run as a child process talking hex lines.
class PythonPeer {
 public:
  explicit PythonPeer(std::vector<std::string> args) {
    const char* root = std::getenv("ORVEL_SOURCE_DIR");
    std::string script = std::string(root ? root : ".") + "/tests/common/spake2_peer.py";
    int in[2], out[2];
    // On failure pid_ stays -1, so started() is false and the test stops at its assertion.
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Runs after the two dup2 actions, which need the originals. A child that kept in[1] would
    // hold its own input open and never see end of file.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> argv_s{"/usr/bin/python3", "-I", script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_s, which must not change or go away before posix_spawn
    // returns.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // While the parent held this write end, a dead child would give no end of file, and read_line
    // would wait out its whole timeout.
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~PythonPeer() {
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
    if (pid_ > 0) {
      // The child may still be waiting for input, so it is killed, not asked to finish, and then
      // reaped.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // One line, waiting at most 30 seconds; empty on failure.
  std::string read_line() {
    while (true) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      // The limit applies to each wait, so it starts again after each chunk. Bytes past the
      // newline stay in buffer_ for the next call.
      pollfd p{from_child_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return {};
      char chunk[512];
      ssize_t n = read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void write_line(const std::string& line) {
    std::string l = line + "\n";
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(::write(to_child_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  std::string buffer_;
};

TEST(Spake2, BlindingPointsMatchThePublishedPackage) {
  PythonPeer py({"points"});
  ASSERT_TRUE(py.started());
  // The child prints M first, then N, so these two reads must keep their order.
  EXPECT_EQ(py.read_line(), to_hex(spake2_point_m()));
  EXPECT_EQ(py.read_line(), to_hex(spake2_point_n()));
}

TEST(Spake2, InteroperatesWithThePublishedPackageInBothRoles) {
  const Bytes id_a = {0, 0, 0x30, 0x39}, id_b = {0x00, 0xBC, 0x61, 0x4E};
  Bytes password(32);
  for (std::size_t i = 0; i < 32; ++i) password[i] = static_cast<std::uint8_t>(i * 7 + 1);
  Bytes other = password;
  // One flipped bit, 218 to 219 in the last byte, must be enough to give a different key.
  other[31] ^= 1;
  struct Case {
    Spake2Side ours;
    const Bytes* theirs_password;
    bool same_key;
  };
  const Case cases[] = {{Spake2Side::A, &password, true}, {Spake2Side::B, &password, true},
                        {Spake2Side::A, &other, false},   {Spake2Side::B, &other, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ours == Spake2Side::A ? "ours A" : "ours B") + (c.same_key ? ", same password" : ", other password"));
    PythonPeer py({c.ours == Spake2Side::A ? "B" : "A", to_hex(*c.theirs_password), to_hex(id_a), to_hex(id_b)});
    ASSERT_TRUE(py.started());
    Spake2State ours = Spake2State::start(c.ours, password, id_a, id_b);
    // One side byte and a 32-byte group element, so 66 hex digits in the child's line.
    ASSERT_EQ(ours.message().size(), 33u);
    EXPECT_EQ(ours.message()[0], static_cast<std::uint8_t>(c.ours));
    std::string theirs = py.read_line();
    ASSERT_EQ(theirs.size(), 66u) << theirs;
    py.write_line(to_hex(ours.message()));
    auto key = ours.finish(from_hex(theirs));
    // finish succeeds even when the passwords differ; only comparing the keys reveals it. Callers
    // therefore need their own key confirmation.
    ASSERT_TRUE(key);
    std::string their_key = py.read_line();
    ASSERT_EQ(their_key.size(), 64u) << their_key;
    EXPECT_EQ(to_hex(key->view()) == their_key, c.same_key);
  }
}

TEST(Spake2, FinishRefusesBadPeerMessages) {
  const Bytes pw(32, 5), id_a = {0, 0, 0, 1}, id_b = {0, 0, 0, 2};
  Spake2State peer = Spake2State::start(Spake2Side::B, pw, id_a, id_b);
  Bytes good = peer.message();
  auto with_side = [](Bytes m, std::uint8_t side) { m[0] = side; return m; };
  Bytes not_a_point = good;
  std::fill(not_a_point.begin() + 1, not_a_point.end(), 0xFF);
  Bytes identity(33, 0);
  // Side byte B, then 1 and zeros: the encoding of the neutral element, which would make the
  // shared secret independent of the secret scalars.
  identity[0] = 0x42;
  identity[1] = 1;

  struct Case {
    const char* name;
    Bytes message;
    bool reflect = false;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"32 bytes", Bytes(good.begin() + 1, good.end())},
      {"34 bytes", [&] { Bytes m = good; m.push_back(0); return m; }()},
      {"same side", with_side(good, 0x41)},
      {"unknown side", with_side(good, 0x53)},
      {"not a point", not_a_point},
      {"identity", identity},
      {"reflected", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spake2State ours = Spake2State::start(Spake2Side::A, pw, id_a, id_b);
    // Our own message exists only after start, so this case is built here. Relabelled as side B it
    // passes the side check, and finish has to recognise its body.
    Bytes m = c.reflect ? with_side(ours.message(), 0x42) : c.message;
    EXPECT_FALSE(ours.finish(m));
  }
  // Sanity: the good message does finish, and only once.
  Spake2State ours = Spake2State::start(Spake2Side::A, pw, id_a, id_b);
  auto a = ours.finish(good);
  auto b = peer.finish(ours.message());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
  // A state is used up by finish, which is why the loop above starts a new one for each case.
  EXPECT_FALSE(ours.finish(good));
}

}  // namespace
}  // namespace orvel::common
