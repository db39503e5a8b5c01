// Files both ways between the library's example host and the target's real file worker, through
// both services, the worker acting as an unprivileged user signed in at a console socket of the
// suite's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "common/json.hpp"
#include "e2e/fixture.hpp"
#include "e2e/support.hpp"
#include "files/test_user.hpp"

namespace orvel::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;

std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 11;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Read whole at once: a stream iterator takes seconds for 64 MiB under the sanitizers.
std::optional<std::string> contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Every name below `root` with its content ("/" for a folder).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> t;
  for (auto& e : fs::recursive_directory_iterator(root))
    t[fs::relative(e.path(), root).string()] = e.is_directory() ? "/" : contents(e.path()).value_or("?");
  return t;
}

struct Ended {
  std::string state;
  std::optional<std::string> error;
  std::uint64_t done = 0, files_done = 0;
};

class FileTransfers : public HostSession {
 protected:
  void upload(std::uint32_t transfer, const fs::path& local, const fs::path& remote_dir) {
    host_->command(fmt::format(R"({{"cmd":"upload","transfer":{},"local":{},"remote_dir":{}}})", transfer,
                               quoted(local.string()), quoted(remote_dir.string())));
  }
  void download(std::uint32_t transfer, const fs::path& remote, bool is_dir, const fs::path& local_dir) {
    host_->command(fmt::format(R"({{"cmd":"download","transfer":{},"remote":{},"is_dir":{},"local_dir":{}}})",
                               transfer, quoted(remote.string()), is_dir, quoted(local_dir.string())));
  }
  void cancel(std::uint32_t transfer) {
    host_->command(fmt::format(R"({{"cmd":"cancel_transfer","transfer":{}}})", transfer));
  }
  // The event that ended the transfer; the host's other lines are passed over.
  std::optional<Ended> finish(std::uint32_t transfer, std::chrono::milliseconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = host_->line(left);
      if (!line) {
        ADD_FAILURE() << "transfer " << transfer << " did not end";
        return std::nullopt;
      }
      auto v = json::parse(*line);
      if (!v) continue;
      auto* event = v->find("event");
      auto* number = v->find("transfer");
      if (!event || !event->as_string() || *event->as_string() != "transfer" || !number ||
          *number->as_unsigned() != transfer)
        continue;
      Ended e{*v->find("state")->as_string(), std::nullopt, *v->find("done")->as_unsigned(),
              *v->find("files_done")->as_unsigned()};
      if (e.state == "running") continue;
      if (auto* error = v->find("error")->as_string()) e.error = *error;
      return e;
    }
  }
  // The source of a transfer, held after its first read: the transfer stays in the middle until
  // the test lets it go on.
  static std::unique_ptr<ReadHold> hold(const fs::path& source) {
    auto held = std::make_unique<ReadHold>(source, 1);
    if (!held->ok()) ADD_FAILURE() << "fanotify permission events are not available here";
    return held;
  }
  // Waits until the transfer's source is held and its partial file below `root` holds bytes.
  static bool in_the_middle(ReadHold& source, const fs::path& root, std::chrono::milliseconds limit = 60s) {
    if (!source.ok() || !source.wait_held(limit)) return false;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->path().string().ends_with(".orvelpart") && it->file_size(ec) > 0 && !ec) return true;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The host's answer to an fs_list; commands are carried out in order, so it also shows that
  // every command sent before it has been taken.
  bool listed(std::uint32_t request, const fs::path& path, std::chrono::milliseconds limit = 30s) {
    host_->command(fmt::format(R"({{"cmd":"fs_list","request":{},"path":{}}})", request, quoted(path.string())));
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto line = host_->line(left);
      if (!line) return false;
      auto v = json::parse(*line);
      if (!v || !v->find("event") || !v->find("event")->as_string() || *v->find("event")->as_string() != "fs_listing")
        continue;
      if (*v->find("request")->as_unsigned() == request) return true;
    }
  }
  // The controller's service goes away while the transfer is in the middle (its source held):
  // the host hears how the transfer ended before the session's "closed", and the target's session
  // ends too.
  void end_controller_during(std::uint32_t transfer, std::unique_ptr<ReadHold> source, const fs::path& partial_root) {
    ASSERT_TRUE(in_the_middle(*source, partial_root)) << "the transfer did not start";
    controller.reset();
    // The session is over, so the rest of the source cannot make the transfer whole.
    source.reset();
    auto ended = finish(transfer, 30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, "failed");
    EXPECT_EQ(ended->error, "The session ended.");
    EXPECT_TRUE(host_->until("{\"event\":\"closed\"", 20s));
    host_.reset();
    const auto deadline = Clock::now() + 20s;
    for (;;) {
      {
        std::lock_guard lock(target->daemon()->active_mutex);
        if (!target->daemon()->active.has_value()) break;
      }
      ASSERT_LT(Clock::now(), deadline) << "the target's session did not end";
      std::this_thread::sleep_for(20ms);
    }
  }

  // No partial file is left below `root` once the worker has had its time.
  static bool no_partial_files(const fs::path& root, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      bool found = false;
      for (auto& e : fs::recursive_directory_iterator(root)) found |= e.path().string().ends_with(".orvelpart");
      if (!found) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(FileTransfers, FilesOfEverySizeGoBothWaysWhole) {
  const auto up = local_ / "up";
  fs::create_directories(up / "empty");
  std::map<std::string, std::string> files;
  unsigned seed = 0;
  for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 150000u, 64u << 20}) {
    const auto name = "f" + std::to_string(size) + ".bin";
    files[name] = pattern(size, ++seed);
    test::write_bytes(up / name, files[name]);
  }
  std::map<std::string, std::string> expected = {{"up", "/"}, {"up/empty", "/"}};
  for (const auto& [name, bytes] : files) expected["up/" + name] = bytes;

  upload(1, up, remote_);
  auto sent = finish(1);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->state, "done") << sent->error.value_or("");
  EXPECT_EQ(sent->files_done, files.size());
  EXPECT_EQ(tree_of(remote_), expected);
  // Written as the signed-in user, not as the service.
  struct stat st {};
  ASSERT_EQ(::stat((remote_ / "up" / "f1.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_->uid());

  const auto down = local_ / "down";
  download(2, (remote_ / "up").string(), true, down);
  auto got = finish(2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state, "done") << got->error.value_or("");
  EXPECT_EQ(tree_of(down), expected);

  // Single files, into folders that already hold their names.
  upload(3, up / "f150000.bin", remote_ / "up");
  auto clash_up = finish(3);
  ASSERT_TRUE(clash_up);
  EXPECT_EQ(clash_up->state, "done");
  EXPECT_EQ(contents(remote_ / "up" / "f150000 (1).bin"), files["f150000.bin"]);
  download(4, (remote_ / "up" / "f65537.bin").string(), false, down / "up");
  auto clash_down = finish(4);
  ASSERT_TRUE(clash_down);
  EXPECT_EQ(clash_down->state, "done");
  EXPECT_EQ(contents(down / "up" / "f65537 (1).bin"), files["f65537.bin"]);
  EXPECT_EQ(contents(down / "up" / "f65537.bin"), files["f65537.bin"]);

  // The worker's refusal reaches the host as its text.
  download(5, (remote_ / "missing.bin").string(), false, down);
  auto missing = finish(5);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->state, "failed");
  EXPECT_EQ(missing->error, "No such file or directory (os error 2)");
}

TEST_F(FileTransfers, CancelledTransfersLeaveNoPartialFileOnEitherSide) {
  constexpr std::size_t kSize = 4u << 20;
  const auto big = local_ / "big.bin";
  test::write_bytes(big, pattern(kSize, 9));
  {
    // Cancelled between chunks: the host takes a cancel as it goes on to the next one.
    auto source = hold(big);
    upload(1, big, remote_);
    ASSERT_TRUE(in_the_middle(*source, remote_));
    cancel(1);
    ASSERT_TRUE(listed(101, remote_));
    source->release();
    auto up = finish(1);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->state, "cancelled");
    EXPECT_LT(up->done, std::uint64_t{kSize});
    EXPECT_TRUE(no_partial_files(remote_));
    EXPECT_FALSE(fs::exists(remote_ / "big.bin"));
  }

  test::write_bytes(remote_ / "big.bin", pattern(kSize, 10));
  const auto into = local_ / "into";
  {
    // Cancelled while it waits for the target's next chunk.
    auto source = hold(remote_ / "big.bin");
    download(2, (remote_ / "big.bin").string(), false, into);
    ASSERT_TRUE(in_the_middle(*source, into));
    cancel(2);
    auto down = finish(2);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->state, "cancelled");
    EXPECT_LT(down->done, std::uint64_t{kSize});
    EXPECT_FALSE(fs::exists(into / "big.bin"));
    EXPECT_TRUE(no_partial_files(into));
  }

  // The session goes on: the next transfer runs whole.
  upload(3, big, remote_);
  auto again = finish(3);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, "done");
  EXPECT_EQ(contents(remote_ / "big (1).bin"), contents(big));
}

