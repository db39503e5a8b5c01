// The service's log destination, line format, level and crash report.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "orvel-core/log.hpp"

namespace orvel::service {

inline constexpr std::string_view log_file_name = "service.log";
// Rotation happens before a write once the counted size is strictly above this.
inline constexpr std::uint64_t log_rotate_above = 4194304;

// "service.log" -> "service.old.log", "service-42.log" -> "service-42.old.log".
std::filesystem::path backup_path(const std::filesystem::path& log_path);

// An appending log file with one backup. Thread-safe: rotation and the write of a line happen
// under one lock, so a line is never split across the two files.
class LogFile {
 public:
  // Opens (creating) the file for appending; a failure leaves it closed, with size 0.
  explicit LogFile(std::filesystem::path path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes one whole line; failures are dropped, the byte count grows regardless.
  void write(std::string_view line);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const;
  bool is_open() const;

 private:
  void open_locked();
  void rotate_locked();

  const std::filesystem::path path_;
  const std::filesystem::path backup_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// "service.log" (0600) in `folder` (made 0700 when missing), else "service-{pid}.log" beside it.
// The result may still be closed when neither could be opened.
std::unique_ptr<LogFile> open_service_log(const std::filesystem::path& folder);

// The level from the value of ORVEL_LOG (null when unset).
core::log::Level level_from_env(const char* value);

// "2025-03-04T05:06:07.123456Z  INFO target: message\n"
std::string format_line(std::chrono::system_clock::time_point time, core::log::Level level,
                        std::string_view target, std::string_view message);

// Once, before anything is logged: installs the crash report, sets the level from ORVEL_LOG and
// sends lines to the service log in `folder`, or to standard error without one.
void init_logging(std::optional<std::filesystem::path> folder);

// For failures that must end the process: logs and prints the crash line with the caller's
// location, then aborts without unwinding.
[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());

}  // namespace orvel::service
