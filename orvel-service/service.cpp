#include "orvel-service/service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/files/partial_record.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/store/state.hpp"
#include "orvel-service/child_process.hpp"
#include "orvel-service/consent_x11.hpp"
#include "orvel-service/drive_mount.hpp"
#include "orvel-service/logging.hpp"
#include "orvel-service/platform_linux.hpp"
#include "orvel-service/user_context.hpp"
#include "orvel-service/virtual_display.hpp"

namespace orvel::service {
namespace {

namespace asio = boost::asio;
namespace log = core::log;

constexpr std::string_view kTarget = "orvel_service";
constexpr std::string_view kServiceTarget = "orvel_service::service";
constexpr std::string_view kPlatformTarget = "orvel_service::platform_linux";
constexpr int kMaxDepth = 128;

// Restricts the entries of an open folder; `dir` stays open.
bool restrict_entries(int dir, int depth) {
  if (depth > kMaxDepth) return false;
  int listing_fd = ::dup(dir);
  if (listing_fd < 0) return false;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return false;
  }
  bool ok = true;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;  // neither followed nor changed
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        ok = false;
        continue;
      }
      ok = ::fchown(sub, uid, gid) == 0 && ok;
      ok = ::fchmod(sub, 0700) == 0 && ok;
      ok = restrict_entries(sub, depth + 1) && ok;
      ::close(sub);
      continue;
    }
    const mode_t mode = st.st_mode & 0700;
    if (S_ISREG(st.st_mode)) {
      int fd = ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ok = ::fchown(fd, uid, gid) == 0 && ok;
        ok = ::fchmod(fd, mode) == 0 && ok;
        ::close(fd);
        continue;
      }
    }
    // Files we cannot open, sockets and pipes: by name, still without following a link.
    ok = ::fchownat(dir, entry->d_name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 && ok;
    ok = ::fchmodat(dir, entry->d_name, mode, 0) == 0 && ok;
  }
  ::closedir(listing);
  return ok;
}

// Blocks the stop signals in every thread started from here on; one thread takes them and
// notifies `shutdown` (a signal before the daemon waits is kept as the notifier's permit).
bool watch_stop_signals(core::async::Notifier shutdown) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A shell starts background programs with SIGINT ignored, and an ignored signal never
  // reaches sigwait.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  try {
    std::thread([set, shutdown] {
      for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) == 0) shutdown.notify();
      }
    }).detach();
  } catch (...) {
    return false;
  }
  return true;
}

std::string start_line_dir() { return core::store::data_dir().string(); }

// Held until the process ends: two copies on one data folder would share one identity and log
// each other out of the server.
std::expected<void, std::string> hold_data_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot use the data directory {}: {}", dir.string(), std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return std::unexpected(
          fmt::format("cannot use the data directory {}: another copy of the service is using it", dir.string()));
    return std::unexpected(fmt::format("cannot use the data directory {}: {}", dir.string(), std::strerror(err)));
  }
  return {};  // the descriptor stays open, and the lock with it
}

// Service mode: the log has it, and whoever started the service (or the journal) sees it too.
int service_failed(std::string_view error) {
  log::error(kServiceTarget, "service failed: {}", error);
  std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(error.size()), error.data());
  return 1;
}

}  // namespace

std::expected<void, std::string> check_data_dir(const std::filesystem::path& dir) {
  auto refuse = [&](int err) {
    return std::unexpected(fmt::format("cannot use the data directory {}: {}", dir.string(), std::strerror(err)));
  };
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  // Made closed: it is never open to others, not even until it is restricted.
  const int made = ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A folder that could not be made is missing: its maker's reason is the one to give.
    if (err == ENOENT && (ec || made)) return refuse(ec ? ec.value() : made);
    return refuse(err);
  }
  const bool usable = ::faccessat(fd, ".", R_OK | W_OK | X_OK, AT_EACCESS) == 0;
  const int err = errno;
  ::close(fd);
  if (!usable) return refuse(err);
  return {};
}

std::string service_hint_error(std::string_view error) {
  return fmt::format("{}. This program is a Windows service; use --console to run it in the foreground.", error);
}

bool restrict_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchown(fd, ::geteuid(), ::getegid()) == 0;
  ok = ::fchmod(fd, 0700) == 0 && ok;
  ok = restrict_entries(fd, 0) && ok;
  ::close(fd);
  return ok;
}

void enable_software_sas(const core::os::Registry& registry, const std::filesystem::path& dir, bool restricted) {
  if (!restricted) log::warn(kPlatformTarget, "could not restrict access to {}", dir.string());
  if (auto created = registry.create_key(kSasPolicyKey); !created) {
    log::warn(kPlatformTarget, "could not enable software Ctrl+Alt+Del: {}", created.error().message());
    return;
  }
  auto current = registry.read_dword(kSasPolicyKey, kSasPolicyValue);
  if (current && (*current == 1 || *current == 3)) return;
  const std::uint32_t next = current && *current == 2 ? 3 : 1;
  if (auto written = registry.write_dword(kSasPolicyKey, kSasPolicyValue, next); !written)
    log::warn(kPlatformTarget, "could not enable software Ctrl+Alt+Del: {}", written.error().message());
}