TEST_F(FileTransfers, TransfersEndWithTheSessionAndLeaveNoPartialFile) {
  test::write_bytes(remote_ / "big.bin", pattern(4u << 20, 11));
  const auto into = local_ / "into";
  auto source = hold(remote_ / "big.bin");
  download(1, (remote_ / "big.bin").string(), false, into);
  end_controller_during(1, std::move(source), into);
  EXPECT_FALSE(fs::exists(into / "big.bin"));
  EXPECT_TRUE(!fs::exists(into) || no_partial_files(into));
}

TEST_F(FileTransfers, AnUploadCutOffByTheControllersEndLeavesNoPartialFile) {
  const auto big = local_ / "big.bin";
  test::write_bytes(big, pattern(4u << 20, 12));
  auto source = hold(big);
  upload(1, big, remote_);
  end_controller_during(1, std::move(source), remote_);
  EXPECT_TRUE(no_partial_files(remote_));
  EXPECT_FALSE(fs::exists(remote_ / "big.bin"));
}

// A link is listed as what it is: a folder download does not walk into a link to its own parent,
// and it makes nothing beyond the tree's real folders.
TEST_F(FileTransfers, AFolderDownloadDoesNotWalkThroughLinks) {
  const auto tree = remote_ / "tree";
  fs::create_directories(tree / "sub");
  test::write_bytes(tree / "sub" / "a.txt", "a");
  fs::create_directory_symlink(tree, tree / "sub" / "up");
  for (const auto& p : {tree, tree / "sub", tree / "sub" / "a.txt"}) ::lchown(p.c_str(), user_->uid(), user_->gid());
  ::lchown((tree / "sub" / "up").c_str(), user_->uid(), user_->gid());
  const auto into = local_ / "into";
  download(1, tree.string(), true, into);
  auto got = finish(1);
  ASSERT_TRUE(got);
  // The link names a folder, which a file download refuses.
  EXPECT_EQ(got->state, "failed");
  EXPECT_EQ(got->error, "That is a folder.");
  for (auto& e : fs::recursive_directory_iterator(into))
    EXPECT_TRUE(e.path() == into / "tree" || e.path() == into / "tree" / "sub" || e.path() == into / "tree" / "sub" / "a.txt")
        << e.path();
}

}  // namespace
}  // namespace orvel::e2e
