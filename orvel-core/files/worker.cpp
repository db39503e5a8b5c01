#include "orvel-core/files/worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "orvel-core/files/fs.hpp"
#include "orvel-core/files/names.hpp"
#include "orvel-core/files/partial_record.hpp"
#include "orvel-core/log.hpp"

namespace orvel::core::files {
namespace {

using common::SessionMessage;

constexpr std::string_view kTarget = "orvel_core::files";
constexpr unsigned kMaxNumberedName = 9999;
// Names taken one after another by someone else while the upload is being committed.
constexpr int kCommitAttempts = 16;
constexpr auto kWritingRecheck = std::chrono::seconds(1);

// Chunks read ahead of their turn: fewer system calls, and the next chunk is ready as soon as
// the session takes one.
constexpr std::size_t kReadAhead = 4;

struct OutgoingFile {
  ChunkReader reader;
  std::uint32_t transfer = 0;
};

// Everything after the start works through the folder handle taken then, so a folder renamed or
// replaced meanwhile cannot redirect the rename or the deletion elsewhere.
struct IncomingFile {
  Fd folder;
  dev_t folder_dev = 0;
  ino_t folder_ino = 0;
  std::string folder_text;  // the request's text up to its last "/", which is kept
  std::string requested_name;
  std::string final_name;
  std::string partial_name;
  bool replace = false;  // every numbered name was taken at the start: the file replaces its name
  Fd file;
  dev_t file_dev = 0;
  ino_t file_ino = 0;
  std::uint64_t remaining = 0;
  std::uint64_t record_key = 0;  // its line in the record of partial files
};

class FileWorker {
 public:
  FileWorker(std::shared_ptr<daemon::UserContext> user, async::Receiver<SessionMessage> requests,
             async::Sender<SessionMessage> answers, WorkerConfig config)
      : user_(std::move(user)), requests_(std::move(requests)), answers_(std::move(answers)), config_(config) {
    // Opened here, still as the service: the worker thread writes it while acting as the user.
    if (!config_.partial_records.empty()) record_.emplace(config_.partial_records);
  }

  void run() {
    while (!stopped_) {
      if (!outgoing_.empty()) {
        // Every waiting request goes before the next round of chunks.
        auto request = requests_.try_receive();
        if (request) {
          handle(std::move(*request));
        } else if (request.error() == async::RecvError::Closed) {
          break;
        } else {
          writing_.reset();
          send_round();
        }
        continue;
      }
      writing_.reset();
      auto request = requests_.blocking_receive_within(config_.idle_check);
      if (request) {
        handle(std::move(*request));
      } else if (request.error() == async::RecvError::Closed || answers_.is_closed()) {
        break;
      }
    }
    finish();
  }

 private:
  // Acting as the user for one request. A scope opened while another is open shares it.
  class AsUser {
   public:
    AsUser(FileWorker& worker) : worker_(worker) {
      if (worker_.impersonating_) {
        ok_ = true;
        return;
      }
      if (!worker_.user_) return;
      auto [ok, guard] = worker_.user_->impersonate();
      if (!ok) return;
      ok_ = true;
      guard_ = std::move(guard);
      worker_.impersonating_ = true;
      outer_ = true;
    }
    ~AsUser() {
      guard_.reset();
      if (outer_) worker_.impersonating_ = false;
    }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    FileWorker& worker_;
    std::unique_ptr<daemon::ImpersonationGuard> guard_;
    bool ok_ = false;
    bool outer_ = false;
  };

  std::string unavailable() const {
    return user_ ? user_->unavailable_reason() : std::string(daemon::kUserUnavailable);
  }

  // False once the session no longer reads; the worker then ends.
  bool send(SessionMessage message) {
    if (stopped_) return false;
    if (!answers_.blocking_send(std::move(message))) stopped_ = true;
    return !stopped_;
  }

  void file_failed(std::uint32_t transfer, std::string error) {
    send(SessionMessage::FileDone{transfer, std::move(error), std::nullopt});
  }

  void handle(SessionMessage message) {
    if (!message.is<SessionMessage::FileData>()) writing_.reset();
    std::visit(
        [this](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, SessionMessage::FsList>) on_list(m);
          else if constexpr (std::is_same_v<T, SessionMessage::FsMkdir>) on_mkdir(m);
          else if constexpr (std::is_same_v<T, SessionMessage::FileGet>) on_get(m);
          else if constexpr (std::is_same_v<T, SessionMessage::FileStart>) on_start(m);
          else if constexpr (std::is_same_v<T, SessionMessage::FileData>) on_data(m);
          else if constexpr (std::is_same_v<T, SessionMessage::FileEnd>) on_end(m);
          else if constexpr (std::is_same_v<T, SessionMessage::FileCancel>) on_cancel(m);
        },
        message.value);
  }

