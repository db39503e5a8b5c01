// The drive worker thread between the viewer's queues: replies reach the writer queue in the
// order of the requests, and an ended session leaves no partial file in a shared folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orvel-client/drive/worker.hpp"

namespace orvel::client::viewer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::DriveOp;
using common::DriveResult;
using M = common::SessionMessage;

// Files this process holds open in the folder under no name: uploads not yet committed.
int unnamed_files_in(const fs::path& folder) {
  int n = 0;
  // Errors are gathered in ec and not thrown: a descriptor whose link cannot be read is skipped,
  // and an unreadable /proc gives 0.
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    const auto target = fs::read_symlink(fd.path(), ec).string();
    // Linux shows a file opened without a name as its folder, "/#", a number and " (deleted)",
    // such as "/tmp/orvel-drive-worker-ab12cd/#4711 (deleted)". The "#" keeps out files that had a
    // name and were unlinked later.
    if (!ec && target.starts_with(folder.string() + "/#") && target.ends_with(" (deleted)")) ++n;
  }
  return n;
}

// Runs the real worker on its own thread over a fresh folder holding one five-byte file. The test
// keeps the sending end of the command queue and the receiving end of the writer queue.
class DriveWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-drive-worker-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder = tmpl;
    std::ofstream(folder / "a.txt") << "hello";
    // Room for 16 lets the worker finish four requests before the test reads its first reply.
    auto [writer_tx, writer_rx] = core::async::channel<core::ipc::ViewerToService>(16);
    writer = std::move(writer_rx);
    auto [tx, rx] = core::async::channel<DriveCommand>(kDriveQueue);
    commands = std::move(tx);
    worker = std::thread(run_drive_worker, std::move(rx), std::move(writer_tx), core::drive::DriveLimits{});
  }
  void TearDown() override {
    // Both queue ends go before the join, since a worker waiting on a queue the test still holds
    // would never return. The folder goes last, when no thread can write in it.
    commands = {};
    writer = {};
    if (worker.joinable()) worker.join();
    fs::remove_all(folder);
  }

  void request(std::uint32_t id, DriveOp op) {
    ASSERT_TRUE(commands.blocking_send(drive::Request{id, std::move(op)}));
  }
  // A function with a result cannot use ASSERT, so a failure is recorded and an empty reply
  // returned. The limit keeps a silent worker from hanging the test.
  M::DriveReply reply() {
    auto item = writer.blocking_receive_within(5s);
    EXPECT_TRUE(item) << "no reply";
    if (!item) return {};
    auto* session = item->get_if<core::ipc::ViewerToService::Session>();
    EXPECT_NE(session, nullptr);
    auto* reply = session ? std::get_if<M::DriveReply>(&session->message.value) : nullptr;
    EXPECT_NE(reply, nullptr);
    return reply ? *reply : M::DriveReply{};
  }

  fs::path folder;
  core::async::Sender<DriveCommand> commands;
  core::async::Receiver<core::ipc::ViewerToService> writer;
  std::thread worker;
};

TEST_F(DriveWorker, RequestsAreAnsweredInOrderAgainstWhatIsShared) {
  // Share and Stop travel in the same queue as the requests, so each request must see the state at
  // its own place: 1 comes before the share, 2 and 3 during it, 4 after it.
  request(1, DriveOp::Stat{"/Docs/a.txt"});
  ASSERT_TRUE(commands.blocking_send(drive::Share{{{"Docs", folder}}, false}));
  // Three bytes from offset 1 of "hello" are "ell". The lower-case "/docs" must still find the
  // share "Docs".
  request(2, DriveOp::Read{"/docs/a.txt", 1, 3});
  request(3, DriveOp::Mkdir{"/Docs/new"});
  ASSERT_TRUE(commands.blocking_send(drive::Stop{}));
  request(4, DriveOp::List{"/"});

  const DriveResult nothing = DriveResult::Error{common::DriveErrorKind::Forbidden, "Nothing is shared."};
  auto first = reply();
  EXPECT_EQ(first.request, 1u);
  EXPECT_EQ(first.result, nothing);
  auto second = reply();
  EXPECT_EQ(second.request, 2u);
  EXPECT_EQ(second.result, DriveResult(DriveResult::Data{{'e', 'l', 'l'}}));
  auto third = reply();
  EXPECT_EQ(third.request, 3u);
  EXPECT_EQ(third.result,
            DriveResult(DriveResult::Error{common::DriveErrorKind::Forbidden, "The shared folders are read-only."}));
  auto fourth = reply();
  EXPECT_EQ(fourth.request, 4u);
  EXPECT_EQ(fourth.result, nothing);
  EXPECT_FALSE(fs::exists(folder / "new"));
}

TEST_F(DriveWorker, AnEndedSessionDropsFilesBeingWritten) {
  ASSERT_TRUE(commands.blocking_send(drive::Share{{{"Docs", folder}}, true}));
  request(1, DriveOp::BeginWrite{"/Docs/b.txt"});
  auto begun = reply();
  ASSERT_TRUE(std::holds_alternative<DriveResult::Handle>(begun.result.value));
  EXPECT_EQ(unnamed_files_in(folder), 1);
  // The session's writer is gone: the next reply cannot be sent, and the worker ends.
  writer = {};
  // This request only makes the worker try to reply, which is how it notices the closed writer
  // queue.
  request(2, DriveOp::Stat{"/Docs/a.txt"});
  // Joined before counting, so that the worker's open files are already released.
  worker.join();
  EXPECT_EQ(unnamed_files_in(folder), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(commands.try_send(drive::Stop{})) << "the queue outlived its worker";
}

}  // namespace
}  // namespace orvel::client::viewer
