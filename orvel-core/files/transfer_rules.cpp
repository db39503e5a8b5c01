#include "orvel-core/files/transfer_rules.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  const bool slash = folder.find('/') != std::string_view::npos && folder.find('\\') == std::string_view::npos;
  return fmt::format("{}{}{}", folder, slash ? '/' : '\\', name);
}

std::string file_name_of(std::string_view path) {
  const auto end = path.find_last_not_of("/\\");
  if (end == std::string_view::npos) return {};
  path = path.substr(0, end + 1);
  const auto sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

bool is_receivable_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/:\\\0", 4)) == std::string_view::npos;
}

bool is_receivable_file_name(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view(":\0", 2)) == std::string_view::npos;
}

fs::path partial_path_of(const fs::path& final_path) {
  auto partial = final_path;
  partial += kPartialSuffix;
  return partial;
}

namespace {

bool taken(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  // Another download may be receiving this name right now.
  return ::lstat(partial_path_of(p).c_str(), &st) == 0;
}

}  // namespace

fs::path unique_file_name(const fs::path& wanted) {
  if (!taken(wanted)) return wanted;
  const auto folder = wanted.parent_path();
  const auto name = wanted.filename().string();
  for (unsigned n = 1; n <= 9999; ++n) {
    auto candidate = folder / numbered_name(name, n);
    if (!taken(candidate)) return candidate;
  }
  return wanted;
}

std::expected<int, int> create_partial_file(const fs::path& partial) {
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  return fd;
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
    if (::fstat(::dirfd(d), &self) != 0 || !walked.insert({self.st_dev, self.st_ino}).second) {
      ::closedir(d);
      continue;
    }
    plan.folders.push_back(remote_folder);
    while (const dirent* ent = ::readdir(d)) {
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), ent->d_name, &st, 0) != 0) continue;
      const auto path = folder / ent->d_name;
      const auto remote_path = join_remote_path(remote_folder, common::to_valid_utf8(name));
      if (S_ISDIR(st.st_mode)) {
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
