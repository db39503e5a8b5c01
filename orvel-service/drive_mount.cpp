#include "orvel-service/drive_mount.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "orvel-core/log.hpp"
#include "orvel-service/agent_launch.hpp"
#include "orvel-service/child_process.hpp"
#include "orvel-service/user_context.hpp"

namespace orvel::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDriveTarget = "orvel_service::shared_drive";
constexpr std::string_view kLetters = "GHIJKLMNOPQRSTUVWXYZDEF";
constexpr int kMaxTries = 3;

std::string describe(std::optional<int> code) { return code ? fmt::format("Some({})", *code) : "None"; }

// Makes `dir` a root-owned folder with `mode`, refusing anything else already standing there
// (a link could otherwise send the mount elsewhere).
bool ensure_root_dir(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  return ::chmod(dir.c_str(), mode) == 0;
}

// Empties the folder open as `dir` (a descriptor it takes) and closes it.
void empty_dir_at(int dir) {
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const auto& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    empty_dir_at(sub);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(d);
}

// The mount points named in the mounts table, with its octal escapes undone.
std::vector<std::string> mount_targets(const fs::path& table) {
  std::vector<std::string> out;
  std::ifstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    std::string plain;
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target[i] == '\\' && i + 3 < target.size() && std::isdigit(static_cast<unsigned char>(target[i + 1]))) {
        plain.push_back(static_cast<char>(std::stoi(target.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        plain.push_back(target[i]);
      }
    }
    out.push_back(std::move(plain));
  }
  return out;
}

}  // namespace

void remove_tree_nofollow(const fs::path& dir) {
  if (::unlink(dir.c_str()) == 0) return;  // a file or a link: only itself
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  empty_dir_at(fd);
  ::rmdir(dir.c_str());
}

namespace {

// The mount.davfs daemons that still serve one of `dirs` (the mount point is one of their
// arguments); read from /proc with a bound on each command line.
std::vector<pid_t> davfs_daemons_of(const std::vector<std::string>& dirs) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (!std::getline(comm, command) || command != "mount.davfs") continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args(4096, '\0');
    cmdline.read(args.data(), static_cast<std::streamsize>(args.size()));
    args.resize(static_cast<std::size_t>(cmdline.gcount()));
    std::istringstream parts(args);
    for (std::string arg; std::getline(parts, arg, '\0');)
      if (std::find(dirs.begin(), dirs.end(), arg) != dirs.end()) {
        pids.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
  }
  return pids;
}

}  // namespace

