// The controlling side's transfer rules: remote names, the free name of a download with its
// partial file, and the walk of a folder to upload, on a real tree in /tmp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "orvel-core/files/transfer_rules.hpp"

namespace orvel::core::files {
namespace {

namespace fs = std::filesystem;

TEST(RemoteNames, JoinAndLastComponent) {
  struct Join { std::string_view folder, name, out; };
  const Join joins[] = {{"/home/u", "a.txt", "/home/u/a.txt"}, {"C:\\Users", "a.txt", "C:\\Users\\a.txt"},
                        {"C:\\", "a.txt", "C:\\a.txt"},       {"/", "a", "/a"},
                        {"", "a.txt", "a.txt"},               {"D:/mixed\\x", "a", "D:/mixed\\x\\a"},
                        {"plain", "a", "plain\\a"}};
  for (const auto& j : joins) EXPECT_EQ(join_remote_path(j.folder, j.name), j.out) << j.folder;
  struct Name { std::string_view path, out; };
  const Name names[] = {{"D:\\data\\", "data"}, {"/home/u/a.txt", "a.txt"}, {"a", "a"}, {"D:\\", "D:"},
                        {"//", ""},            {"", ""},                 {"x/y\\\\", "y"}};
  for (const auto& n : names) EXPECT_EQ(file_name_of(n.path), n.out) << n.path;
}

TEST(RemoteNames, WhatMayBeReceived) {
  using namespace std::string_view_literals;
  struct Case { std::string_view name; bool listed, alone; };
  const Case cases[] = {
      {"a.txt", true, true},   {"..a", true, true},    {"", false, false},     {".", false, true},
      {"..", false, true},     {"a:b", false, false},  {"x\\y", false, true},  {"a/b", false, true},
      {"a\0x"sv, false, false},  // the system would see "a"
      {"..\0x"sv, false, false},  // the system would see the parent folder
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_receivable_name(c.name), c.listed) << c.name.size();
    EXPECT_EQ(is_receivable_file_name(c.name), c.alone) << c.name.size();
  }
}

class TransferTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-transfer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  void put(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }
  fs::path dir;
};

TEST_F(TransferTree, FreeNamesSkipFilesButNotStalePartialFiles) {
  put(dir / "report.pdf", "x");
  EXPECT_EQ(unique_file_name(dir / "report.pdf"), dir / "report (1).pdf");
  EXPECT_EQ(unique_file_name(dir / "new.pdf"), dir / "new.pdf");
  // A partial file left behind is emptied by the next download of its name.
  put(dir / "report (1).pdf.orvelpart", "");
  EXPECT_EQ(unique_file_name(dir / "report.pdf"), dir / "report (1).pdf");
  put(dir / "solo.orvelpart", "");
  EXPECT_EQ(unique_file_name(dir / "solo"), dir / "solo");
  // Something under the partial name that is no file is never written through.
  fs::create_symlink("nowhere", dir / "dangling.orvelpart");
  EXPECT_EQ(unique_file_name(dir / "dangling"), dir / "dangling (1)");
}

// Downloads beside each other are kept apart by the names they hold, not by what lies on the
// disk: once one has let its name go, the next download takes that name again.
TEST_F(TransferTree, TwoDownloadsOfOneNameGetTwoFiles) {
  put(dir / "a.txt", "kept");
  auto first = claim_partial_file(dir / "a.txt");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->final_path, dir / "a (1).txt");
  EXPECT_EQ(first->partial, dir / "a (1).txt.orvelpart");
  auto second = claim_partial_file(dir / "a.txt");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->final_path, dir / "a (2).txt");
  ASSERT_EQ(::write(first->fd, "stale", 5), 5);
  ::close(first->fd);
  first->claim.release();
  auto again = claim_partial_file(dir / "a.txt");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->final_path, dir / "a (1).txt");
  struct stat st {};
  ASSERT_EQ(::fstat(again->fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);  // the stale content is gone
  ::close(again->fd);
  ::close(second->fd);
}

TEST_F(TransferTree, PartialFilesAreNeverWrittenThroughALink) {
  put(dir / "target", "untouched");
  fs::create_symlink(dir / "target", dir / "x.orvelpart");
  auto made = claim_partial_file(dir / "x");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->final_path, dir / "x (1)");
  ::close(made->fd);
  std::ifstream in(dir / "target");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "untouched");
}

TEST_F(TransferTree, UploadWalk) {
  const auto root = dir / "up";
  fs::create_directories(root / "empty");
  fs::create_directories(root / "sub" / "deeper");
  put(root / "a", "12345");
  put(root / "sub" / "b", "");
  put(root / "sub" / "deeper" / "c", "123");
  fs::create_symlink("..", root / "sub" / "loop");        // back up: walked once only
  fs::create_symlink(root / "a", root / "link-to-a");     // a file link is its target
  fs::create_symlink("missing", root / "dangling");       // skipped
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);  // skipped, never opened
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto sock = (root / "sock").string();
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto plan = walk_upload(root, "/remote/up");
  ::close(s);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  auto folders = plan->folders;
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders[0], "/remote/up");
  auto pos = [&](std::string_view f) { return std::find(folders.begin(), folders.end(), f) - folders.begin(); };
  EXPECT_LT(pos("/remote/up/sub"), pos("/remote/up/sub/deeper"));
  EXPECT_LT(pos("/remote/up/empty"), 4);
  std::vector<std::string> jobs;
  std::uint64_t total = 0;
  for (const auto& j : plan->jobs) {
    jobs.push_back(j.remote);
    total += j.size;
  }
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(jobs, (std::vector<std::string>{"/remote/up/a", "/remote/up/link-to-a", "/remote/up/sub/b",
                                            "/remote/up/sub/deeper/c"}));
  EXPECT_EQ(total, 13u);

  auto missing = walk_upload(dir / "none", "/r");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (dir / "none").string() + ": " + std::strerror(ENOENT) + " (os error 2)");
}

TEST_F(TransferTree, UploadPlans) {
  put(dir / "a.txt", "abc");
  fs::create_directories(dir / "up" / "empty");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto file = plan_upload(dir / "a.txt", "C:\\Users");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->name, "a.txt");
  EXPECT_TRUE(file->folders.empty());
  ASSERT_EQ(file->jobs.size(), 1u);
  EXPECT_EQ(file->jobs[0].remote, "C:\\Users\\a.txt");
  EXPECT_EQ(file->jobs[0].size, 3u);

  // A folder with only an empty subfolder: both are created, nothing is sent.
  auto folder = plan_upload(dir.string() + "/up/", "/home/u");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(folder->name, "up");
  EXPECT_EQ(folder->folders, (std::vector<std::string>{"/home/u/up", "/home/u/up/empty"}));
  EXPECT_TRUE(folder->jobs.empty());

  // Refused before anything is opened: reading a FIFO would wait for a writer.
  EXPECT_EQ(plan_upload(dir / "fifo", "/r").error(), (dir / "fifo").string() + ": That is not a regular file.");
  EXPECT_EQ(plan_upload(dir / "none", "/r").error(), std::string(std::strerror(ENOENT)) + " (os error 2)");
}

}  // namespace
}  // namespace orvel::core::files
