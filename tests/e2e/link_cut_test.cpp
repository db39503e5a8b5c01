// Large files both ways while the direct link is cut on loopback for longer than its idle limit:
// each transfer ends with its file byte for byte, or with an error, never done with other bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/json.hpp"
#include "e2e/fixture.hpp"
#include "e2e/support.hpp"

namespace orvel::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

constexpr std::size_t kFileSize = 256u << 20;

// Writes `size` bytes of a seeded pattern, a chunk at a time.
void write_pattern(const fs::path& path, std::size_t size, unsigned seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint32_t x = seed * 2654435761u + 11;
  std::string chunk(1u << 20, '\0');
  for (std::size_t left = size; left > 0;) {
    auto n = std::min(left, chunk.size());
    for (std::size_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      chunk[i] = static_cast<char>(x >> 24);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::string ca(1u << 20, '\0'), cb(1u << 20, '\0');
  for (;;) {
    fa.read(ca.data(), static_cast<std::streamsize>(ca.size()));
    fb.read(cb.data(), static_cast<std::streamsize>(cb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(ca.data(), cb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
  }
}

struct TransferEnd {
  std::string state;
  std::optional<std::string> error;
};

class LinkCut : public HostSession {
 protected:
  // Reads the host's lines until `stop` holds or the limit: notes path changes and transfer ends.
  template <class Stop>
  bool read_until(Stop stop, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!stop()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = host_->line(left);
      if (!line) return false;
      auto v = json::parse(*line);
      if (!v) continue;
      auto* event = v->find("event");
      if (!event || !event->as_string()) continue;
      if (*event->as_string() == "path") {
        auto* direct = v->find("direct");
        direct_ = direct && direct->as_bool() && *direct->as_bool();
        continue;
      }
      if (*event->as_string() != "transfer") continue;
      auto transfer = *v->find("transfer")->as_unsigned();
      auto state = *v->find("state")->as_string();
      if (state == "running") continue;
      TransferEnd e{state, std::nullopt};
      if (auto* error = v->find("error")->as_string()) e.error = *error;
      ended_[transfer] = e;
    }
    return true;
  }

  std::optional<bool> direct_;
  std::map<std::uint64_t, TransferEnd> ended_;
};

TEST_F(LinkCut, TransfersEndWholeOrWithAnErrorWhenTheDirectLinkIsCut) {
  const auto up = local_ / "up.bin";
  write_pattern(up, kFileSize, 1);
  const auto down_source = remote_ / "down.bin";
  write_pattern(down_source, kFileSize, 2);
  const auto into = local_ / "into";
  fs::create_directories(into);
  ASSERT_TRUE(read_until([&] { return direct_ == true; }, 30s)) << "the session did not go direct";

  // Each source stops after its first read until the link is cut: each transfer is in the middle
  // when the link goes, however fast the build. The library moves one file at a time, so the
  // download begins once the upload has ended, still behind the cut.
  ReadHold up_hold(up, 1), down_hold(down_source, 1);
  ASSERT_TRUE(up_hold.ok() && down_hold.ok()) << "fanotify permission events are not available here";
  host_->command(fmt::format(R"({{"cmd":"upload","transfer":1,"local":{},"remote_dir":{}}})", quoted(up.string()),
                             quoted(remote_.string())));
  host_->command(fmt::format(R"({{"cmd":"download","transfer":2,"remote":{},"is_dir":false,"local_dir":{}}})",
                             quoted(down_source.string()), quoted(into.string())));
  ASSERT_TRUE(up_hold.wait_held(60s)) << "the upload did not start";
  {
    // Both direct endpoints are this process's only UDP sockets besides the server's probe port.
    auto ports = own_udp_ports();
    ports.erase(*server.udp_port());
    ASSERT_GE(ports.size(), 2u);
    UdpBlock block;
    for (auto port : ports) {
      if (!block.add(port)) GTEST_SKIP() << "iptables is not available here";
    }
    up_hold.release();
    // The host's lines are read meanwhile, so that its output never fills.
    for (const auto deadline = Clock::now() + 600s; !down_hold.wait_held(0ms);) {
      ASSERT_LT(Clock::now(), deadline) << "the download did not start";
      (void)read_until([] { return false; }, 200ms);
    }
    down_hold.release();
    // Past the link's idle limit the path falls back to the relay; the rules go either way.
    EXPECT_TRUE(read_until([&] { return direct_ == false || ended_.size() == 2; }, 60s));
  }
  ASSERT_TRUE(read_until([&] { return ended_.size() == 2; }, 600s)) << "a transfer did not end";

  const std::pair<std::uint64_t, std::pair<fs::path, fs::path>> files[] = {
      {1, {up, remote_ / "up.bin"}}, {2, {down_source, into / "down.bin"}}};
  for (const auto& [transfer, paths] : files) {
    const auto& e = ended_[transfer];
    std::cout << "transfer " << transfer << ": " << e.state << " " << e.error.value_or("") << "\n";
    if (e.state == "done") {
      EXPECT_TRUE(same_bytes(paths.first, paths.second)) << "transfer " << transfer << " done with other bytes";
    } else {
      EXPECT_EQ(e.state, "failed");
      EXPECT_TRUE(e.error && !e.error->empty()) << "transfer " << transfer << " ended without an error";
      EXPECT_FALSE(fs::exists(paths.second)) << "transfer " << transfer;
    }
  }
}

}  // namespace
}  // namespace orvel::e2e
