/*
 * Carries file uploads and downloads between the local disk and the remote side of a viewer
 * session, one transfer at a time. A single inbox delivers both the host's commands and the
 * service's messages; the main loop starts a transfer, and while it runs, the transfer's own code
 * reads that inbox, keeps the messages it waits for and sets other commands aside for later.
 * Uploads plan the tree, create its remote folders, then stream each file and wait for its
 * confirmation; downloads list the tree, then fetch each file into a partial file that is renamed
 * at the end. Disk work mostly goes to the blocking pool, and every step hands back an outcome
 * that decides whether the loop goes on.
 */
#include "orvel-client/transfers/transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "orvel-core/async/oneshot.hpp"
#include "orvel-core/daemon/blocking.hpp"
#include "orvel-core/files/names.hpp"
#include "orvel-core/files/transfer_rules.hpp"

namespace orvel::client::viewer {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace files = core::files;
namespace json = common::json;
using M = common::SessionMessage;
using ToService = core::ipc::ViewerToService;
using Clock = std::chrono::steady_clock;
using core::async::RecvError;
using core::async::SendError;

// Request numbers made here stay in the upper half of the 32-bit range: after 0xFFFFFFFF,
// next_request() comes back to this value, not to 0.
constexpr std::uint32_t kFirstRequest = 0x80000000u;
// The most bytes one upload message carries. A file of 150000 bytes goes out as 65536, 65536 and
// 18928.
constexpr std::uint64_t kChunk = 65536;
// Limits only the events sent by progress_due(); a change of state is reported at once.
constexpr auto kProgressEvery = std::chrono::milliseconds(200);
// A remote side may list folders inside folders for ever; real trees stay far below these.
constexpr std::size_t kMaxDepth = 256;
// Counts files and folders together over the whole tree of one download.
constexpr std::size_t kMaxItems = 500000;
// Writes of a download run side by side on the pool, each at its own offset; this many at most.
constexpr std::size_t kMaxPendingWrites = 8;

constexpr std::string_view kCannotReceive = "That item cannot be received.";
constexpr std::string_view kUnexpectedData = "Unexpected data.";
constexpr std::string_view kUnexpectedEnd = "Unexpected end.";
constexpr std::string_view kTransferFailed = "The transfer failed.";
constexpr std::string_view kSessionEnded = "The session ended.";
constexpr std::string_view kPoolFailed = "the background job failed";

// How a step ended, and what run() does about it: after Done, Cancelled and Failed it reports and
// takes the next command; after SessionEnded it reports a failure and returns; after Stopped it
// returns without an event. The error text is read for Failed alone.
enum class End { Done, Cancelled, Failed, SessionEnded, Stopped };
struct Outcome {
  End end = End::Done;
  std::string error;
};
Outcome failed(std::string text) { return Outcome{End::Failed, std::move(text)}; }
Outcome failed(std::string_view text) { return Outcome{End::Failed, std::string(text)}; }

// Owns the descriptor. Copying is ruled out because two owners would close the same number twice,
// and the second close could hit a file opened in between.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};
// Shared with the pool jobs that still use it: the last of them closes it.
using SharedFd = std::shared_ptr<Fd>;

// Runs `job` on the blocking pool; Stopped when the viewer stops the task meanwhile.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, Outcome>> on_pool(F job) {
  using T = std::invoke_result_t<F&>;
  auto [tx, rx] = core::async::oneshot<T>();
  // Nothing recalls the job once the waiting side is stopped, so a job must own whatever it uses:
  // callers capture copies or shared pointers, not references into their coroutine.
  core::daemon::post_blocking([job = std::move(job), tx = std::move(tx)]() mutable {
    try {
      tx.send(job());
    } catch (...) {
      // The dropped sender reads as a failure.
    }
  });
  auto result = co_await rx.receive();
  if (result) co_return std::move(*result);
  if (result.error() == RecvError::Cancelled) co_return std::unexpected(Outcome{End::Stopped, {}});
  co_return std::unexpected(failed(kPoolFailed));
}

std::string path_error(const fs::path& path, int code) {
  return fmt::format("{}: {}", path.string(), files::os_error_text(code));
}

