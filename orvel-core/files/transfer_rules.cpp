/*
 * Decides where received files land and what an upload will send. For downloads it picks a free
 * local name, opens the partial file beside it and holds the name in a process-wide set until its
 * NameClaim is released; one mutex guards that set and the choice of name. For uploads it walks
 * the local tree once and returns a plan of remote folders and file jobs, without reading any
 * file's contents. Remote paths are handled as plain text, since the other side may use either
 * separator.
 */
#include "orvel-core/files/transfer_rules.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "orvel-core/files/names.hpp"

namespace orvel::core::files {

namespace fs = std::filesystem;

std::string join_remote_path(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/' || folder.back() == '\\') return fmt::format("{}{}", folder, name);
  // The separator follows the folder's own style: "/srv/in" gets "/", while "C:\in", a mix of
  // both, or "C:" with neither gets "\".
  const bool slash = folder.find('/') != std::string_view::npos && folder.find('\\') == std::string_view::npos;
  return fmt::format("{}{}{}", folder, slash ? '/' : '\\', name);
}

std::string file_name_of(std::string_view path) {
  // Separators at the end are cut first, so "/a/b/" gives "b"; a path of separators alone gives an
  // empty name.
  const auto end = path.find_last_not_of("/\\");
  if (end == std::string_view::npos) return {};
  path = path.substr(0, end + 1);
  const auto sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

bool is_receivable_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length is given because the set ends in a NUL, which would otherwise end the string and
  // drop out of the search.
  return name.find_first_of(std::string_view("/:\\\0", 4)) == std::string_view::npos;
}

// Looser than is_receivable_name: separators pass, so "docs/a.txt" is accepted here and refused
// there.
bool is_receivable_file_name(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view(":\0", 2)) == std::string_view::npos;
}

fs::path partial_path_of(const fs::path& final_path) {
  auto partial = final_path;
  partial += kPartialSuffix;
  return partial;
}

namespace {

// Final names held by downloads of this process.
std::mutex claims_mutex;
std::set<NameClaim::Key> claims;

// The folder counts by device and inode, so two spellings of one folder, such as "/tmp/in" and
// "/tmp/./in", give the same key. On failure errno is that of stat, which claim_partial_file
// passes on.
std::optional<NameClaim::Key> key_of(const fs::path& p) {
  const auto folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return NameClaim::Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        p.filename().string()};
}

// Called with claims_mutex held.
bool taken(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  // A leftover partial file may be reused, and is then truncated, only if it is a regular file of
  // this user with no second hard link; otherwise the name counts as taken.
  if (::lstat(partial_path_of(p).c_str(), &st) == 0 &&
      (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()))
    return true;
  auto key = key_of(p);
  return key && claims.contains(*key);
}

fs::path free_name(const fs::path& wanted) {
  if (!taken(wanted)) return wanted;
  const auto folder = wanted.parent_path();
  const auto name = wanted.filename().string();
  // For "a.txt" this tries "a (1).txt", "a (2).txt" and so on; when all 9999 are taken, the wanted
  // name itself comes back.
  for (unsigned n = 1; n <= 9999; ++n) {
    auto candidate = folder / numbered_name(name, n);
    if (!taken(candidate)) return candidate;
  }
  return wanted;
}

}  // namespace

// Nothing is reserved: the answer holds only while the lock does, and claim_partial_file is what
// keeps a name.
fs::path unique_file_name(const fs::path& wanted) {
  std::lock_guard lock(claims_mutex);
  return free_name(wanted);
}

// The source is left without a key, so that only one of the two objects frees the name.
NameClaim::NameClaim(NameClaim&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
NameClaim& NameClaim::operator=(NameClaim&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, std::nullopt);
  }
  return *this;
}
NameClaim::~NameClaim() { release(); }
void NameClaim::release() {
  // This return must come before the lock: claim_partial_file destroys claims without a key while
  // it holds claims_mutex, and a thread cannot lock a std::mutex twice.
  if (!key_) return;
  std::lock_guard lock(claims_mutex);
  claims.erase(*key_);
  key_.reset();
}

