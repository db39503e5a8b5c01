#include "orvel-core/files/worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "orvel-core/log.hpp"

namespace orvel::core::files {
namespace {

using common::SessionMessage;

constexpr std::string_view kTarget = "orvel_core::files";
constexpr unsigned kMaxNumberedName = 9999;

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
  std::string final_name;
  std::string partial_name;
  Fd file;
  dev_t file_dev = 0;
  ino_t file_ino = 0;
  std::uint64_t remaining = 0;
};

class FileWorker {
 public:
  FileWorker(std::shared_ptr<daemon::UserContext> user, async::Receiver<SessionMessage> requests,
             async::Sender<SessionMessage> answers, WorkerConfig config)
      : user_(std::move(user)), requests_(std::move(requests)), answers_(std::move(answers)), config_(config) {}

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
          send_round();
        }
        continue;
      }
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

  void on_get(SessionMessage::FileGet& request) {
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

  // Taken: something of that name is there (a dangling link too), its partial file is, or
  // another upload into the same folder has chosen it.
  bool taken(int folder, dev_t dev, ino_t ino, const std::string& name) const {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    auto partial = name + std::string(kPartialSuffix);
    if (::fstatat(folder, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    return held(dev, ino, name);
  }
  bool held(dev_t dev, ino_t ino, const std::string& name) const {
    return std::any_of(incoming_.begin(), incoming_.end(), [&](const auto& entry) {
      const auto& f = entry.second;
      return f.folder_dev == dev && f.folder_ino == ino && f.final_name == name;
    });
  }

  void on_start(SessionMessage::FileStart& request) {
    // A restart under the same number replaces the old upload; it goes first, so that its
    // partial file is neither taken for the new one's nor deleted after the new one made it.
    if (auto old = incoming_.find(request.transfer); old != incoming_.end()) abandon(old, std::nullopt);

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
    file.folder = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!file.folder || ::fstat(file.folder.get(), &st) != 0)
      return file_failed(request.transfer, os_error_text(errno));
    file.folder_dev = st.st_dev;
    file.folder_ino = st.st_ino;

    const int dir = file.folder.get();
    bool reuse = false;
    file.final_name = name;
    if (taken(dir, st.st_dev, st.st_ino, name)) {
      file.final_name.clear();
      for (unsigned n = 1; n <= kMaxNumberedName && file.final_name.empty(); ++n) {
        auto candidate = numbered_name(name, n);
        if (!taken(dir, st.st_dev, st.st_ino, candidate)) file.final_name = std::move(candidate);
      }
      if (file.final_name.empty()) {
        // Every numbered name is taken: the finished file replaces the one of its own name,
        // unless another upload is writing that one right now.
        if (held(st.st_dev, st.st_ino, name)) return file_failed(request.transfer, std::string(kNoFreeName));
        file.final_name = name;
        reuse = true;
      }
    }
    file.partial_name = file.final_name + std::string(kPartialSuffix);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY |
                      (reuse ? O_TRUNC | O_NOFOLLOW | O_NONBLOCK : O_EXCL);
    file.file = Fd(::openat(dir, file.partial_name.c_str(), flags, 0666));
    if (!file.file || ::fstat(file.file.get(), &st) != 0) return file_failed(request.transfer, os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return file_failed(request.transfer, std::string(kNotRegularFile));
    file.file_dev = st.st_dev;
    file.file_ino = st.st_ino;
    file.remaining = request.size;
    incoming_.emplace(request.transfer, std::move(file));
  }

  void on_data(SessionMessage::FileData& request) {
    auto it = incoming_.find(request.transfer);
    if (it == incoming_.end()) return;
    auto& file = it->second;
    if (request.data.size() > file.remaining) return abandon(it, std::string(kMoreThanAnnounced));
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
      if (::renameat(file.folder.get(), file.partial_name.c_str(), file.folder.get(), file.final_name.c_str()) != 0)
        error = os_error_text(errno);
    }
    if (error) {
      remove_partial(file);
      return file_failed(request.transfer, std::move(*error));
    }
    send(SessionMessage::FileDone{request.transfer, std::nullopt,
                                  common::to_valid_utf8(file.folder_text + file.final_name)});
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
    AsUser as_user(*this);
    struct stat st {};
    if (::fstatat(file.folder.get(), file.partial_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (st.st_dev != file.file_dev || st.st_ino != file.file_ino) return;
    if (::unlinkat(file.folder.get(), file.partial_name.c_str(), 0) != 0)
      log::warn(kTarget, "a partial file could not be removed: {}", os_error_text(errno));
  }

  void finish() {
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
  bool impersonating_ = false;
  bool stopped_ = false;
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
