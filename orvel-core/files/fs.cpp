#include "orvel-core/files/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>

#include "common/text.hpp"
#include "orvel-core/files/names.hpp"

namespace orvel::core::files {
namespace {

std::unexpected<std::string> os_failure(int code) { return std::unexpected(os_error_text(code)); }

std::int64_t unix_seconds(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

}  // namespace

Result<std::vector<common::FsEntry>> list_folder(const std::string& path, std::size_t max_entries) {
  // O_NONBLOCK: a FIFO named as the folder must fail, not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_failure(errno);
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
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    entries.push_back(common::FsEntry{common::to_valid_utf8(e->d_name), is_dir,
                                      is_dir ? 0 : static_cast<std::uint64_t>(st.st_size), unix_seconds(st)});
  }
  ::closedir(dir);
  sort_entries(entries);
  return entries;
}

Result<void> make_folders(std::string_view path) {
  std::string folder(path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  int err = errno;
  struct stat st {};
  if (err == EEXIST) {
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_failure(err);
  }
  if (err != ENOENT) return os_failure(err);
  auto slash = folder.rfind('/');
  if (slash == std::string::npos || slash == 0) return os_failure(err);
  auto parent = make_folders(std::string_view(folder).substr(0, slash));
  if (!parent) return parent;
  if (::mkdir(folder.c_str(), 0777) == 0) return {};
  err = errno;
  if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return os_failure(err);
}

Result<std::pair<Fd, std::uint64_t>> open_for_reading(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_failure(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(kIsFolder));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  // The name may have been replaced since; O_NONBLOCK keeps a FIFO put there from blocking.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return os_failure(errno);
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