void clean_earlier_drives(const DriveMountConfig& config) {
  auto root = config.drives_root.lexically_normal().string();
  std::vector<std::string> stale;
  for (auto& target : mount_targets(config.mounts_table))
    if (target.size() > root.size() + 1 && target.starts_with(root + "/")) stale.push_back(target);
  // Deepest first, and without davfs2's upload wait: the gateway those mounts used has gone
  // with the run that made them.
  std::sort(stale.rbegin(), stale.rend());
  for (const auto& dir : stale) {
    core::log::warn(kDriveTarget, "a drive of an earlier run is still mounted at {}: unmounting it", dir);
    if (::umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
      core::log::warn(kDriveTarget, "cannot unmount {}: {}", dir, std::strerror(errno));
  }
  // Their daemons still write to the caches as they end: they are ended first, within a bound.
  auto daemons = stale.empty() ? std::vector<pid_t>{} : davfs_daemons_of(stale);
  for (pid_t pid : daemons) (void)::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!daemons.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(daemons, [](pid_t pid) { return ::kill(pid, 0) != 0; });
    if (!daemons.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (pid_t pid : daemons) (void)::kill(pid, SIGKILL);
  // The drives folder is root's: letters and label links below each user's folder go.
  std::error_code ec;
  struct stat st {};
  if (::lstat(config.drives_root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
    for (auto& user : fs::directory_iterator(config.drives_root, ec)) {
      if (!user.is_directory(ec) || user.is_symlink(ec)) continue;
      for (auto& entry : fs::directory_iterator(user.path(), ec)) {
        if (entry.is_symlink(ec)) {
          ::unlink(entry.path().c_str());
        } else if (entry.is_directory(ec)) {
          ::rmdir(entry.path().c_str());  // only an empty one: a mount still there stays
        }
      }
    }
  }
  if (::lstat(config.cache_root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
    int fd = ::open(config.cache_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) empty_dir_at(fd);
  }
}

std::string sanitize_drive_label(std::string_view label) {
  std::string out;
  for (char c : label)
    if (c != '"' && c != '%' && c != '\\' && c != '/' && c != '\0') out.push_back(c);
  return out;
}

std::optional<int> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                            std::string* output) {
  int out = static_cast<int>(::syscall(SYS_memfd_create, "tool-output", MFD_CLOEXEC));
  ChildSpec plan;
  plan.program = argv.at(0);
  plan.args.assign(argv.begin() + 1, argv.end());
  // A clean environment: no proxy or locale of the service reaches the tool.
  plan.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  plan.stdout_fd = out;
  plan.stderr_fd = out;
  auto read_output = [&] {
    if (out < 0) return;
    if (output) {
      std::string text;
      char chunk[8192];
      // The tool's words go into one log line: only the first few kilobytes.
      for (off_t at = 0; at < 16384;) {
        auto n = ::pread(out, chunk, sizeof(chunk), at);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
      }
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      *output = std::move(text);
    }
    ::close(out);
  };
  auto child = spawn_child(plan);
  if (!child) {
    read_output();
    return std::nullopt;
  }
  auto status = child->wait_for(limit);
  if (!status) (void)child->kill();
  read_output();
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

DavfsMounter::DavfsMounter(DriveMountConfig config) : config_(std::move(config)) {}

std::optional<fs::path> DavfsMounter::find_program(const std::vector<fs::path>& candidates) const {
  for (const auto& p : candidates)
    if (::access(p.c_str(), X_OK) == 0) return p;
  return std::nullopt;
}

bool DavfsMounter::mounted_at(const fs::path& dir) const {
  std::ifstream in(config_.mounts_table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target == dir.string()) return true;
  }
  return false;
}

void DavfsMounter::remove_cache(const fs::path& cache) const {
  if (cache.empty()) return;
  remove_tree_nofollow(cache);
  ::unlink((cache.string() + ".conf").c_str());
}

std::optional<fs::path> DavfsMounter::prepare_cache(const fs::path& cache) const {
  std::error_code ec;
  fs::create_directories(config_.cache_root.parent_path(), ec);
  if (!ensure_root_dir(config_.cache_root, 0755)) return std::nullopt;
  remove_tree_nofollow(cache);
  auto conf = fs::path(cache.string() + ".conf");
  ::unlink(conf.c_str());
  // davfs2's daemon drops to its own user, and writes the cache through its group.
  gid_t group = 0;
  mode_t mode = 0700;
  if (auto* g = ::getgrnam(config_.cache_group.c_str())) {
    group = g->gr_gid;
    mode = 0770;
  }
  if (::mkdir(cache.c_str(), mode) != 0 || ::chown(cache.c_str(), 0, group) != 0 || ::chmod(cache.c_str(), mode) != 0) {
    remove_tree_nofollow(cache);
    return std::nullopt;
  }
  int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    remove_tree_nofollow(cache);
    return std::nullopt;
  }
  // With davfs2's default 16 KiB buffer every listing fails with EINVAL on this kernel.
  auto text = fmt::format("ask_auth 0\ndelay_upload 0\nbuf_size 256\ncache_dir {}\ncache_size {}\n", cache.string(),
                          config_.cache_size_mib);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) {
    ::unlink(conf.c_str());
    remove_tree_nofollow(cache);
    return std::nullopt;
  }
  return conf;
}

void DavfsMounter::remove_mount_point(const fs::path& dir) const {
  if (!mounted_at(dir)) ::rmdir(dir.c_str());
}

std::expected<std::string, std::string> DavfsMounter::mount(std::string url, std::string label) {
  auto console = find_console_display(config_.x11_socket_dir);
  // A console served by root is the sign-in screen: nobody is signed in to see a drive.
  if (!console || console->uid == 0) return std::unexpected(std::string(kNobodyForDrive));
  auto account = find_account(console->uid);
  if (!account) return std::unexpected(std::string(kNobodyForDrive));
  const uid_t uid = account->uid;
  const gid_t gid = account->gid;

  auto program = find_program(config_.mount_programs);
  std::error_code ec;
  if (!program) {
    core::log::warn(kDriveTarget, "davfs2 is not available: mount.davfs is missing");
    return std::unexpected(std::string(kNoDavClient));
  }
  if (!fs::exists(config_.fuse_device, ec)) {
    core::log::warn(kDriveTarget, "davfs2 is not available: {} is missing", config_.fuse_device.string());
    return std::unexpected(std::string(kNoDavClient));
  }
  auto user_dir = config_.drives_root / std::to_string(uid);
  fs::create_directories(config_.drives_root.parent_path(), ec);
  if (!ensure_root_dir(config_.drives_root, 0755) || !ensure_root_dir(user_dir, 0755)) {
    core::log::warn(kDriveTarget, "cannot prepare {}", user_dir.string());
    return std::unexpected(std::string(kNoDavClient));
  }

  std::string drive;
  fs::path drive_cache;
  int tries = 0;
  for (char letter : kLetters) {
    if (tries == kMaxTries) break;
    auto dir = user_dir / std::string(1, letter);
    {
      // Reserved before mount.davfs runs: a newer share's mount may run beside this one.
      std::lock_guard lock(mutex_);
      if (drives_.contains(dir.string()) || mounted_at(dir)) continue;
      drives_[dir.string()] = Mapped{};
    }
    auto release = [&] {
      std::lock_guard lock(mutex_);
      drives_.erase(dir.string());
    };
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      release();
      continue;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      release();
      continue;
    }
    ++tries;
    auto cache = config_.cache_root / fmt::format("{}-{}", uid, letter);
    auto conf = prepare_cache(cache);
    if (!conf) {
      core::log::warn(kDriveTarget, "cannot prepare the cache folder {}", cache.string());
      remove_mount_point(dir);
      release();
      break;
    }
    auto options = fmt::format("uid={},gid={},dir_mode=0700,file_mode=0600,conf={}", uid, gid, conf->string());
    std::string output;
    auto code = run_tool({program->string(), url, dir.string(), "-o", options}, config_.mount_limit, &output);
    if (code == 0 && mounted_at(dir)) {
      drive = dir.string();
      drive_cache = cache;
      break;
    }
    core::log::warn(kDriveTarget, "mount.davfs {} failed ({}): {}", dir.string(), describe(code), output);
    if (mounted_at(dir)) {
      auto umount = find_program(config_.umount_programs);
      if (umount) (void)run_tool({umount->string(), "-l", dir.string()}, config_.unmount_limit);
    }
    remove_mount_point(dir);
    remove_cache(cache);
    release();
  }
  if (drive.empty()) return std::unexpected(std::string(kNoDavClient));

  // The label: a link of the drive's name beside the letter.
  Mapped mapped;
  mapped.cache = drive_cache;
  auto name = sanitize_drive_label(label);
  if (!name.empty() && name != "." && name != "..") {
    auto link = user_dir / name;
    auto temp = user_dir / (".label-" + fs::path(drive).filename().string());
    ::unlink(temp.c_str());
    if (::symlink(fs::path(drive).filename().c_str(), temp.c_str()) == 0 && ::rename(temp.c_str(), link.c_str()) == 0) {
      mapped.label_link = link;
    } else {
      ::unlink(temp.c_str());
    }
  }
  {
    std::lock_guard lock(mutex_);
    drives_[drive] = mapped;
  }
  core::log::info(kDriveTarget, "shared drive connected as {}", drive);
  return drive;
}

void DavfsMounter::unmount(std::string drive) {
  std::optional<Mapped> mapped;
  {
    std::lock_guard lock(mutex_);
    auto it = drives_.find(drive);
    if (it == drives_.end()) return;  // only drives this mounter made
    mapped = it->second;
    drives_.erase(it);
  }
  // As root, not as the user: a drive whose gateway is going must not stay behind when the
  // user has signed out.
  if (auto umount = find_program(config_.umount_programs)) {
    auto code = run_tool({umount->string(), drive}, config_.unmount_limit);
    if (code != 0 && mounted_at(drive)) (void)run_tool({umount->string(), "-l", drive}, config_.unmount_limit);
  }
  remove_mount_point(drive);
  if (!mounted_at(drive)) remove_cache(mapped->cache);
  if (!mapped->label_link.empty()) {
    // Only our own link, and only while it still names this letter.
    std::error_code ec;
    auto target = fs::read_symlink(mapped->label_link, ec);
    if (!ec && target == fs::path(drive).filename()) ::unlink(mapped->label_link.c_str());
  }
  core::log::info(kDriveTarget, "shared drive {} disconnected", drive);
}

}  // namespace orvel::service