// The name shown for an upload, as the plan names it.
std::string upload_name(const fs::path& local) {
  // A path with a trailing slash has an empty filename: for "/home/a/" the parent path is
  // "/home/a", which gives "a". The root has no relative part and keeps the empty name.
  auto last = local.filename();
  if (last.empty() && local.has_relative_path()) last = local.parent_path().filename();
  return last == ".." ? std::string() : common::to_valid_utf8(last.string());
}

std::expected<SharedFd, std::string> open_for_upload(const fs::path& path) {
  // A FIFO put in the file's place would hold a blocking open for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path_error(path, errno));
  // Owned from here on, so the error returns below close the descriptor. The checks use the open
  // descriptor rather than the path, so they judge the very file that will be read.
  auto file = std::make_shared<Fd>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(path_error(path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: {}", path.string(), files::kNotRegularFile));
  return file;
}

// Returns exactly n bytes or an error, going on after short reads and interrupted calls. A file
// that has shrunk since it was planned ends in the "early eof" error instead of a short chunk.
std::expected<common::Bytes, std::string> read_chunk(const Fd& file, const fs::path& path, std::uint64_t offset,
                                                     std::size_t n) {
  common::Bytes bytes(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(file.fd, bytes.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(path_error(path, errno));
    }
    if (r == 0) return std::unexpected(fmt::format("{}: early eof", path.string()));
    got += static_cast<std::size_t>(r);
  }
  return bytes;
}

// 0 or the errno value.
int write_at(const Fd& file, const common::Bytes& data, std::uint64_t offset) {
  // pwrite takes its own offset and leaves the file position alone, which is what lets several of
  // these run at once on one descriptor. A short write goes on from where it stopped.
  std::size_t put = 0;
  while (put < data.size()) {
    const ssize_t w = ::pwrite(file.fd, data.data() + put, data.size() - put, static_cast<off_t>(offset + put));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    put += static_cast<std::size_t>(w);
  }
  return 0;
}

struct Created {
  SharedFd file;
  fs::path final_path, partial;
  files::NameClaim claim;
};
// Chooses the free name and creates its partial file in one step; the name stays claimed, so
// that a download running beside this one chooses another.
std::expected<Created, std::string> create_partial(const fs::path& wanted) {
  // A failure to create the folders is not reported here; the error the caller sees is that of
  // claiming the file.
  std::error_code ignored;
  if (wanted.has_parent_path()) fs::create_directories(wanted.parent_path(), ignored);
  auto made = files::claim_partial_file(wanted);
  if (!made) return std::unexpected(files::os_error_text(made.error()));
  return Created{std::make_shared<Fd>(made->fd), std::move(made->final_path), std::move(made->partial),
                 std::move(made->claim)};
}

// The numbers behind every event of one transfer. `done` adds up over all its files, while `name`
// changes with each file. `last_event` starts at construction, so the first timed event comes 200
// ms later at the earliest.
struct Progress {
  std::uint32_t transfer = 0;
  std::string name;
  std::uint64_t done = 0, total = 0, files_done = 0, files_total = 0;
  Clock::time_point last_event = Clock::now();
};

struct DownloadJob {
  std::string remote;
  fs::path local;
  // Stays 0 for a file fetched on its own, whose size is learned when the remote side announces
  // it.
  std::uint64_t size = 0;
};

// The download's partial file while one is open.
struct Receiving {
  // Non-null exactly while there is a partial file for download_file() to remove; naming the file
  // moves it out.
  SharedFd file;
  fs::path final_path, partial;
  files::NameClaim claim;  // held until the file is named or removed
  // `offset` is where the next chunk goes and `remaining` is what may still come, so together they
  // equal the announced size.
  std::uint64_t remaining = 0, offset = 0;
  // One receiver for each write handed to the pool and not yet checked, oldest first.
  std::deque<core::async::OneshotReceiver<int>> writes;
};

std::uint32_t transfer_number(const TransferCommand& command) {
  return std::visit([](const auto& c) { return c.transfer; }, command);
}

// The members need no lock: they are touched by run() and the coroutines it awaits, one at a time,
// and the pool jobs capture copies instead of `this`.
class Transfers {
 public:
  Transfers(core::async::Receiver<TransferItem>& items, WriterSender& writer, Callbacks callbacks,
            std::shared_ptr<Requests> requests)
      : items_(items), writer_(writer), requests_(std::move(requests)), emit_([callbacks = std::move(callbacks)](const json::Value& event) {
          deliver_event(*callbacks, event);
        }) {}

  asio::awaitable<void> run();

 private:
  asio::awaitable<std::optional<Outcome>> send_session_message(M message);
  asio::awaitable<std::expected<M, Outcome>> next_transfer_message();
  std::optional<Outcome> drain_transfer_inputs(std::uint32_t wire);
  std::optional<Outcome> take_command(TransferCommand command);

  void transfer_event(Progress& p, std::string_view state, std::optional<std::string> error = std::nullopt);
  void progress_due(Progress& p) {
    if (Clock::now() - p.last_event >= kProgressEvery) transfer_event(p, "running");
  }
  std::uint32_t next_request() {
    const auto request = next_request_id_;
    next_request_id_ = request == 0xFFFFFFFFu ? kFirstRequest : request + 1;
    return request;
  }

  asio::awaitable<Outcome> upload(const transfer::Upload& command, Progress& p);
  asio::awaitable<Outcome> upload_file(const files::UploadJob& job, Progress& p);
  asio::awaitable<Outcome> send_file(const files::UploadJob& job, std::uint32_t wire, Progress& p);
  asio::awaitable<Outcome> download(const transfer::Download& command, Progress& p);
  asio::awaitable<std::optional<Outcome>> list_remote(const transfer::Download& command, const std::string& name,
                                                      std::vector<DownloadJob>& jobs);
  asio::awaitable<Outcome> download_file(const DownloadJob& job, bool alone, Progress& p);
  asio::awaitable<Outcome> receive_file(const DownloadJob& job, std::uint32_t wire, bool alone, Progress& p,
                                        Receiving& r);
  asio::awaitable<std::optional<Outcome>> finish_writes(Receiving& r);
  // What a file that failed or was cancelled leaves: the remote side is told, unless the
  // session has ended.
  asio::awaitable<Outcome> give_up(std::uint32_t wire, Outcome outcome);

  core::async::Receiver<TransferItem>& items_;
  WriterSender& writer_;
  std::shared_ptr<Requests> requests_;
  std::function<void(const json::Value&)> emit_;
  // Uploads and downloads that arrived while another transfer was running, in order of arrival.
  std::deque<TransferCommand> waiting_;
  // Transfer numbers whose cancel did not match the running transfer. run() takes a number out
  // when it reaches the transfer that bears it.
  std::vector<std::uint32_t> cancelled_;
  // Lets take_command() tell a cancel of the current transfer from one for a transfer that still
  // waits.
  std::optional<std::uint32_t> running_;
  // Numbers single files in the messages to the remote side, apart from the host's transfer
  // number: a folder of three files is one transfer but uses three of these.
  std::uint32_t next_file_id_ = 1;
  std::uint32_t next_request_id_ = kFirstRequest;
};

asio::awaitable<void> Transfers::run() {
  for (;;) {
    std::optional<TransferCommand> command;
    if (!waiting_.empty()) {
      // Commands set aside earlier go before anything still in the inbox, which keeps the host's
      // order.
      command = std::move(waiting_.front());
      waiting_.pop_front();
    } else {
      auto item = co_await items_.receive();
      if (!item) co_return;
      auto* c = std::get_if<TransferCommand>(&*item);
      // With no transfer running, a session message has no taker, such as a late answer to a
      // transfer that has already ended, and is dropped.
      if (c == nullptr) continue;
      if (auto* cancel = std::get_if<transfer::Cancel>(c)) {
        cancelled_.push_back(cancel->transfer);
        continue;
      }
      command = std::move(*c);
    }
    Progress progress;
    progress.transfer = transfer_number(*command);
    // Say transfer 5 runs, 6 waits and a cancel for 6 arrives: take_command() notes the 6, and
    // once 5 has ended, 6 is popped, found here and reported as cancelled. Nothing was sent for
    // it, so the remote side need not be told.
    if (auto it = std::find(cancelled_.begin(), cancelled_.end(), progress.transfer); it != cancelled_.end()) {
      cancelled_.erase(it);
      transfer_event(progress, "cancelled");
      continue;
    }
    running_ = progress.transfer;
    Outcome outcome;
    if (auto* up = std::get_if<transfer::Upload>(&*command)) {
      outcome = co_await upload(*up, progress);
    } else {
      // A Cancel cannot get here, since both the receive above and take_command() filter it out. A
      // further kind of command would need its own branch, because std::get throws on a mismatch.
      outcome = co_await download(std::get<transfer::Download>(*command), progress);
    }
    running_.reset();
    switch (outcome.end) {
      case End::Done: transfer_event(progress, "done"); break;
      case End::Cancelled: transfer_event(progress, "cancelled"); break;
      case End::Failed: transfer_event(progress, "failed", std::move(outcome.error)); break;
      case End::SessionEnded: transfer_event(progress, "failed", std::string(kSessionEnded)); co_return;
      case End::Stopped: co_return;
    }
  }
}

// Waits for room in the writer queue. An empty result means the message was queued; otherwise the
// outcome must be handed up unchanged, as it tells run() to return.
asio::awaitable<std::optional<Outcome>> Transfers::send_session_message(M message) {
  ToService envelope = ToService::Session{std::move(message)};
  auto sent = co_await writer_.send(std::move(envelope));
  if (sent) co_return std::nullopt;
  co_return Outcome{sent.error() == SendError::Cancelled ? End::Stopped : End::SessionEnded, {}};
}

// Gives an outcome only when the running transfer must end. Any other command is stored for run(),
// so a transfer reading the inbox loses none of them.
std::optional<Outcome> Transfers::take_command(TransferCommand command) {
  if (auto* cancel = std::get_if<transfer::Cancel>(&command)) {
    if (running_ == cancel->transfer) return Outcome{End::Cancelled, {}};
    cancelled_.push_back(cancel->transfer);
    return std::nullopt;
  }
  waiting_.push_back(std::move(command));
  return std::nullopt;
}

// Hands out the next session message whatever transfer or request it belongs to, so each caller
// compares the number and loops. Commands met on the way are taken in here, which is how a cancel
// interrupts a transfer that waits for an answer.
asio::awaitable<std::expected<M, Outcome>> Transfers::next_transfer_message() {
  for (;;) {
    auto item = co_await items_.receive();
    if (!item) {
      co_return std::unexpected(Outcome{item.error() == RecvError::Closed ? End::SessionEnded : End::Stopped, {}});
    }
    if (auto* message = std::get_if<M>(&*item)) co_return std::move(*message);
    if (auto ended = take_command(std::get<TransferCommand>(std::move(*item)))) co_return std::unexpected(*ended);
  }
}

// Empties the inbox without waiting. send_file() calls it before each chunk, so a cancel or a
// remote failure is noticed during a long file and not just after its last byte. Only a FileDone
// with an error for this file counts; other session messages are dropped.
std::optional<Outcome> Transfers::drain_transfer_inputs(std::uint32_t wire) {
  for (;;) {
    auto item = items_.try_receive();
    if (!item) {
      if (item.error() == RecvError::Closed) return Outcome{End::SessionEnded, {}};
      return std::nullopt;
    }
    if (auto* message = std::get_if<M>(&*item)) {
      if (auto* done = message->get_if<M::FileDone>(); done && done->transfer == wire && done->error)
        return failed(*done->error);
      continue;
    }
    if (auto ended = take_command(std::get<TransferCommand>(std::move(*item)))) return ended;
  }
}

void Transfers::transfer_event(Progress& p, std::string_view state, std::optional<std::string> error) {
  json::Object o;
  o.push_back({"event", json::Value::string("transfer")});
  o.push_back({"transfer", json::Value::unsigned_integer(p.transfer)});
  o.push_back({"state", json::Value::string(std::string(state))});
  o.push_back({"name", json::Value::string(p.name)});
  o.push_back({"done", json::Value::unsigned_integer(p.done)});
  o.push_back({"total", json::Value::unsigned_integer(p.total)});
  o.push_back({"files_done", json::Value::unsigned_integer(p.files_done)});
  o.push_back({"files_total", json::Value::unsigned_integer(p.files_total)});
  o.push_back({"error", error ? json::Value::string(std::move(*error)) : json::Value::null()});
  emit_(json::Value::object(std::move(o)));
  // Every event restarts the interval, so a timed one does not follow closely on a change of
  // state.
  p.last_event = Clock::now();
}

asio::awaitable<Outcome> Transfers::give_up(std::uint32_t wire, Outcome outcome) {
  // The given outcome survives if the message is queued. If it cannot be, the session's end or the
  // stop takes its place, since run() must then return rather than start the next transfer.
  if (outcome.end != End::Failed && outcome.end != End::Cancelled) co_return outcome;
  M cancel = M::FileCancel{wire};
  auto ended = co_await send_session_message(std::move(cancel));
  co_return ended ? *ended : outcome;
}

// ---- upload ------------------------------------------------------------------------------------

asio::awaitable<Outcome> Transfers::upload(const transfer::Upload& command, Progress& p) {
  // Set before planning so that a plan that fails is still reported under a name.
  p.name = upload_name(command.local);
  // The walk reads the disk: the pool's, not the runtime's, to wait on.
  auto plan_job = [local = command.local, dir = command.remote_dir] { return files::plan_upload(local, dir); };
  auto planned = co_await on_pool(std::move(plan_job));
  // Two layers of failure: the outer one is the pool or a stop, the inner one is the plan's own
  // error text.
  if (!planned) co_return planned.error();
  if (!*planned) co_return failed(std::move(planned->error()));
  files::UploadPlan& plan = **planned;
  p.name = plan.name;
  for (const auto& job : plan.jobs) p.total += job.size;
  p.files_total = plan.jobs.size();
  transfer_event(p, "running");

  for (const auto& folder : plan.folders) {
    const auto request = next_request();
    // Registered before the message goes out, so the answer cannot arrive ahead of its
    // registration.
    requests_->ask(Requests::Kind::Done, request);
    M mkdir = M::FsMkdir{request, folder};
    if (auto ended = co_await send_session_message(std::move(mkdir))) co_return *ended;
    for (;;) {
      // Each folder is confirmed before the next is requested, and all of them before the first
      // file. A cancel here returns directly: no file number is in use, so there is no file to
      // call off.
      auto message = co_await next_transfer_message();
      if (!message) co_return message.error();
      auto* done = message->get_if<M::FsDone>();
      if (done == nullptr || done->request != request) continue;
      if (done->error) co_return failed(fmt::format("{}: {}", folder, *done->error));
      break;
    }
  }
  // The first file that does not end as Done ends the whole upload; nothing here takes back the
  // files already sent.
  for (const auto& job : plan.jobs) {
    auto outcome = co_await upload_file(job, p);
    if (outcome.end != End::Done) co_return outcome;
    ++p.files_done;
  }
  co_return Outcome{};
}

asio::awaitable<Outcome> Transfers::upload_file(const files::UploadJob& job, Progress& p) {
  const std::uint32_t wire = next_file_id_++;
  // Events now carry the file's name in place of the plan's, so the final event of a folder shows
  // its last file.
  p.name = common::to_valid_utf8(job.local.filename().string());
  Outcome outcome = co_await send_file(job, wire, p);
  if (outcome.end == End::Failed || outcome.end == End::Cancelled) outcome = co_await give_up(wire, std::move(outcome));
  co_return outcome;
}

asio::awaitable<Outcome> Transfers::send_file(const files::UploadJob& job, std::uint32_t wire, Progress& p) {
  auto open_job = [path = job.local] { return open_for_upload(path); };
  auto opened = co_await on_pool(std::move(open_job));
  if (!opened) co_return std::move(opened.error());
  if (!*opened) co_return failed(std::move(opened->error()));
  const SharedFd file = std::move(**opened);

  // The size is the planned one and is not read again: if the file has grown since, only the
  // planned bytes are sent.
  M start = M::FileStart{wire, job.remote, job.size};
  if (auto ended = co_await send_session_message(std::move(start))) co_return *ended;

  using Chunk = std::expected<common::Bytes, std::string>;
  // Starts reading one chunk and returns at once with the receiver for it. The offset must lie
  // below the file size, or the subtraction would wrap around.
  auto read_from = [&](std::uint64_t offset) {
    auto [tx, rx] = core::async::oneshot<Chunk>();
    const auto n = static_cast<std::size_t>(std::min(job.size - offset, kChunk));
    // The job holds its own reference to the file and its own path, because it may still be
    // reading after this coroutine has ended.
    core::daemon::post_blocking([file, path = job.local, offset, n, tx = std::move(tx)]() mutable {
      try {
        tx.send(read_chunk(*file, path, offset, n));
      } catch (...) {
      }
    });
    // The move is needed: a structured binding is not moved implicitly on return.
    return std::move(rx);
  };
  // The next chunk is read while this one waits for room in the writer queue.
  std::uint64_t offset = 0;
  std::optional<core::async::OneshotReceiver<Chunk>> ahead;
  // An empty file skips both the read and the loop, and goes out as a start followed directly by
  // an end.
  if (job.size > 0) ahead.emplace(read_from(0));
  while (offset < job.size) {
    if (auto ended = drain_transfer_inputs(wire)) co_return *ended;
    auto chunk = co_await ahead->receive();
    if (!chunk) co_return chunk.error() == RecvError::Cancelled ? Outcome{End::Stopped, {}} : failed(kPoolFailed);
    if (!*chunk) co_return failed(std::move(chunk->error()));
    const auto n = (*chunk)->size();
    offset += n;
    // For 150000 bytes, the read at 65536 starts before the first chunk is sent and the read at
    // 131072 before the second; after the third the offset equals the size and none is started. At
    // most one chunk is read ahead.
    if (offset < job.size) ahead.emplace(read_from(offset));
    M data = M::FileData{wire, std::move(**chunk)};
    if (auto ended = co_await send_session_message(std::move(data))) co_return *ended;
    // Counts bytes accepted by the writer queue, not bytes the remote side has confirmed.
    p.done += n;
    progress_due(p);
  }
  M end = M::FileEnd{wire};
  if (auto ended = co_await send_session_message(std::move(end))) co_return *ended;
  // Queuing the end is not success: the file counts as sent only once the remote side answers for
  // this number without an error.
  for (;;) {
    auto message = co_await next_transfer_message();
    if (!message) co_return std::move(message.error());
    auto* done = message->get_if<M::FileDone>();
    if (done == nullptr || done->transfer != wire) continue;
    if (done->error) co_return failed(*done->error);
    co_return Outcome{};
  }
}

// ---- download ----------------------------------------------------------------------------------

asio::awaitable<Outcome> Transfers::download(const transfer::Download& command, Progress& p) {
  p.name = files::file_name_of(command.remote);
  std::vector<DownloadJob> jobs;
  if (!command.is_dir) {
    if (!files::is_receivable_file_name(p.name)) co_return failed(kCannotReceive);
    jobs.push_back(DownloadJob{command.remote, command.local_dir / p.name, 0});
  } else {
    // "x/.." would fill the chosen folder's parent, "..\0x" too once the NUL ends the name.
    if (p.name == "." || p.name == ".." || p.name.find('\0') != std::string::npos) co_return failed(kCannotReceive);
    // The whole tree is listed before any file is fetched, so the totals are complete in the first
    // event.
    if (auto ended = co_await list_remote(command, p.name, jobs)) co_return *ended;
  }
  for (const auto& job : jobs) p.total += job.size;
  p.files_total = jobs.size();
  transfer_event(p, "running");
  for (const auto& job : jobs) {
    // `alone` is about the command, not the count: a folder holding one file keeps the total from
    // its listing.
    auto outcome = co_await download_file(job, !command.is_dir, p);
    if (outcome.end != End::Done) co_return outcome;
    ++p.files_done;
  }
  co_return Outcome{};
}

asio::awaitable<std::optional<Outcome>> Transfers::list_remote(const transfer::Download& command,
                                                               const std::string& name, std::vector<DownloadJob>& jobs) {
  struct Folder {
    fs::path local;
    std::string remote;
    std::size_t depth = 0;
  };
  // An explicit stack instead of recursion, so a deep remote tree costs heap and not nested
  // coroutines. The folder pushed last is visited first.
  std::vector<Folder> stack{{command.local_dir / name, command.remote, 0}};
  std::size_t items = 0;
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    // The chosen folder has depth 0, so depth 256 still passes and 257 fails.
    if (folder.depth > kMaxDepth) {
      co_return failed(fmt::format("{}: The folders lie more than {} levels deep.", folder.remote, kMaxDepth));
    }
    auto mkdir_job = [local = folder.local]() -> int {
      std::error_code ec;
      // An existing folder is no error for create_directories, so a download can go into one. Each
      // folder is created when it is visited, which brings over empty ones too.
      fs::create_directories(local, ec);
      return ec.value();
    };
    auto made = co_await on_pool(std::move(mkdir_job));
    if (!made) co_return made.error();
    if (*made != 0) co_return failed(path_error(folder.local, *made));

    const auto request = next_request();
    requests_->ask(Requests::Kind::Listing, request);
    M list = M::FsList{request, folder.remote};
    if (auto ended = co_await send_session_message(std::move(list))) co_return ended;
    std::optional<M::FsListing> listing;
    while (!listing) {
      auto message = co_await next_transfer_message();
      if (!message) co_return message.error();
      if (auto* l = message->get_if<M::FsListing>(); l && l->request == request) listing = std::move(*l);
    }
    if (listing->error) co_return failed(fmt::format("{}: {}", folder.remote, *listing->error));
    for (auto& entry : listing->entries) {
      // Skipped without failing the download and without counting, unlike a single file with such
      // a name, which is refused.
      if (!files::is_receivable_name(entry.name)) continue;
      if (++items > kMaxItems) {
        co_return failed(fmt::format("{}: The folder holds more than {} items.", command.remote, kMaxItems));
      }
      auto remote = files::join_remote_path(folder.remote, entry.name);
      if (entry.is_dir) {
        stack.push_back(Folder{folder.local / entry.name, std::move(remote), folder.depth + 1});
      } else {
        jobs.push_back(DownloadJob{std::move(remote), folder.local / entry.name, entry.size});
      }
    }
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Outcome>> Transfers::finish_writes(Receiving& r) {
  std::optional<Outcome> failure;
  // Goes on waiting after a failure and keeps the first one, so that no write is still under way
  // when this returns, save when the task is stopped. Truncating and renaming both rely on that.
  while (!r.writes.empty()) {
    auto written = co_await r.writes.front().receive();
    r.writes.pop_front();
    if (!written) {
      if (written.error() == RecvError::Cancelled) co_return Outcome{End::Stopped, {}};
      if (!failure) failure = failed(kPoolFailed);
    } else if (*written != 0 && !failure) {
      failure = failed(files::os_error_text(*written));
    }
  }
  co_return failure;
}

asio::awaitable<Outcome> Transfers::download_file(const DownloadJob& job, bool alone, Progress& p) {
  const std::uint32_t wire = next_file_id_++;
  p.name = files::file_name_of(job.remote);
  // Lives here and not in receive_file(), so that the partial file and the claim on its name
  // outlast that call and can be cleaned up below.
  Receiving r;
  Outcome outcome = co_await receive_file(job, wire, alone, p, r);
  // A failed or cancelled file leaves no partial file behind; a stopped task leaves all as is.
  if (outcome.end == End::Done || outcome.end == End::Stopped) co_return outcome;
  if (r.file) {
    // Writes still on the pool hold their own references, so they end harmlessly in the unlinked
    // file. A failure to unlink is ignored; only a stop changes the outcome.
    r.file.reset();
    auto unlink_job = [partial = r.partial] { return ::unlink(partial.c_str()); };
    auto removed = co_await on_pool(std::move(unlink_job));
    if (!removed && removed.error().end == End::Stopped) co_return std::move(removed.error());
  }
  if (outcome.end != End::SessionEnded) outcome = co_await give_up(wire, std::move(outcome));
  co_return outcome;
}

asio::awaitable<Outcome> Transfers::receive_file(const DownloadJob& job, std::uint32_t wire, bool alone, Progress& p,
                                                 Receiving& r) {
  M get = M::FileGet{wire, job.remote};
  if (auto ended = co_await send_session_message(std::move(get))) co_return *ended;
  for (;;) {
    auto message = co_await next_transfer_message();
    if (!message) co_return std::move(message.error());
    if (auto* start = message->get_if<M::FileStart>(); start && start->transfer == wire) {
      if (r.file) {
        // Announced again: start over in the same partial file.
        if (auto ended = co_await finish_writes(r)) co_return *ended;
        // The earlier writes had to finish first, or a late one would put old bytes back after the
        // truncation.
        if (::ftruncate(r.file->fd, 0) != 0) co_return failed(files::os_error_text(errno));
        r.offset = 0;
      } else {
        // Nothing is created until the remote side announces the file, so a refused one leaves no
        // trace on the disk.
        auto create_job = [wanted = job.local] { return create_partial(wanted); };
        auto created = co_await on_pool(std::move(create_job));
        if (!created) co_return std::move(created.error());
        if (!*created) co_return failed(std::move(created->error()));
        r.file = std::move((*created)->file);
        r.final_path = std::move((*created)->final_path);
        r.partial = std::move((*created)->partial);
        r.claim = std::move((*created)->claim);
      }
      r.remaining = start->size;
      if (alone) p.total = start->size;
      progress_due(p);
    } else if (auto* data = message->get_if<M::FileData>(); data && data->transfer == wire) {
      if (!r.file) co_return failed(kUnexpectedData);
      const std::uint64_t n = data->data.size();
      // Checked before the write. With 100000 announced and 65536 received, 34464 remain, and a
      // chunk of 40000 fails without reaching the file.
      if (n > r.remaining) co_return failed(files::kMoreThanAnnounced);
      // With eight writes pending, the oldest must finish before another is queued. No further
      // message is read meanwhile, so a slow disk holds the download back instead of filling
      // memory.
      if (r.writes.size() >= kMaxPendingWrites) {
        auto written = co_await r.writes.front().receive();
        r.writes.pop_front();
        if (!written) co_return written.error() == RecvError::Cancelled ? Outcome{End::Stopped, {}} : failed(kPoolFailed);
        if (*written != 0) co_return failed(files::os_error_text(*written));
      }
      auto [tx, rx] = core::async::oneshot<int>();
      // The job takes the offset by value before it advances below, so the writes may finish in
      // any order.
      core::daemon::post_blocking([file = r.file, bytes = std::move(data->data), offset = r.offset,
                                   tx = std::move(tx)]() mutable { tx.send(write_at(*file, bytes, offset)); });
      r.writes.push_back(std::move(rx));
      r.offset += n;
      r.remaining -= n;
      p.done += n;
      progress_due(p);
    } else if (auto* end = message->get_if<M::FileEnd>(); end && end->transfer == wire) {
      if (!r.file) co_return failed(kUnexpectedEnd);
      // Both conditions come before the naming: every announced byte has arrived and every write
      // has succeeded. The final name thus never shows a half-written file from this download.
      if (r.remaining > 0) co_return failed(files::kIncomplete);
      if (auto ended = co_await finish_writes(r)) co_return *ended;
      // Closed on the pool, then named: rename replaces a file that has appeared meanwhile and
      // never follows a link there. A partial file that cannot be named goes.
      auto rename_job = [file = std::move(r.file), partial = r.partial, final_path = r.final_path]() mutable -> int {
        // Moving the file into this job has left r.file null, so download_file() will not try to
        // remove a partial file that is already renamed or unlinked. The claim stays in `r`
        // through the rename.
        file.reset();
        if (::rename(partial.c_str(), final_path.c_str()) == 0) return 0;
        // Saved first because unlink may overwrite errno.
        const int error = errno;
        ::unlink(partial.c_str());
        return error;
      };
      auto renamed = co_await on_pool(std::move(rename_job));
      if (!renamed) co_return std::move(renamed.error());
      if (*renamed != 0) co_return failed(files::os_error_text(*renamed));
      co_return Outcome{};
    } else if (auto* done = message->get_if<M::FileDone>(); done && done->transfer == wire) {
      // A download succeeds through FileEnd, so FileDone here means the remote side gave up, with
      // or without an error text.
      co_return failed(done->error ? *done->error : std::string(kTransferFailed));
    }
  }
}

}  // namespace

asio::awaitable<void> run_transfers(core::async::Receiver<TransferItem> items, WriterSender writer,
                                    Callbacks callbacks, std::shared_ptr<Requests> requests) {
  // Transfers keeps references to `items` and `writer`. They are parameters held in this
  // coroutine's frame, which outlives the awaited run().
  Transfers transfers(items, writer, std::move(callbacks), std::move(requests));
  co_await transfers.run();
}

}  // namespace orvel::client::viewer