struct ClaimMaker {
  static void set(NameClaim& claim, NameClaim::Key key) { claim.key_ = std::move(key); }
};

std::expected<ClaimedPartial, int> claim_partial_file(const fs::path& wanted) {
  // Held from the choice of name to its entry in claims, so that two downloads wanting the same
  // name cannot both find it free.
  std::lock_guard lock(claims_mutex);
  ClaimedPartial made;
  made.final_path = free_name(wanted);
  made.partial = partial_path_of(made.final_path);
  auto key = key_of(made.final_path);
  if (!key) return std::unexpected(errno);
  const int fd = ::open(made.partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  // Checked on the opened descriptor, since the name may have changed after taken() looked at it.
  const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EEXIST;
  if (error != 0) {
    ::close(fd);
    return std::unexpected(error);
  }
  made.fd = fd;
  // Claimed only once the file is open, so the failures above leave no name held.
  claims.insert(*key);
  ClaimMaker::set(made.claim, std::move(*key));
  return made;
}

std::expected<UploadPlan, std::string> walk_upload(const fs::path& local, const std::string& remote) {
  UploadPlan plan;
  std::set<std::pair<dev_t, ino_t>> walked;
  std::vector<std::pair<fs::path, std::string>> stack{{local, remote}};
  while (!stack.empty()) {
    auto [folder, remote_folder] = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return std::unexpected(fmt::format("{}: {}", folder.string(), os_error_text(errno)));
    struct stat self {};
    // Links to folders are followed, so a link back to a parent would never end; a folder already
    // walked, known by device and inode, is skipped here.
    if (::fstat(::dirfd(d), &self) != 0 || !walked.insert({self.st_dev, self.st_ino}).second) {
      ::closedir(d);
      continue;
    }
    // A folder is listed before its subfolders, which reach the stack only while it is being read.
    plan.folders.push_back(remote_folder);
    while (const dirent* ent = ::readdir(d)) {
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Flag 0 follows links: a linked file is sent with its target's size, and a link that leads
      // nowhere is left out.
      if (::fstatat(::dirfd(d), ent->d_name, &st, 0) != 0) continue;
      const auto path = folder / ent->d_name;
      // Only the remote path is made valid UTF-8; the local one keeps its bytes, without which the
      // file could not be opened.
      const auto remote_path = join_remote_path(remote_folder, common::to_valid_utf8(name));
      if (S_ISDIR(st.st_mode)) {
        // This only saves work: two links to one folder can both be on the stack, and the insert
        // above settles it.
        if (!walked.contains({st.st_dev, st.st_ino})) stack.emplace_back(path, remote_path);
      } else if (S_ISREG(st.st_mode)) {
        plan.jobs.push_back(UploadJob{path, remote_path, static_cast<std::uint64_t>(st.st_size)});
      }
      // FIFOs, sockets and devices have no end to send up to.
    }
    ::closedir(d);
  }
  return plan;
}

std::expected<UploadPlan, std::string> plan_upload(const fs::path& local, std::string_view remote_dir) {
  // The last component, a trailing separator ignored; a path that ends in ".." names nothing.
  auto last = local.filename();
  // "/home/a/" has an empty filename, so "a" comes from its parent path; "/" has no relative part
  // and stays without a name.
  if (last.empty() && local.has_relative_path()) last = local.parent_path().filename();
  const std::string name = last == ".." ? std::string() : common::to_valid_utf8(last.string());
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  const auto remote = join_remote_path(remote_dir, name);
  if (S_ISDIR(st.st_mode)) {
    auto plan = walk_upload(local, remote);
    if (plan) plan->name = name;
    return plan;
  }
  // Reading a pipe or a device could wait for ever or never end.
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: {}", local.string(), kNotRegularFile));
  UploadPlan plan;
  plan.name = name;
  plan.jobs.push_back(UploadJob{local, remote, static_cast<std::uint64_t>(st.st_size)});
  return plan;
}

}  // namespace orvel::core::files
