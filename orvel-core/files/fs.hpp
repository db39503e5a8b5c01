// The file-system steps of the worker. Each runs with the calling thread's identity and answers
// a failure as the text sent to the controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/session.hpp"

namespace orvel::core::files {

template <class T>
using Result = std::expected<T, std::string>;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// The entries of a folder, links followed, at most `max_entries`, sorted for display.
Result<std::vector<common::FsEntry>> list_folder(const std::string& path, std::size_t max_entries);

// The folder and every missing parent; a folder already there is fine.
Result<void> make_folders(std::string_view path);

// A regular file open for reading and its size now. Anything else (a folder, a FIFO, a device)
// is refused before it is opened, so that opening cannot block or act on a device.
Result<std::pair<Fd, std::uint64_t>> open_for_reading(const std::string& path);

// Exactly `size` bytes from the file's position; a file that ends first is an error.
Result<void> read_exact(int fd, std::uint8_t* data, std::size_t size);
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size);

}  // namespace orvel::core::files