  void on_list(SessionMessage::FsList& request) {
    SessionMessage::FsListing answer{request.request, request.path, {}, std::nullopt};
    if (request.path.empty()) {
      if (user_)
        for (auto& root : user_->user_roots()) answer.entries.push_back(common::FsEntry{std::move(root), true, 0, 0});
      send(std::move(answer));
      return;
    }
    AsUser as_user(*this);
    if (!as_user) {
      answer.error = unavailable();
    } else if (!is_request_path(request.path)) {
      answer.error = std::string(kPathNotValid);
    } else if (auto entries = list_folder(request.path, config_.max_listing)) {
      answer.entries = std::move(*entries);
    } else {
      answer.error = std::move(entries.error());
    }
    send(std::move(answer));
  }

  void on_mkdir(SessionMessage::FsMkdir& request) {
    SessionMessage::FsDone answer{request.request, std::nullopt};
    AsUser as_user(*this);
    if (!as_user) {
      answer.error = unavailable();
    } else if (!is_request_path(request.path)) {
      answer.error = std::string(kPathNotValid);
    } else if (auto made = make_folders(request.path); !made) {
      answer.error = std::move(made.error());
    }
    send(std::move(answer));
  }

  // Downloads and uploads alike: each holds descriptors, a download its read-ahead too.
  bool at_bound() const { return outgoing_.size() + incoming_.size() >= config_.max_open_transfers; }

  void on_get(SessionMessage::FileGet& request) {
    if (at_bound()) return file_failed(request.transfer, std::string(kTooManyTransfers));
    AsUser as_user(*this);
    if (!as_user) return file_failed(request.transfer, unavailable());
    if (!is_request_path(request.path)) return file_failed(request.transfer, std::string(kPathNotValid));
    auto opened = open_for_reading(request.path);
    if (!opened) return file_failed(request.transfer, std::move(opened.error()));
    auto size = opened->second;
    outgoing_.push_back(OutgoingFile{ChunkReader(std::move(opened->first), size, kChunkSize, kReadAhead), request.transfer});
    send(SessionMessage::FileStart{request.transfer, std::move(request.path), size});
  }

  // One chunk for each download in the order requested; finished ones leave the list.
  void send_round() {
    for (auto it = outgoing_.begin(); it != outgoing_.end() && !stopped_;) {
      const auto transfer = it->transfer;
      if (it->reader.remaining() == 0) {
        it = outgoing_.erase(it);
        send(SessionMessage::FileEnd{transfer});
        continue;
      }
      auto data = it->reader.next();
      if (!data) {
        it = outgoing_.erase(it);
        file_failed(transfer, std::move(data.error()));
        continue;
      }
      const bool last = it->reader.remaining() == 0;
      if (last) it = outgoing_.erase(it);
      else ++it;
      send(SessionMessage::FileData{transfer, std::move(*data)});
      if (last) send(SessionMessage::FileEnd{transfer});
    }
  }

  // Taken: something of that name is there (a dangling link too), another upload into the same
  // folder uses it, or its partial name holds something other than a stale partial file of the
  // user's own (that one is emptied and used again).
  bool taken(int folder, dev_t dev, ino_t ino, const std::string& name) const {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    const auto partial = name + std::string(kPartialSuffix);
    if (::fstatat(folder, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()))
      return true;
    return in_use(dev, ino, name);
  }
  // The names of uploads still open in that folder, as final names or as partial ones.
  bool in_use(dev_t dev, ino_t ino, const std::string& name) const {
    const auto partial = name + std::string(kPartialSuffix);
    return std::any_of(incoming_.begin(), incoming_.end(), [&](const auto& entry) {
      const auto& f = entry.second;
      return f.folder_dev == dev && f.folder_ino == ino &&
             (f.final_name == name || f.final_name == partial || f.partial_name == name);
    });
  }
  // The name itself, else the first free numbered one.
  std::optional<std::string> free_name(int folder, dev_t dev, ino_t ino, const std::string& name) const {
    if (!taken(folder, dev, ino, name)) return name;
    for (unsigned n = 1; n <= kMaxNumberedName; ++n) {
      auto candidate = numbered_name(name, n);
      if (!taken(folder, dev, ino, candidate)) return candidate;
    }
    return std::nullopt;
  }

