/*
 * Keeps a small append-only journal of partial files and replays it at a later start. Opening a
 * partial file appends a "+" line with its owner, device and inode numbers and hex-coded folder
 * and name; finishing it appends a "-" line with the same key, or rewrites the journal from the
 * "+" lines held in memory. An orderly end deletes the journal, so one found at start comes from a
 * run that was cut off. Replaying pairs the lines by key and removes, as its owner, each file that
 * still matches what was recorded.
 */
#include "orvel-core/files/partial_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "common/text.hpp"
#include "orvel-core/files/fd.hpp"
#include "orvel-core/files/fs.hpp"
#include "orvel-core/log.hpp"

namespace orvel::core::files {
namespace {

constexpr std::string_view kRecordTarget = "orvel_core::files";
constexpr std::string_view kRecordSuffix = ".partials";
// A record is rewritten from what is still open once it has grown past this.
constexpr std::size_t kRecordCompactAt = 64 * 1024;
// More than a worker's open files ever write between two compactions.
constexpr std::size_t kMaxRecordRead = 1024 * 1024;


// The whole word must be a number that fits T: "12x", or a value too large for the type, fails
// instead of giving a part of it.
template <typename T>
bool parse_record_number(std::istringstream& in, T& out) {
  std::string word;
  if (!(in >> word)) return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc{} && end == word.data() + word.size();
}

// The fields are read in the order PartialRecord::add writes them. The folder must be absolute and
// the name a single component, because the name is later unlinked relative to the opened folder;
// "a/b" or ".." would lead out of it. A line that fails any check is dropped whole.
std::optional<std::pair<std::uint64_t, PartialEntry>> parse_added(std::istringstream& in) {
  std::uint64_t key = 0;
  PartialEntry e;
  std::uint64_t folder_dev = 0, folder_ino = 0, file_dev = 0, file_ino = 0;
  std::string folder, name;
  if (!parse_record_number(in, key) || !parse_record_number(in, e.uid) || !parse_record_number(in, e.gid) ||
      !parse_record_number(in, folder_dev) || !parse_record_number(in, folder_ino) ||
      !parse_record_number(in, file_dev) || !parse_record_number(in, file_ino) || !(in >> folder >> name))
    return std::nullopt;
  auto folder_text = common::from_hex(folder);
  auto name_text = common::from_hex(name);
  if (!folder_text || !name_text || folder_text->empty() || folder_text->front() != '/' || name_text->empty() ||
      name_text->find('/') != std::string::npos || *name_text == "." || *name_text == "..")
    return std::nullopt;
  e.folder_dev = static_cast<dev_t>(folder_dev);
  e.folder_ino = static_cast<ino_t>(folder_ino);
  e.file_dev = static_cast<dev_t>(file_dev);
  e.file_ino = static_cast<ino_t>(file_ino);
  e.folder = std::move(*folder_text);
  e.name = std::move(*name_text);
  return std::pair{key, std::move(e)};
}

// The partial files a record still names: each "+" line without its "-" line. A line cut short
// by the end of the process is ignored.
std::map<std::uint64_t, PartialEntry> still_open_in(const std::string& text) {
  // Lines "+ 1", "+ 2", "- 1" leave only key 2. A "-" for a key that is not there changes nothing.
  std::map<std::uint64_t, PartialEntry> open;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (lines.eof()) break;  // no newline: not completely written
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "+") {
      if (auto added = parse_added(in)) open[added->first] = std::move(added->second);
    } else if (kind == "-") {
      std::uint64_t key = 0;
      if (parse_record_number(in, key)) open.erase(key);
    }
  }
  return open;
}

