#include "orvel-core/files/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/text.hpp"
#include "orvel-core/files/names.hpp"

namespace orvel::core::files {
namespace {

std::unexpected<std::string> os_failure(int code) { return std::unexpected(os_error_text(code)); }

std::int64_t unix_seconds(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

constexpr ino_t kProcRootInode = 1;

// The worker's thread belongs to the service's thread group, and the system grants a thread
// its own group's process entries whoever it acts as. So anything inside the service's own
// entry of a proc file system (its fd/, environ, its tasks, reached as self, thread-self or by
// number) counts as the service's. Where that cannot be told, it counts as the service's too.
bool in_own_process_entry(int fd) {
  struct statfs fsinfo {};
  if (::fstatfs(fd, &fsinfo) != 0) return true;
  if (fsinfo.f_type != PROC_SUPER_MAGIC) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  Fd dir;
  if (S_ISDIR(st.st_mode)) {
    dir = Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  } else {
    // A file: its folder, by the name the kernel gives the open file.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/thread-self/fd/%d", fd);
    char target[4096];
    const auto n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return true;
    std::string name(target, static_cast<std::size_t>(n));
    const auto slash = name.rfind('/');
    if (name.front() != '/' || slash == std::string::npos) return true;
    name.resize(slash == 0 ? 1 : slash);
    dir = Fd(::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat parent {};
    if (!dir || ::fstat(dir.get(), &parent) != 0 || parent.st_dev != st.st_dev) return true;
  }
  if (!dir) return true;
  // Up to the entry just below the file system's root: that is the process (or not one).
  const std::string own_task = "task/" + std::to_string(::getpid());
  for (int depth = 0; depth < 64; ++depth) {
    if (::fstat(dir.get(), &st) != 0) return true;
    if (st.st_ino == kProcRootInode) return false;
    Fd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up_st {};
    if (!up || ::fstat(up.get(), &up_st) != 0) return true;
    if (up_st.st_ino == kProcRootInode) {
      // A process entry lists, under task/, only the threads of its own group.
      struct stat task {};
      return ::fstatat(dir.get(), own_task.c_str(), &task, 0) == 0;
    }
    dir = std::move(up);
  }
  return true;
}

}  // namespace

std::expected<Fd, int> open_request_path_code(int dir, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // A process's fd/, cwd, root and exe lead past every folder's rights on the way.
  how.resolve = RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) {
      Fd opened(static_cast<int>(fd));
      if (in_own_process_entry(opened.get())) return std::unexpected(EACCES);
      return opened;
    }
    const int e = errno;
    if (e == EINTR || (e == EAGAIN && attempt < 16)) continue;
    return std::unexpected(e);
  }
}

Result<Fd> open_request_path(const std::string& path, int flags) {
  auto opened = open_request_path_code(AT_FDCWD, path.c_str(), flags);
  if (!opened) return os_failure(opened.error());
  return std::move(*opened);
}

Result<std::vector<common::FsEntry>> list_folder(const std::string& path, std::size_t max_entries) {
  // O_NONBLOCK: a FIFO named as the folder must fail, not wait for a writer.
  auto opened = open_request_path(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->release();
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return os_failure(err);
  }
  std::vector<common::FsEntry> entries;
  while (entries.size() < max_entries) {
    const dirent* e = ::readdir(dir);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link is not a folder, whatever it leads to: a walk must not go through it. Its size and
    // time are those of what it leads to (none for a folder); one that leads nowhere is left out.
    const bool is_dir = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      auto target = open_request_path_code(::dirfd(dir), e->d_name, O_PATH);
      if (!target || ::fstat(target->get(), &st) != 0) continue;
    }
    const bool sized = !S_ISDIR(st.st_mode);
    entries.push_back(common::FsEntry{common::to_valid_utf8(e->d_name), is_dir,
                                      sized ? static_cast<std::uint64_t>(st.st_size) : 0, unix_seconds(st)});
  }
  ::closedir(dir);
  sort_entries(entries);
  return entries;
}

Result<void> make_folders(std::string_view path) {
  std::string folder(path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const auto slash = folder.rfind('/');
  if (slash == std::string::npos) return os_failure(ENOENT);
  if (folder == "/") return {};
  // Each folder is made in its parent opened as a request path, so that no link leads the
  // making anywhere a request could not be opened.
  const std::string parent = slash == 0 ? std::string("/") : folder.substr(0, slash);
  const std::string name = folder.substr(slash + 1);
  auto dir = open_request_path_code(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY);
  if (!dir && dir.error() == ENOENT) {
    if (auto made = make_folders(parent); !made) return made;
    dir = open_request_path_code(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY);
  }
  if (!dir) return os_failure(dir.error());
  if (::mkdirat(dir->get(), name.c_str(), 0777) == 0) return {};
  const int err = errno;
  if (err == EEXIST) {
    auto there = open_request_path_code(dir->get(), name.c_str(), O_PATH | O_DIRECTORY);
    if (there) return {};
    if (there.error() == EACCES) return os_failure(EACCES);
  }
  return os_failure(err);
}

Result<std::pair<Fd, std::uint64_t>> open_for_reading(const std::string& path) {
  struct stat st {};
  {
    // Looked at before it is opened for reading: opening a device may act on it.
    auto place = open_request_path(path, O_PATH);
    if (!place) return std::unexpected(std::move(place.error()));
    if (::fstat(place->get(), &st) != 0) return os_failure(errno);
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(kIsFolder));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  // The name may have been replaced since; O_NONBLOCK keeps a FIFO put there from blocking.
  auto opened = open_request_path(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd file = std::move(*opened);
  if (::fstat(file.get(), &st) != 0) return os_failure(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(kIsFolder));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::pair{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

Result<common::Bytes> ChunkReader::next() {
  if (ahead_.empty()) {
    if (auto filled = fill(); !filled) return std::unexpected(std::move(filled.error()));
  }
  common::Bytes chunk = std::move(ahead_.front());
  ahead_.pop_front();
  handed_ += chunk.size();
  return chunk;
}

Result<void> ChunkReader::fill() {
  constexpr std::size_t kMaxAhead = 16;
  const std::uint64_t unread = size_ - offset_;
  const std::size_t count = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::min(ahead_count_, kMaxAhead), (unread + chunk_ - 1) / chunk_));
  std::vector<common::Bytes> chunks(count);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    chunks[i].resize(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, unread - total)));
    total += chunks[i].size();
  }
  std::uint64_t done = 0;
  std::optional<std::string> error;
  while (done < total) {
    iovec iov[kMaxAhead];
    int parts = 0;
    std::uint64_t skip = done;
    for (auto& c : chunks) {
      if (skip >= c.size()) {
        skip -= c.size();
        continue;
      }
      iov[parts++] = {c.data() + skip, c.size() - static_cast<std::size_t>(skip)};
      skip = 0;
    }
    auto n = ::preadv(file_.get(), iov, parts, static_cast<off_t>(offset_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? os_error_text(errno) : std::string(kShrunk);
      break;
    }
    done += static_cast<std::uint64_t>(n);
  }
  // Only whole chunks are kept; the first one short is read again on its turn.
  std::uint64_t kept = 0;
  for (auto& c : chunks) {
    if (kept + c.size() > done) break;
    kept += c.size();
    ahead_.push_back(std::move(c));
  }
  offset_ += kept;
  if (ahead_.empty()) return std::unexpected(error.value_or(std::string(kShrunk)));
  return {};
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  if (const int e = write_fully(fd, data, size); e != 0) return os_failure(e);
  return {};
}

}  // namespace orvel::core::files