  void on_start(SessionMessage::FileStart& request) {
    // A restart under the same number replaces the old upload; it goes first, so that its
    // partial file is neither taken for the new one's nor deleted after the new one made it.
    if (auto old = incoming_.find(request.transfer); old != incoming_.end()) abandon(old, std::nullopt);
    if (at_bound()) return file_failed(request.transfer, std::string(kTooManyTransfers));

    AsUser as_user(*this);
    if (!as_user) return file_failed(request.transfer, unavailable());
    const auto& path = request.path;
    if (!is_request_path(path)) return file_failed(request.transfer, std::string(kPathNotValid));
    const auto slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
      return file_failed(request.transfer, std::string(kPathNotValid));

    IncomingFile file;
    file.folder_text = path.substr(0, slash + 1);
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (auto made = make_folders(folder); !made) return file_failed(request.transfer, std::move(made.error()));
    auto opened = open_request_path(folder, O_PATH | O_DIRECTORY);
    if (!opened) return file_failed(request.transfer, std::move(opened.error()));
    file.folder = std::move(*opened);
    struct stat st {};
    if (::fstat(file.folder.get(), &st) != 0) return file_failed(request.transfer, os_error_text(errno));
    file.folder_dev = st.st_dev;
    file.folder_ino = st.st_ino;

    const int dir = file.folder.get();
    file.requested_name = name;
    if (auto free = free_name(dir, st.st_dev, st.st_ino, name)) {
      file.final_name = std::move(*free);
    } else {
      // Every numbered name is taken: the finished file replaces the one of its own name,
      // unless another upload is writing that one right now.
      if (in_use(st.st_dev, st.st_ino, name)) return file_failed(request.transfer, std::string(kNoFreeName));
      file.final_name = name;
      file.replace = true;
    }
    file.partial_name = file.final_name + std::string(kPartialSuffix);
    // A stale partial file is emptied; a link or a FIFO put there meanwhile is refused.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    file.file = Fd(::openat(dir, file.partial_name.c_str(), flags, 0666));
    if (!file.file || ::fstat(file.file.get(), &st) != 0) return file_failed(request.transfer, os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return file_failed(request.transfer, std::string(kNotRegularFile));
    file.file_dev = st.st_dev;
    file.file_ino = st.st_ino;
    file.remaining = request.size;
    if (record_)
      file.record_key = record_->add(PartialEntry{st.st_uid, st.st_gid, file.folder_dev, file.folder_ino, st.st_dev,
                                                  st.st_ino, folder, file.partial_name});
    incoming_.emplace(request.transfer, std::move(file));
  }

  void on_data(SessionMessage::FileData& request) {
    auto it = incoming_.find(request.transfer);
    if (it == incoming_.end()) return;
    auto& file = it->second;
    if (request.data.size() > file.remaining) return abandon(it, std::string(kMoreThanAnnounced));
    // Written as the user, so that the user's limits hold (root's reserved blocks among them).
    // The identity is kept over a run of chunks and taken afresh now and then.
    const auto now = std::chrono::steady_clock::now();
    if (writing_ && now - writing_since_ > kWritingRecheck) writing_.reset();
    if (!writing_) {
      writing_ = std::make_unique<AsUser>(*this);
      writing_since_ = now;
    }
    if (!*writing_) {
      writing_.reset();
      return abandon(it, unavailable());
    }
    file.remaining -= request.data.size();
    if (auto written = write_all(file.file.get(), request.data.data(), request.data.size()); !written)
      abandon(it, std::move(written.error()));
  }

  void on_end(SessionMessage::FileEnd& request) {
    auto it = incoming_.find(request.transfer);
    if (it == incoming_.end()) return;
    IncomingFile file = std::move(it->second);
    incoming_.erase(it);

    AsUser as_user(*this);
    std::optional<std::string> error;
    if (!as_user) {
      error = unavailable();
    } else if (file.remaining != 0) {
      error = std::string(kIncomplete);
    } else if (::fsync(file.file.get()) != 0) {
      error = os_error_text(errno);
    } else {
      file.file.reset();
      error = commit(file);
    }
    if (error) {
      remove_partial(file);
      return file_failed(request.transfer, std::move(*error));
    }
    forget(file);
    send(SessionMessage::FileDone{request.transfer, std::nullopt,
                                  common::to_valid_utf8(file.folder_text + file.final_name)});
  }

  // Gives the finished partial file its name. It never replaces a file that has appeared under
  // that name since the start (that name's next free number is taken instead), unless replacing
  // was the choice made then.
  std::optional<std::string> commit(IncomingFile& file) {
    const int dir = file.folder.get();
    const char* partial = file.partial_name.c_str();
    if (file.replace) {
      if (::renameat(dir, partial, dir, file.final_name.c_str()) != 0) return os_error_text(errno);
      return std::nullopt;
    }
    for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
      if (::renameat2(dir, partial, dir, file.final_name.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
      int err = errno;
      if (err == EINVAL) {
        // A file system without the flag: a new link cannot replace either.
        if (::linkat(dir, partial, dir, file.final_name.c_str(), 0) == 0) {
          (void)::unlinkat(dir, partial, 0);
          return std::nullopt;
        }
        err = errno;
      }
      if (err != EEXIST) return os_error_text(err);
      auto next = free_name(dir, file.folder_dev, file.folder_ino, file.requested_name);
      if (!next) break;
      file.final_name = std::move(*next);
    }
    return std::string(kNoFreeName);
  }

  void on_cancel(SessionMessage::FileCancel& request) {
    if (auto it = incoming_.find(request.transfer); it != incoming_.end()) abandon(it, std::nullopt);
    std::erase_if(outgoing_, [&](const OutgoingFile& f) { return f.transfer == request.transfer; });
  }

  void abandon(std::map<std::uint32_t, IncomingFile>::iterator it, std::optional<std::string> error) {
    const auto transfer = it->first;
    IncomingFile file = std::move(it->second);
    incoming_.erase(it);
    remove_partial(file);
    if (error) file_failed(transfer, std::move(*error));
  }

  // As the user where that is still possible. Either way only the very file this worker made is
  // removed, by its folder handle: never a path, nor whatever has been put under its name since.
  void remove_partial(IncomingFile& file) {
    file.file.reset();
    {
      AsUser as_user(*this);
      struct stat st {};
      if (::fstatat(file.folder.get(), file.partial_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          st.st_dev == file.file_dev && st.st_ino == file.file_ino &&
          ::unlinkat(file.folder.get(), file.partial_name.c_str(), 0) != 0) {
        log::warn(kTarget, "a partial file could not be removed: {}", os_error_text(errno));
        return;  // still recorded: the next start tries again
      }
    }
    forget(file);
  }
  // The partial file is gone (removed or renamed): its record goes too.
  void forget(IncomingFile& file) {
    if (record_) record_->remove(std::exchange(file.record_key, 0));
  }

  void finish() {
    writing_.reset();
    while (!incoming_.empty()) {
      IncomingFile file = std::move(incoming_.begin()->second);
      incoming_.erase(incoming_.begin());
      remove_partial(file);
    }
    outgoing_.clear();
  }

  std::shared_ptr<daemon::UserContext> user_;
  async::Receiver<SessionMessage> requests_;
  async::Sender<SessionMessage> answers_;
  WorkerConfig config_;
  std::vector<OutgoingFile> outgoing_;
  std::map<std::uint32_t, IncomingFile> incoming_;
  std::optional<PartialRecord> record_;
  bool impersonating_ = false;
  bool stopped_ = false;
  // The user's identity over a run of upload chunks; last, so that it goes first.
  std::unique_ptr<AsUser> writing_;
  std::chrono::steady_clock::time_point writing_since_;
};

}  // namespace

WorkerEnds spawn_file_worker(std::shared_ptr<daemon::UserContext> user) {
  return spawn_file_worker(std::move(user), WorkerConfig{});
}

WorkerEnds spawn_file_worker(std::shared_ptr<daemon::UserContext> user, WorkerConfig config) {
  auto [req_tx, req_rx] = async::channel<SessionMessage>(kWorkerRequestCapacity);
  auto [msg_tx, msg_rx] = async::channel<SessionMessage>(kWorkerMessageCapacity);
  try {
    std::thread([worker = std::make_unique<FileWorker>(std::move(user), std::move(req_rx), std::move(msg_tx),
                                                       config)]() mutable {
      worker->run();
      worker.reset();  // the session sees both ends close only after the clean-up
    })
        .detach();
  } catch (const std::system_error& e) {
    log::error(kTarget, "failed to spawn thread: {}", e.what());
    std::abort();
  }
  return {std::move(req_tx), std::move(msg_rx)};
}

}  // namespace orvel::core::files
