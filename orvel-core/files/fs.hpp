// The file-system steps of the worker. Each runs with the calling thread's identity and answers
// a failure as the text sent to the controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/session.hpp"
#include "orvel-core/files/fd.hpp"

namespace orvel::core::files {

template <class T>
using Result = std::expected<T, std::string>;

// A controller's path opened (`flags` as for open; O_CLOEXEC is added) with the calling thread's
// identity. A process's magic links are not followed, and the service's own process entries are
// refused as another root process's are ("Permission denied").
Result<Fd> open_request_path(const std::string& path, int flags);
// The same below `dir` (or AT_FDCWD), failing with the error number.
std::expected<Fd, int> open_request_path_code(int dir, const char* path, int flags);

// The entries of a folder, at most `max_entries`, sorted for display. A link is listed as a
// file with the size and time of what it leads to.
Result<std::vector<common::FsEntry>> list_folder(const std::string& path, std::size_t max_entries);

// The folder and every missing parent; a folder already there is fine.
Result<void> make_folders(std::string_view path);

// A regular file open for reading and its size now. Anything else (a folder, a FIFO, a device)
// is refused before it is opened, so that opening cannot block or act on a device.
Result<std::pair<Fd, std::uint64_t>> open_for_reading(const std::string& path);

// A download's chunks in order, up to `ahead` of them read by one system call. A chunk that the
// file no longer fills fails when its own turn comes, as if each chunk were read alone.
class ChunkReader {
 public:
  ChunkReader(Fd file, std::uint64_t size, std::size_t chunk, std::size_t ahead)
      : file_(std::move(file)), size_(size), chunk_(chunk), ahead_count_(ahead == 0 ? 1 : ahead) {}

  // Bytes not yet handed out.
  std::uint64_t remaining() const { return size_ - handed_; }
  // The next min(remaining, chunk) bytes.
  Result<common::Bytes> next();

 private:
  Result<void> fill();

  Fd file_;
  std::uint64_t size_;
  std::size_t chunk_;
  std::size_t ahead_count_;
  std::uint64_t offset_ = 0;  // where the first chunk not yet read begins
  std::uint64_t handed_ = 0;
  std::deque<common::Bytes> ahead_;
};
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size);

}  // namespace orvel::core::files
