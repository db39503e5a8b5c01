/*
 * Stores registry-like values as small files in nested folders. Each operation on a value checks
 * the name, walks from the root to the key's folder through open_key, and then works relative to
 * that folder's descriptor. Reads try the text file before the ".dword" file, while writes put the
 * new file in place first and then remove the one of the other type. No state is kept between
 * calls except the root path, so each call sees what is on disk at that moment.
 */
#include "orvel-core/os/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace orvel::core::os {
namespace {

constexpr std::string_view kDwordSuffix = ".dword";
constexpr std::size_t kMaxValueSize = 65536;

// Sole owner of a file descriptor, closed on destruction. A moved-from object holds -1, so no
// descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Must be called right after the failing call, since any later system call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Accepts only a single path component. A slash would reach into another folder, and a NUL would
// cut the name short once it is passed as a C string.
bool valid_part(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

// Value names must not collide with the files of the other type or with temporary files.
bool valid_value_name(std::string_view name) {
  // A leading dot is reserved for the ".name.tmp" files of replace_file_at.
  if (!valid_part(name) || name.front() == '.') return false;
  // A text value named "a.dword" would share its file with the DWORD value "a".
  return !(name.size() >= kDwordSuffix.size() && name.ends_with(kDwordSuffix));
}

// Splits at backslashes, so "A\\B" with a doubled separator still gives A and B. An empty key
// gives no parts and thus means the root folder itself.
std::expected<std::vector<std::string>, std::error_code> split_key(std::string_view key) {
  std::vector<std::string> parts;
  while (!key.empty()) {
    auto cut = key.find('\\');
    auto part = key.substr(0, cut);
    key = cut == std::string_view::npos ? std::string_view{} : key.substr(cut + 1);
    if (part.empty()) continue;
    if (!valid_part(part)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    parts.emplace_back(part);
  }
  return parts;
}

// The key's folder, opened without following links at any step.
std::expected<Fd, std::error_code> open_key(const std::filesystem::path& root, std::string_view key,
                                            bool create) {
  // The whole key is checked before anything is created, so a refused key leaves no folders
  // behind.
  auto parts = split_key(key);
  if (!parts) return std::unexpected(parts.error());
  if (create) {
    std::error_code ec;
    // Only a root created here gets mode 0700 set; an existing one keeps its permissions.
    if (!std::filesystem::exists(root, ec)) {
      std::filesystem::create_directories(root, ec);
      if (ec) return std::unexpected(ec);
      ::chmod(root.c_str(), 0700);
    }
  }
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(last_error());
  // Goes down one part at a time because O_NOFOLLOW guards only the last component of a path; a
  // single open of the joined path would follow links in the middle.
  for (const auto& part : *parts) {
    // EEXIST is the normal case of a folder already there. If the name belongs to something else,
    // O_DIRECTORY makes the next open fail.
    if (create && ::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(last_error());
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::unexpected(last_error());
    // The assignment closes the parent, so at most two folders are open at a time.
    dir = std::move(next);
  }
  return dir;
}

std::optional<std::string> read_file_at(int dir, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the check for a regular
  // file then rejects it.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxValueSize))
    return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the unread tail if the file became shorter after fstat.
  text.resize(got);
  return text;
}

// Tolerates the spaces and line end a hand-edited file may have, so "42\n" gives 42. "0x10", "-1"
// and "4294967296" are refused, as the digits must fill the text and fit 32 bits.
std::optional<std::uint32_t> parse_dword(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

RegResult<void> replace_file_at(int dir, const std::string& name, std::string_view contents) {
  // The temporary file lies in the same folder because a rename is atomic only within one file
  // system.
  const std::string tmp = "." + name + ".tmp";
  Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(last_error());
  std::size_t done = 0;
  while (done < contents.size()) {
    auto n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before unlinkat, which could overwrite errno.
      auto ec = last_error();
      ::unlinkat(dir, tmp.c_str(), 0);
      return std::unexpected(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  // The contents are synced before the rename, so that after a crash the name does not point to
  // data that never reached the disk.
  if (::fsync(fd.get()) != 0 || ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    auto ec = last_error();
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(ec);
  }
  ::fsync(dir);
  return {};
}

}  // namespace

std::filesystem::path default_registry_dir() {
  const char* dir = std::getenv("ORVEL_REGISTRY_DIR");
  // An empty variable counts as unset.
  if (dir && *dir) return dir;
  return "/etc/vantorelle/registry";
}

bool Registry::key_exists(std::string_view key) const { return open_key(root_, key, false).has_value(); }

RegResult<void> Registry::create_key(std::string_view key) const {
  auto dir = open_key(root_, key, true);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

std::optional<RegValue> Registry::read(std::string_view key, std::string_view name) const {
  if (!valid_value_name(name)) return std::nullopt;
  auto dir = open_key(root_, key, false);
  if (!dir) return std::nullopt;
  // A text file wins over a ".dword" file of the same name, which is why the write methods remove
  // the other type.
  if (auto text = read_file_at(dir->get(), std::string(name))) return RegValue{std::move(*text)};
  auto number = read_file_at(dir->get(), std::string(name) + std::string(kDwordSuffix));
  if (!number) return std::nullopt;
  auto value = parse_dword(*number);
  if (!value) return std::nullopt;
  return RegValue{*value};
}

std::optional<std::string> Registry::read_text(std::string_view key, std::string_view name) const {
  auto value = read(key, name);
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(std::move(*value));
}

std::optional<std::uint32_t> Registry::read_dword(std::string_view key, std::string_view name) const {
  auto value = read(key, name);
  if (!value || !std::holds_alternative<std::uint32_t>(*value)) return std::nullopt;
  return std::get<std::uint32_t>(*value);
}

RegResult<void> Registry::write_text(std::string_view key, std::string_view name, std::string_view text) const {
  if (!valid_value_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto dir = open_key(root_, key, true);
  if (!dir) return std::unexpected(dir.error());
  // The old DWORD is removed only after the text is in place, so a failed write leaves the earlier
  // value as it was.
  auto written = replace_file_at(dir->get(), std::string(name), text);
  if (!written) return written;
  ::unlinkat(dir->get(), (std::string(name) + std::string(kDwordSuffix)).c_str(), 0);
  return {};
}

RegResult<void> Registry::write_dword(std::string_view key, std::string_view name, std::uint32_t value) const {
  if (!valid_value_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto dir = open_key(root_, key, true);
  if (!dir) return std::unexpected(dir.error());
  // The number is stored as decimal text, the form parse_dword reads back. The text file has to go
  // afterwards because read looks at it first.
  auto written = replace_file_at(dir->get(), std::string(name) + std::string(kDwordSuffix), std::to_string(value));
  if (!written) return written;
  ::unlinkat(dir->get(), std::string(name).c_str(), 0);
  return {};
}

RegResult<void> Registry::delete_value(std::string_view key, std::string_view name) const {
  if (!valid_value_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto dir = open_key(root_, key, false);
  if (!dir) return std::unexpected(dir.error());
  // The type is not known here, so both files are tried, and ENOENT for either is fine.
  for (const auto& file : {std::string(name), std::string(name) + std::string(kDwordSuffix)}) {
    if (::unlinkat(dir->get(), file.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
  }
  return {};
}

}  // namespace orvel::core::os
