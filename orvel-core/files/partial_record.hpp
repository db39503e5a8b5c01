// A record, in the service's data folder, of the partial files its uploads have open: a service
// that ends before their clean-up (killed, or the machine lost power) removes them at its next
// start, where nothing else would find them in the users' folders.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "orvel-core/daemon/platform.hpp"

namespace orvel::core::files {

struct PartialEntry {
  uid_t uid = 0;  // the partial file's owner, as whom it is removed
  gid_t gid = 0;
  dev_t folder_dev = 0;
  ino_t folder_ino = 0;
  dev_t file_dev = 0;
  ino_t file_ino = 0;
  std::string folder;  // the folder as the upload named it
  std::string name;    // the partial file's name in it
};

// One worker's record file; removed when the worker is done with it.
class PartialRecord {
 public:
  PartialRecord() = default;
  // A new record file in `dir` (made when missing, root's alone); a folder that cannot be used
  // gives a record that keeps nothing.
  explicit PartialRecord(const std::filesystem::path& dir);
  ~PartialRecord();
  PartialRecord(const PartialRecord&) = delete;
  PartialRecord& operator=(const PartialRecord&) = delete;

  // Written through a descriptor opened at the start: it works while the thread acts as a user.
  // Its number for remove(); 0 when nothing was recorded.
  std::uint64_t add(const PartialEntry& entry);
  void remove(std::uint64_t key);

 private:
  void write_line(const std::string& line);

  int dir_ = -1;
  int fd_ = -1;
  std::string name_;
  std::map<std::uint64_t, std::string> open_;  // the "+" line of each partial file still open
  std::uint64_t next_ = 1;
  std::size_t written_ = 0;
};

// Acts as the given owner on the calling thread while the guard lives; none: it cannot.
using ActAsOwner = std::function<std::unique_ptr<daemon::ImpersonationGuard>(uid_t, gid_t)>;

// At the service's start, before any session: removes each recorded partial file that is still
// the very file recorded (same folder, same file, same owner, no link followed), as its owner,
// then the records. The number of files removed.
std::size_t clear_recorded_partials(const std::filesystem::path& dir, const ActAsOwner& as_owner);

}  // namespace orvel::core::files
