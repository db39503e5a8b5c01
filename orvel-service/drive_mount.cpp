#include "orvel-service/drive_mount.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/store/state.hpp"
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

// A field of the mounts tables with its octal escapes undone.
std::string unescape_mount_field(const std::string& field) {
  std::string plain;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
      plain.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      plain.push_back(field[i]);
    }
  }
  return plain;
}

// The device ("major:minor") of the topmost mount at `dir`, as the kernel lists it; a mount
// whose daemon has died is still listed.
std::optional<std::string> mount_device_at(const fs::path& table, const fs::path& dir) {
  std::ifstream in(table);
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, target;
    fields >> id >> parent >> device >> root >> target;
    if (unescape_mount_field(target) == dir.string()) found = device;
  }
  return found;
}

// A small regular file, read without following a link; none if it is missing or too long.
std::optional<std::string> read_small(int dir, const std::string& name, std::size_t limit) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text(limit + 1, '\0');
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0 || static_cast<std::size_t>(n) > limit) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}


// The arguments of a running mount.davfs, read from /proc with a bound; none for any other
// process.
std::optional<std::vector<std::string>> davfs_arguments(pid_t pid) {
  const auto proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream comm(proc / "comm");
  std::string command;
  if (!std::getline(comm, command) || command != "mount.davfs") return std::nullopt;
  std::ifstream cmdline(proc / "cmdline");
  std::string args(4096, '\0');
  cmdline.read(args.data(), static_cast<std::streamsize>(args.size()));
  args.resize(static_cast<std::size_t>(cmdline.gcount()));
  std::vector<std::string> out;
  std::istringstream parts(args);
  for (std::string arg; std::getline(parts, arg, '\0');) out.push_back(std::move(arg));
  return out;
}

// Whether the mount options name `conf` as their configuration file.
bool names_conf(const std::vector<std::string>& args, const std::string& conf) {
  const auto option = "conf=" + conf;
  for (const auto& arg : args)
    for (std::size_t at = arg.find(option); at != std::string::npos; at = arg.find(option, at + 1)) {
      const std::size_t end = at + option.size();
      if ((at == 0 || arg[at - 1] == ',') && (end == arg.size() || arg[end] == ',')) return true;
    }
  return false;
}

// The mount.davfs daemons that serve `dir` (the mount point is one of their arguments) with
// the configuration file `conf`: only the ones a mount of this service started.
std::vector<pid_t> davfs_daemons_of(const fs::path& dir, const fs::path& conf) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    const bool digits = std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (name.empty() || name.size() > 9 || !digits) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    auto args = davfs_arguments(pid);
    if (!args || std::find(args->begin(), args->end(), dir.string()) == args->end()) continue;
    if (names_conf(*args, conf.string())) pids.push_back(pid);
  }
  return pids;
}

// Ends the daemons within a bound: asked first, then killed. Each is held by a pidfd from before
// its last check on: a daemon that ended meanwhile and whose pid was given to another process
// is never signalled.
void end_daemons(const std::vector<pid_t>& daemons) {
  std::vector<pollfd> held;
  for (pid_t pid : daemons) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    if (!davfs_arguments(pid)) {
      ::close(fd);
      continue;
    }
    (void)::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
    held.push_back(pollfd{fd, POLLIN, 0});
  }
  // A pidfd becomes readable when its process has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::erase_if(held, [](const pollfd& p) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return false;
      ::close(p.fd);
      return true;
    });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (held.empty() || left.count() <= 0) break;
    if (::poll(held.data(), held.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  for (const auto& p : held) {
    (void)::syscall(SYS_pidfd_send_signal, p.fd, SIGKILL, nullptr, 0);
    ::close(p.fd);
  }
}

std::string owner_of(const DriveMountConfig& config) {
  return config.owner.empty() ? drive_owner_key(core::store::data_dir()) : config.owner;
}

// davfs2 refuses to mount where its PID file names no live daemon of that mount: a daemon that
// died leaves it, and every later mount at that path (so of that uid and letter) would fail.
void clear_stale_pid_file(const DriveMountConfig& config, const fs::path& mount_point) {
  const auto file = davfs_pid_file(config, mount_point);
  int dir = ::open(config.davfs_pid_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  const auto name = file.filename().string();
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ::close(dir);
    return;
  }
  pid_t pid = 0;
  if (auto text = read_small(dir, name, 64)) {
    const char* begin = text->data();
    const char* end = text->data() + text->size();
    while (begin != end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
    (void)std::from_chars(begin, end, pid);
  }
  if (pid > 0) {
    auto args = davfs_arguments(pid);
    if (args && std::find(args->begin(), args->end(), mount_point.string()) != args->end()) {
      ::close(dir);
      return;  // a live daemon of this very mount
    }
  }
  if (::unlinkat(dir, name.c_str(), 0) == 0)
    core::log::info(kDriveTarget, "removed davfs2's stale PID file {}", file.string());
  ::close(dir);
}

// What a mount's record says: the device it got and the label link made for it.
struct MountRecord {
  std::string device;
  std::string label;  // the link's name in the user's drives folder; empty: none
};

std::optional<MountRecord> read_record(int owner_dir, const std::string& name) {
  auto text = read_small(owner_dir, name, 4096);
  if (!text) return std::nullopt;
  MountRecord record;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("device ")) record.device = line.substr(7);
    if (line.starts_with("label ")) record.label = common::from_hex(line.substr(6)).value_or("");
  }
  if (record.device.empty()) return std::nullopt;
  return record;
}