bool remove_recorded(const PartialEntry& e, const ActAsOwner& as_owner) {
  // The guard lives until the function returns, so the folder is opened and the file checked and
  // unlinked with the owner's rights. An empty as_owner gives no guard, and the file is then left
  // where it is.
  auto guard = as_owner ? as_owner(e.uid, e.gid) : nullptr;
  if (!guard) {
    log::warn(kRecordTarget, "a partial file of an earlier run cannot be removed as its owner {}", e.uid);
    return false;
  }
  auto folder = open_request_path_code(AT_FDCWD, e.folder.c_str(), O_PATH | O_DIRECTORY);
  if (!folder) return false;
  struct stat st {};
  // The folder and the file must be the ones recorded: never what has been put in their place.
  if (::fstat(folder->get(), &st) != 0 || st.st_dev != e.folder_dev || st.st_ino != e.folder_ino) return false;
  if (::fstatat(folder->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_dev != e.file_dev || st.st_ino != e.file_ino || st.st_uid != e.uid)
    return false;
  if (::unlinkat(folder->get(), e.name.c_str(), 0) != 0) {
    log::warn(kRecordTarget, "a partial file of an earlier run could not be removed: {}", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

PartialRecord::PartialRecord(const std::filesystem::path& dir) {
  (void)::mkdir(dir.c_str(), 0700);
  dir_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // The checks are made on the opened descriptor, not on the path, which could name something else
  // by then. A folder left from before may have wider rights: 0700 passes, while 0750 leaves 050
  // under the mask and is refused.
  if (dir_ < 0 || ::fstat(dir_, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    if (dir_ >= 0) ::close(dir_);
    dir_ = -1;
    log::warn(kRecordTarget, "partial files are not recorded: {} cannot be used", dir.string());
    return;
  }
  std::uint64_t id = 0;
  randombytes_buf(&id, sizeof id);
  name_ = fmt::format("{:016x}{}", id, kRecordSuffix);
  // O_EXCL makes sure that this record never shares a file with another. O_APPEND matters after
  // remove() truncates: the next write starts at the new end, where a kept offset would leave a
  // gap of zero bytes.
  fd_ = ::openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) log::warn(kRecordTarget, "partial files are not recorded: {}", std::strerror(errno));
}

// The record goes even if some entries are still open, as an orderly end leaves nothing for the
// next start to read.
PartialRecord::~PartialRecord() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlinkat(dir_, name_.c_str(), 0);
  }
  if (dir_ >= 0) ::close(dir_);
}

// A failed write is not reported to the caller. add() still keeps the line in memory, so a later
// rewrite puts it in the file again.
void PartialRecord::write_line(const std::string& line) {
  if (fd_ < 0) return;
  if (::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size())) written_ += line.size();
}

std::uint64_t PartialRecord::add(const PartialEntry& e) {
  if (fd_ < 0) return 0;
  // Keys start at 1 because 0 tells the caller that nothing was recorded.
  const auto key = next_++;
  auto line = fmt::format("+ {} {} {} {} {} {} {} {} {}\n", key, e.uid, e.gid, static_cast<std::uint64_t>(e.folder_dev),
                          static_cast<std::uint64_t>(e.folder_ino), static_cast<std::uint64_t>(e.file_dev),
                          static_cast<std::uint64_t>(e.file_ino), common::to_hex(e.folder), common::to_hex(e.name));
  write_line(line);
  open_[key] = std::move(line);
  return key;
}

void PartialRecord::remove(std::uint64_t key) {
  // The entry leaves open_ before the rewrite below, which therefore needs no "-" line for it.
  if (fd_ < 0 || key == 0 || open_.erase(key) == 0) return;
  if (open_.empty() || written_ > kRecordCompactAt) {
    // What is still open, written again from the start; the appends go on after it.
    if (::ftruncate(fd_, 0) != 0) {
      // The old lines are still in the file, so the "-" line is needed after all; written_ is left
      // as it was, and a record past the limit is tried again at the next remove().
      write_line(fmt::format("- {}\n", key));
      return;
    }
    // Reset first, since write_line counts each line again: three open lines of 200 bytes bring a
    // record past 64 KiB down to 600.
    written_ = 0;
    for (const auto& [k, line] : open_) write_line(line);
    return;
  }
  write_line(fmt::format("- {}\n", key));
}

// Must run before a PartialRecord is made in the same folder: it takes every file with the suffix
// for a leftover and would unlink a live record too.
std::size_t clear_recorded_partials(const std::filesystem::path& dir, const ActAsOwner& as_owner) {
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  std::size_t removed = 0;
  // closedir closes the descriptor it was given, so the listing gets a copy and dir_fd stays
  // usable for the opens and unlinks below.
  DIR* listing = ::fdopendir(::dup(dir_fd));
  // Names are gathered first, so that the folder is not changed while it is being read.
  std::vector<std::string> names;
  while (listing) {
    auto* entry = ::readdir(listing);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name.ends_with(kRecordSuffix)) names.emplace_back(name);
  }
  if (listing) ::closedir(listing);
  for (const auto& name : names) {
    // O_NONBLOCK keeps a FIFO with this suffix from holding up the start; the check for a regular
    // file then skips it.
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      std::string text(kMaxRecordRead, '\0');
      std::size_t got = 0;
      while (got < text.size()) {
        auto n = ::read(fd, text.data() + got, text.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      // A record longer than the cap is cut here, and still_open_in drops the line that was cut.
      text.resize(got);
      for (const auto& [key, entry] : still_open_in(text))
        if (remove_recorded(entry, as_owner)) ++removed;
    }
    // The record is unlinked next whether or not it could be read or its files removed, so a
    // failed removal is not kept for another start.
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
  ::close(dir_fd);
  if (removed > 0) log::info(kRecordTarget, "removed {} partial file(s) an earlier run left", removed);
  return removed;
}

}  // namespace orvel::core::files