std::expected<void, std::string> notify_supervisor(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@'))
    return std::unexpected(fmt::format("NOTIFY_SOCKET is not a socket path: {}", path));
  std::memcpy(addr.sun_path, path, length);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket name
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("cannot notify the supervisor: {}", std::strerror(errno)));
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  auto sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), size);
  int err = errno;
  ::close(fd);
  if (sent < 0) return std::unexpected(fmt::format("cannot notify the supervisor: {}", std::strerror(err)));
  return {};
}

// Without its agent the service still controls other Points, but every session to this one
// fails; whoever installed it looks at standard error or the journal, not at the log.
std::optional<std::string> missing_agent() {
  const auto folder = program_folder();
  if (folder.empty()) return std::nullopt;
  const auto agent = folder / "orvel-agent";
  if (::access(agent.c_str(), X_OK) == 0) return std::nullopt;
  return fmt::format("cannot start the screen agent {}: {}; sessions to this computer will fail until it is there",
                     agent.string(), std::strerror(errno));
}

std::expected<void, std::string> run_service(core::daemon::PlatformPtr platform, core::async::Notifier shutdown) {
  std::unique_ptr<asio::io_context> io;
  std::vector<std::thread> threads;
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  try {
    io = std::make_unique<asio::io_context>(static_cast<int>(count));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto guard = asio::make_work_guard(*io);
  try {
    for (unsigned i = 0; i < count; ++i) threads.emplace_back([ctx = io.get()] { ctx->run(); });
  } catch (const std::exception& e) {
    guard.reset();
    io->stop();
    for (auto& t : threads) t.join();
    return std::unexpected(std::string(e.what()));
  }
  log::info(kTarget, "Vantorelle service {} starting; data in {}", core::daemon::kVersion, start_line_dir());
  auto done = asio::co_spawn(*io, core::daemon::run_daemon(core::store::data_dir(), std::move(platform), shutdown),
                             asio::use_future);
  std::expected<void, std::string> result;
  try {
    result = done.get();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  guard.reset();
  io->stop();
  for (auto& t : threads) t.join();
  io.reset();
  return result;
}

int program_main(const std::vector<std::string>& args) {
  // A child that ends before reading what it is sent (a dialog killed at once) is an error on
  // that write, not the end of the service.
  ::signal(SIGPIPE, SIG_IGN);
  auto has = [&](std::string_view option) { return std::find(args.begin(), args.end(), option) != args.end(); };
  const auto dir = core::store::data_dir();

  if (has("--remove-virtual-display")) {
    remove_virtual_display(dir);
    return 0;
  }

  const bool console = has("--console");
  // No service manager hands a terminal to a service: someone typed the command.
  if (!console && ::isatty(STDIN_FILENO) == 1) {
    std::fprintf(stderr, "Error: %s\n", service_hint_error("standard input is a terminal").c_str());
    return 1;
  }
  // Before logging: the log itself would go into this folder, so a failure here is seen only
  // on standard error (and in the journal under a supervisor).
  if (auto usable = check_data_dir(dir); !usable) {
    std::fprintf(stderr, "Error: %s\n", usable.error().c_str());
    return 1;
  }
  // Before anything is changed in it, the log included.
  if (auto held = hold_data_dir(dir); !held) {
    std::fprintf(stderr, "Error: %s\n", held.error().c_str());
    return 1;
  }

  const auto no_agent = missing_agent();
  if (no_agent && !console) std::fprintf(stderr, "Warning: %s\n", no_agent->c_str());

  core::os::Registry registry;
  const bool restricted = restrict_data_dir(dir);
  if (console) {
    init_logging(std::nullopt);
  } else {
    init_logging(dir / "logs");
  }
  if (no_agent) log::warn(kServiceTarget, "{}", *no_agent);
  enable_software_sas(registry, dir, restricted);
  // Only now that this copy holds its data folder: the drives of its own earlier run, and no
  // other service's.
  DriveMountConfig drives;
  drives.owner = drive_owner_key(dir);
  clean_earlier_drives(drives);
  // Uploads cut off by the end of the earlier run: their partial files, removed as their owners.
  core::files::clear_recorded_partials(dir / "partials", [](uid_t uid, gid_t) {
    auto account = find_account(uid);
    return account ? impersonate_thread(*account) : nullptr;
  });

  core::async::Notifier shutdown;
  const bool watching = watch_stop_signals(shutdown);
  PlatformConfig platform_config;
  platform_config.display.data_dir = dir;
  auto platform = std::make_shared<LinuxPlatform>(registry, std::move(platform_config));

  if (console) {
    if (!watching) shutdown.notify();
    auto result = run_service(std::move(platform), shutdown);
    if (!result) {
      std::fprintf(stderr, "Error: %s\n", result.error().c_str());
      return 1;
    }
    return 0;
  }

  // Service mode: a supervisor restarts a service that reports its failure.
  if (!watching) return service_failed("cannot watch for the stop signal");
  if (auto ready = notify_supervisor("READY=1"); !ready) return service_failed(ready.error());
  auto result = run_service(std::move(platform), shutdown);
  auto stopping = notify_supervisor("STOPPING=1");
  if (!stopping) return service_failed(stopping.error());
  if (!result) return service_failed(result.error());
  return 0;
}

}  // namespace orvel::service