// "<uid>-<letter>" as the uid's text and the letter; none for any other name.
std::optional<std::pair<std::string, char>> parse_mount_key(std::string_view key) {
  const auto dash = key.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 2 != key.size() || dash > 10) return std::nullopt;
  const auto uid = key.substr(0, dash);
  if (!std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const char letter = key[dash + 1];
  if (kLetters.find(letter) == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(uid), letter};
}

// Removes the label link `name` in `user_dir` only while it still names `letter`.
void remove_label_link(const fs::path& user_dir, const std::string& name, const fs::path& letter) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return;
  std::error_code ec;
  auto link = user_dir / name;
  auto target = fs::read_symlink(link, ec);
  if (!ec && target == letter) ::unlink(link.c_str());
}

}  // namespace

void remove_tree_nofollow(const fs::path& dir) {
  if (::unlink(dir.c_str()) == 0) return;  // a file or a link: only itself
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  empty_dir_at(fd);
  ::rmdir(dir.c_str());
}

std::string drive_owner_key(const fs::path& data_dir) {
  std::error_code ec;
  auto path = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec || path.empty()) path = data_dir.lexically_normal();
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : path.string()) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("svc-{:016x}", hash);
}

fs::path davfs_pid_file(const DriveMountConfig& config, const fs::path& mount_point) {
  auto name = mount_point.lexically_normal().string();
  while (!name.empty() && name.front() == '/') name.erase(name.begin());
  while (!name.empty() && name.back() == '/') name.pop_back();
  std::replace(name.begin(), name.end(), '/', '-');
  return config.davfs_pid_dir / (name + ".pid");
}

