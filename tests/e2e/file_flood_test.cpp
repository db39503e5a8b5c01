// A controller that floods the target's file worker with FileGet and FileStart through a whole
// session: it speaks the viewer pipe itself, as a hostile program could. The target's worker acts
// as an unprivileged user signed in at a console socket of the suite's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/fixture.hpp"
#include "files/test_user.hpp"
#include "orvel-core/files/names.hpp"
#include "orvel-core/files/worker.hpp"
#include "orvel-core/ipc/envelope.hpp"
#include "orvel-core/ipc/pipe.hpp"
#include "orvel-service/user_context.hpp"

namespace orvel::e2e {
namespace {

namespace fs = std::filesystem;
namespace ipc = core::ipc;
using M = common::SessionMessage;

// Counts the whole process, and the target's daemon runs inside this one, so files its worker
// holds open show up here. The descriptor that the directory iterator itself opens is counted too,
// but equally in each call, so differences between two counts stay right.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// The caller owns the returned descriptor; -1 means that no connection was made and nothing is
// left open.
int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// False on timeout, end of stream or error. Bytes already taken are then lost and the stream may
// stand in the middle of a frame, so a caller should give up on the connection rather than read
// on.
bool read_exact(int fd, std::uint8_t* data, std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    // The wait is worked out again from one deadline on each round, so a peer that trickles single
    // bytes cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t got = ::read(fd, data, n);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The controller's end of a viewer pipe, spoken frame by frame.
class RawViewer {
 public:
  explicit RawViewer(int fd) : fd_(fd) {}
  ~RawViewer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A frame is a four-byte length, lowest byte first, then the body: 300 bytes are announced as 2C
  // 01 00 00. The socket blocks, so this waits while the peer does not read.
  bool send(const ipc::ViewerToService& m) {
    common::Writer w;
    ipc::write(w, m);
    auto body = w.take();
    const std::uint32_t n = static_cast<std::uint32_t>(body.size());
    std::uint8_t head[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                            static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    return ::send(fd_, head, 4, MSG_NOSIGNAL) == 4 &&
           ::send(fd_, body.data(), body.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(body.size());
  }
  // Shuts the connection down but keeps the descriptor, because another thread may be inside
  // send() on it; the destructor closes it later.
  void cut() { ::shutdown(fd_, SHUT_RDWR); }
  bool send(M m) { return send(ipc::ViewerToService{ipc::ViewerToService::Session{std::move(m)}}); }
  // The limit applies to the head and to the body separately. A timeout, a closed pipe and a body
  // that does not decode all come back as empty.
  std::optional<ipc::ServiceToViewer> next(std::chrono::milliseconds limit = 30s) {
    std::uint8_t head[4];
    if (!read_exact(fd_, head, 4, limit)) return std::nullopt;
    // 2C 01 00 00 gives 44 + 256 = 300. The top byte is cast first because shifting it as a signed
    // int could reach the sign bit.
    const std::uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    common::Bytes body(n);
    if (!read_exact(fd_, body.data(), n, limit)) return std::nullopt;
    common::Reader r(body);
    auto m = ipc::read_service_to_viewer(r);
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  // The next session message from the target.
  std::optional<M> next_session(std::chrono::milliseconds limit = 30s) {
    // Other messages are dropped, and each one starts the limit afresh.
    for (;;) {
      auto m = next(limit);
      if (!m) return std::nullopt;
      if (auto* s = m->get_if<ipc::ServiceToViewer::Session>()) return std::move(s->message);
    }
  }

 private:
  int fd_;
};

class FileFlood : public TwoPoints {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root: the target acts as a user of its own";
    TwoPoints::SetUp();
    user_.emplace(scratch_.folder("home", 0, 0));
    ASSERT_TRUE(user_->ok()) << "useradd failed";
    seat_.emplace(scratch_.root() / "seat");
    seat_->sign_in(user_->uid());
    remote_ = scratch_.folder("remote", user_->uid(), user_->gid());
    start();
    // start() creates the platform, so this can only follow it, and it must precede the session
    // that will use the worker.
    platform->users = std::make_shared<service::LinuxUserContext>(seat_->dir());
  }

  // "connect" on the controller's control pipe, then its viewer pipe, up to an established session.
  std::unique_ptr<RawViewer> open_session() {
    const int control = connect_unix(ipc::local_pipe_path(ipc::kControlPipeName, controller_dirs.pipe));
    if (control < 0) return nullptr;
    const auto request = fmt::format("{{\"id\":1,\"cmd\":\"connect\",\"target\":{}}}\n", target_id);
    (void)::send(control, request.data(), request.size(), MSG_NOSIGNAL);
    std::string buffer, pipe;
    const auto deadline = Clock::now() + 30s;
    while (pipe.empty() && Clock::now() < deadline) {
      std::uint8_t c = 0;
      if (!read_exact(control, &c, 1, 30s)) break;
      if (c != '\n') {
        buffer.push_back(static_cast<char>(c));
        continue;
      }
      // Parsing without exceptions turns a malformed line into a value that is no object, so it is
      // skipped like lines with another id.
      auto line = nlohmann::json::parse(buffer, nullptr, false);
      buffer.clear();
      if (line.is_object() && line.value("id", 0) == 1) {
        // A reply to our id without a pipe is final: the loop ends and the caller gets null.
        if (line.contains("data") && line["data"].contains("pipe")) pipe = line["data"]["pipe"].get<std::string>();
        else break;
      }
    }
    ::close(control);
    if (pipe.empty()) return nullptr;
    auto viewer = std::make_unique<RawViewer>(connect_unix(ipc::local_pipe_path(pipe, controller_dirs.pipe)));
    for (;;) {
      auto m = viewer->next();
      if (!m) return nullptr;
      if (m->is<ipc::ServiceToViewer::Offer>())
        viewer->send(ipc::ViewerToService{ipc::ViewerToService::Choose{common::AuthMode::Authorized, std::nullopt}});
      if (m->is<ipc::ServiceToViewer::Established>()) return viewer;
      if (m->is<ipc::ServiceToViewer::Rejected>() || m->is<ipc::ServiceToViewer::Failed>()) return nullptr;
    }
  }

  // Declared first, so destroyed last: the user's home and the seat's folder lie inside it.
  test::Scratch scratch_;
  std::optional<test::TestUser> user_;
  std::optional<test::ConsoleSocket> seat_;
  fs::path remote_;
};

// Thousands of requests at once: the excess gets the worker's refusal, the descriptors stay
// bounded, the transfers it took still finish, and the session serves files as before.
TEST_F(FileFlood, ThousandsOfTransferRequestsAreBoundedAndTheSessionGoesOn) {
  const auto content = std::string(200000, 'f');
  test::write_bytes(remote_ / "file.bin", content);
  auto viewer = open_session();
  ASSERT_TRUE(viewer) << "no session";
  // Taken once the session is up, so that its own sockets do not count as growth.
  const auto baseline = open_descriptors();
  const std::string too_many(core::files::kTooManyTransfers);

  constexpr std::uint32_t kStarts = 1500, kGets = 1500;
  // Sending needs its own thread: if one thread did both, unread replies could fill the pipe and
  // block both ends.
  std::thread flood([&] {
    // Uploads use ids 1 to 1500 and downloads 1501 to 3000, so one set of ids can hold both kinds.
    // Each upload announces two bytes and sends none yet, which keeps its place taken.
    for (std::uint32_t id = 1; id <= kStarts; ++id)
      viewer->send(M::FileStart{id, (remote_ / fmt::format("up-{}.txt", id)).string(), 2});
    for (std::uint32_t id = kStarts + 1; id <= kStarts + kGets; ++id)
      viewer->send(M::FileGet{id, (remote_ / "file.bin").string()});
  });
  std::set<std::uint32_t> refused, ended;
  std::map<std::uint32_t, std::string> got;
  std::size_t max_fds = 0;
  const std::size_t fd_limit = baseline + 2 * core::files::kMaxOpenTransfers + 16;
  // An accepted upload stays silent until its data comes, so it is left out of the count: with a
  // cap of 10, 1490 uploads and 1500 downloads would answer, 2990 in all.
  while (refused.size() + ended.size() < kStarts - core::files::kMaxOpenTransfers + kGets && max_fds <= fd_limit) {
    auto m = viewer->next_session();
    if (!m) break;
    max_fds = std::max(max_fds, open_descriptors());
    if (auto* done = m->get_if<M::FileDone>()) {
      // No upload has been completed yet, so a FileDone here can only be a refusal.
      EXPECT_EQ(done->error, too_many);
      refused.insert(done->transfer);
    } else if (auto* data = m->get_if<M::FileData>()) {
      got[data->transfer].append(data->data.begin(), data->data.end());
    } else if (auto* end = m->get_if<M::FileEnd>()) {
      ended.insert(end->transfer);
    }
  }
  if (max_fds > fd_limit) viewer->cut();  // lets the flood's sends fail rather than wait
  // Joined before this thread sends anything: a frame takes two send calls, and two senders could
  // interleave theirs.
  flood.join();
  ASSERT_LE(max_fds, fd_limit);
  EXPECT_EQ(refused.size() + ended.size(), kStarts - core::files::kMaxOpenTransfers + kGets);
  for (auto id : ended) EXPECT_TRUE(got[id] == content) << "download " << id;

  // The uploads that were taken still finish; then everything works as before.
  std::size_t saved = 0;
  for (std::uint32_t id = 1; id <= kStarts; ++id) {
    if (refused.contains(id)) continue;
    // Exactly the two bytes that FileStart announced.
    viewer->send(M::FileData{id, common::Bytes{'o', 'k'}});
    viewer->send(M::FileEnd{id});
    auto m = viewer->next_session();
    ASSERT_TRUE(m && m->is<M::FileDone>());
    EXPECT_FALSE(m->get_if<M::FileDone>()->error);
    ++saved;
  }
  // The uploads went first, so they alone fill the cap.
  EXPECT_EQ(saved, core::files::kMaxOpenTransfers);
  // An id not used before; a FileStart in answer shows that finished transfers gave their places
  // back.
  viewer->send(M::FileGet{90000, (remote_ / "file.bin").string()});
  auto start = viewer->next_session();
  ASSERT_TRUE(start && start->is<M::FileStart>());
  viewer->send(ipc::ViewerToService{ipc::ViewerToService::Close{}});
  viewer.reset();
  // Waits for both daemons to drop the session, as descriptors counted earlier could still include
  // its own.
  EXPECT_TRUE(both_idle());
  EXPECT_LE(open_descriptors(), baseline + 4);
}

}  // namespace
}  // namespace orvel::e2e
