#include "orvel-service/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#ifdef ORVEL_HAVE_BACKTRACE
// GCC's libbacktrace (libgcc-12-dev): reads the program's own debug information.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, std::uintptr_t pc, const char* filename, int lineno,
                                        const char* function);
backtrace_state* backtrace_create_state(const char* filename, int threaded, backtrace_error_callback error,
                                        void* data);
int backtrace_full(backtrace_state* state, int skip, backtrace_full_callback callback,
                   backtrace_error_callback error, void* data);
}
#endif

namespace orvel::service {
namespace {

namespace log = core::log;
constexpr std::string_view log_target = "orvel_service::logging";

// Whole buffer, retrying interrupted and short writes; any other failure drops the rest.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string now_line(log::Level level, std::string_view target, std::string_view message) {
  return format_line(std::chrono::system_clock::now(), level, target, message);
}

class FileSink final : public log::Sink {
 public:
  explicit FileSink(std::unique_ptr<LogFile> file) : file_(std::move(file)) {}
  void write(log::Level level, std::string_view target, std::string_view message) override {
    file_->write(now_line(level, target, message));
  }

 private:
  std::unique_ptr<LogFile> file_;
};

class StderrSink final : public log::Sink {
 public:
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::string line = now_line(level, target, message);
    std::lock_guard lock(mutex_);
    write_all(STDERR_FILENO, line);
  }

 private:
  std::mutex mutex_;
};

std::terminate_handler g_previous_terminate = nullptr;
// Only the first crash is reported; a second one (or one inside the report) just aborts.
std::atomic<bool> g_crashing{false};

void report_crash(std::string_view location, std::string_view message) noexcept {
  if (g_crashing.exchange(true)) return;
  try {
    std::string text = fmt::format("the service crashed at {}: {}", location, message);
    log::error(log_target, "{}", text);
    text.push_back('\n');
    write_all(STDERR_FILENO, text);
  } catch (...) {
  }
}

#ifdef ORVEL_HAVE_BACKTRACE
backtrace_state* g_backtrace = nullptr;

void ignore_backtrace_error(void*, const char*, int) {}

// The first frame with a source location below the terminate machinery; one in our own code is
// preferred to an inline function of a system header that threw on our behalf.
struct ThrowSite {
  std::string first_any;
  std::string first_own;
};

int take_frame(void* data, std::uintptr_t, const char* file, int line, const char*) {
  auto* site = static_cast<ThrowSite*>(data);
  if (file == nullptr || line <= 0) return 0;
  std::string_view name(file);
  if (name.ends_with("/logging.cpp") || name == "logging.cpp") return 0;  // this report itself
  std::string where = fmt::format("{}:{}", file, line);
  if (site->first_any.empty()) site->first_any = where;
  if (!name.starts_with("/usr/")) {
    site->first_own = std::move(where);
    return 1;
  }
  return 0;
}

// When no handler is found the stack is not unwound, so the throw is still on it; an exception
// that reached a noexcept function was unwound only as far as that function.
std::string throw_location() {
  if (g_backtrace == nullptr) return "unknown location";
  ThrowSite site;
  backtrace_full(g_backtrace, 0, take_frame, ignore_backtrace_error, &site);
  if (!site.first_own.empty()) return site.first_own;
  if (!site.first_any.empty()) return site.first_any;
  return "unknown location";
}
#else
std::string throw_location() { return "unknown location"; }
#endif

void on_terminate() {
  std::string location = "unknown location";
  try {
    location = throw_location();
  } catch (...) {
  }
  std::string message = "unknown error";
  try {
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
    }
  } catch (...) {
  }
  report_crash(location, message);
  // The usual report and abort follow.
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void install_crash_hook() {
  if (std::get_terminate() == on_terminate) return;
#ifdef ORVEL_HAVE_BACKTRACE
  // Made now: reading the debug information lazily at the crash is all that is left then.
  if (g_backtrace == nullptr) g_backtrace = backtrace_create_state(nullptr, 1, ignore_backtrace_error, nullptr);
#endif
  g_previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace

std::filesystem::path backup_path(const std::filesystem::path& log_path) {
  std::filesystem::path backup = log_path;
  backup.replace_extension("old.log");
  return backup;
}

LogFile::LogFile(std::filesystem::path path) : path_(std::move(path)), backup_(backup_path(path_)) {
  std::lock_guard lock(mutex_);
  open_locked();
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t LogFile::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

bool LogFile::is_open() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

void LogFile::open_locked() {
  // The log tells who connected from where: for the service's user alone.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  size_ = 0;
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size > 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

void LogFile::rotate_locked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // rename() replaces the backup in one step: when it fails, the previous backup stays intact
  // and the current file is reopened, to be rotated again before the next line.
  (void)::rename(path_.c_str(), backup_.c_str());
  open_locked();
}

void LogFile::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (size_ > log_rotate_above) rotate_locked();
  if (fd_ >= 0) write_all(fd_, line);
  size_ += line.size();
}

std::unique_ptr<LogFile> open_service_log(const std::filesystem::path& folder) {
  std::error_code ignored;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ignored);
  (void)::mkdir(folder.c_str(), 0700);
  auto file = std::make_unique<LogFile>(folder / log_file_name);
  if (!file->is_open()) file = std::make_unique<LogFile>(folder / fmt::format("service-{}.log", ::getpid()));
  return file;
}

log::Level level_from_env(const char* value) {
  if (value == nullptr) return log::Level::Info;
  std::string_view v(value);
  if (v == "debug") return log::Level::Debug;
  if (v == "trace") return log::Level::Trace;
  return log::Level::Info;
}

std::string format_line(std::chrono::system_clock::time_point time, log::Level level,
                        std::string_view target, std::string_view message) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time).time_since_epoch().count();
  const auto seconds = micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000;
  const auto fraction = micros - seconds * 1000000;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction,
                                 log::level_name(level));
  log::append_escaped(line, target);
  line += ": ";
  log::append_escaped(line, message);
  line.push_back('\n');
  return line;
}

void init_logging(std::optional<std::filesystem::path> folder) {
  install_crash_hook();
  log::set_max_level(level_from_env(std::getenv("ORVEL_LOG")));
  if (folder) {
    log::set_sink(std::make_shared<FileSink>(open_service_log(*folder)));
  } else {
    log::set_sink(std::make_shared<StderrSink>());
  }
}

void panic(std::string_view message, std::source_location location) {
  std::string where = "unknown location";
  try {
    where = fmt::format("{}:{}", location.file_name(), location.line());
  } catch (...) {
  }
  report_crash(where, message);
  std::abort();
}

}  // namespace orvel::service