void clean_earlier_drives(const DriveMountConfig& config) {
  const auto owner = config.cache_root / owner_of(config);
  struct stat st {};
  if (::lstat(owner.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return;
  int owner_fd = ::open(owner.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (owner_fd < 0) return;
  // Every mount this service made has its cache folder, configuration and record here.
  std::vector<std::string> keys;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(owner, ec)) {
    auto name = entry.path().filename().string();
    for (std::string_view suffix : {".conf", ".mount"})
      if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    if (parse_mount_key(name) && std::find(keys.begin(), keys.end(), name) == keys.end()) keys.push_back(name);
  }
  for (const auto& key : keys) {
    auto [uid, letter] = *parse_mount_key(key);
    const auto user_dir = config.drives_root / uid;
    const auto dir = user_dir / std::string(1, letter);
    const auto conf = owner / (key + ".conf");
    const auto record = read_record(owner_fd, key + ".mount");
    const auto device = mount_device_at(config.mountinfo_table, dir);
    auto daemons = davfs_daemons_of(dir, conf);
    // Ours: the mount there is the one recorded, or a daemon started with our configuration
    // serves it. Another service may have mounted that letter since: its drive stays.
    const bool ours = device && ((record && record->device == *device) || !daemons.empty());
    if (ours) {
      // Without davfs2's upload wait: the gateway that mount used has gone with the run that made it.
      core::log::warn(kDriveTarget, "a drive of an earlier run is still mounted at {}: unmounting it", dir.string());
      if (::umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
        core::log::warn(kDriveTarget, "cannot unmount {}: {}", dir.string(), std::strerror(errno));
    }
    // Its daemon still writes to the cache as it ends: it goes first.
    end_daemons(daemons);
    clear_stale_pid_file(config, dir);
    if (ours && !mount_device_at(config.mountinfo_table, dir)) {
      ::rmdir(dir.c_str());
      if (record) remove_label_link(user_dir, record->label, std::string(1, letter));
    }
    int sub = ::openat(owner_fd, key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      empty_dir_at(sub);
      ::unlinkat(owner_fd, key.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(owner_fd, key.c_str(), 0);
    }
    ::unlinkat(owner_fd, (key + ".conf").c_str(), 0);
    ::unlinkat(owner_fd, (key + ".mount").c_str(), 0);
  }
  ::close(owner_fd);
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

DavfsMounter::DavfsMounter(DriveMountConfig config) : config_(std::move(config)) {
  config_.owner = owner_of(config_);
}

DavfsMounter::~DavfsMounter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (watcher_.joinable()) watcher_.join();
  if (wake_ >= 0) ::close(wake_);
  for (auto& w : to_watch_) ::close(w.daemon);
}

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
  ::unlink((cache.string() + ".mount").c_str());
}

std::optional<fs::path> DavfsMounter::prepare_cache(const fs::path& cache) const {
  std::error_code ec;
  fs::create_directories(config_.cache_root.parent_path(), ec);
  if (!ensure_root_dir(config_.cache_root, 0755) || !ensure_root_dir(cache.parent_path(), 0755)) return std::nullopt;
  remove_tree_nofollow(cache);
  ::unlink((cache.string() + ".mount").c_str());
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
    auto cache = config_.cache_root / config_.owner / fmt::format("{}-{}", uid, letter);
    auto conf = prepare_cache(cache);
    if (!conf) {
      core::log::warn(kDriveTarget, "cannot prepare the cache folder {}", cache.string());
      remove_mount_point(dir);
      release();
      break;
    }
    auto options = fmt::format("uid={},gid={},dir_mode=0700,file_mode=0600,conf={}", uid, gid, conf->string());
    clear_stale_pid_file(config_, dir);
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
  write_record(drive_cache, drive, mapped.label_link);
  // Its daemon is watched: one that dies leaves a mount that answers nothing but errors.
  int daemon = -1;
  auto daemons = davfs_daemons_of(drive, fs::path(drive_cache.string() + ".conf"));
  if (!daemons.empty()) daemon = static_cast<int>(::syscall(SYS_pidfd_open, daemons.front(), 0));
  if (daemon < 0) core::log::warn(kDriveTarget, "the daemon of {} cannot be watched", drive);
  {
    std::lock_guard lock(mutex_);
    mapped.number = next_number_++;
    std::erase(ended_, drive);
    if (daemon >= 0) {
      try {
        if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ >= 0 && !watcher_.joinable()) watcher_ = std::thread([this] { watch_loop(); });
      } catch (const std::system_error& e) {
        core::log::warn(kDriveTarget, "the daemon of {} cannot be watched: {}", drive, e.what());
      }
      if (watcher_.joinable()) {
        to_watch_.push_back(Watched{drive, mapped.number, daemon});
        daemon = -1;
      }
    }
    drives_[drive] = mapped;
  }
  if (daemon >= 0) ::close(daemon);
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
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

void DavfsMounter::write_record(const fs::path& cache, const fs::path& drive, const fs::path& label_link) const {
  auto device = mount_device_at(config_.mountinfo_table, drive);
  if (!device) return;
  auto text = fmt::format("device {}\n", *device);
  if (!label_link.empty()) text += fmt::format("label {}\n", common::to_hex(label_link.filename().string()));
  auto path = cache.string() + ".mount";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void DavfsMounter::watch(const std::string& drive, std::function<void(std::string reason)> lost) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = drives_.find(drive); it != drives_.end()) {
      it->second.lost = std::move(lost);
      return;
    }
    auto ended = std::find(ended_.begin(), ended_.end(), drive);
    if (ended == ended_.end()) return;
    ended_.erase(ended);
  }
  if (lost) lost(std::string(kDriveDaemonEnded));
}

void DavfsMounter::watch_loop() {
  std::vector<Watched> watched;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      for (auto& w : to_watch_) watched.push_back(std::move(w));
      to_watch_.clear();
      // Drives unmounted on purpose are no longer watched.
      std::erase_if(watched, [&](const Watched& w) {
        auto it = drives_.find(w.drive);
        const bool gone = it == drives_.end() || it->second.number != w.number;
        if (gone) ::close(w.daemon);
        return gone;
      });
    }
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    for (const auto& w : watched) fds.push_back({w.daemon, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    std::uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
    std::vector<Watched> ended;
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents != 0) ended.push_back(watched[i - 1]);
    std::erase_if(watched, [&](const Watched& w) {
      return std::any_of(ended.begin(), ended.end(), [&](const Watched& e) { return e.daemon == w.daemon; });
    });
    for (auto& e : ended) {
      ::close(e.daemon);
      daemon_ended(e.drive, e.number);
    }
  }
  for (auto& w : watched) ::close(w.daemon);
}

void DavfsMounter::daemon_ended(const std::string& drive, std::uint64_t number) {
  Mapped mapped;
  {
    std::lock_guard lock(mutex_);
    auto it = drives_.find(drive);
    if (it == drives_.end() || it->second.number != number) return;  // unmounted on purpose
    mapped = std::move(it->second);
    drives_.erase(it);
  }
  core::log::warn(kDriveTarget, "the daemon of the shared drive {} has ended: taking the drive away", drive);
  // The mount stays listed but answers every access with an error until it is taken away.
  if (mounted_at(drive) && ::umount2(drive.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
    core::log::warn(kDriveTarget, "cannot unmount {}: {}", drive, std::strerror(errno));
  clear_stale_pid_file(config_, drive);
  remove_mount_point(drive);
  if (!mounted_at(drive)) remove_cache(mapped.cache);
  if (!mapped.label_link.empty())
    remove_label_link(mapped.label_link.parent_path(), mapped.label_link.filename().string(),
                      fs::path(drive).filename());
  if (mapped.lost) {
    mapped.lost(std::string(kDriveDaemonEnded));
  } else {
    std::lock_guard lock(mutex_);
    ended_.push_back(drive);
  }
}

}  // namespace orvel::service
