// I/O errors of the local pipes: a kind callers can test and the text shown in logs.
#pragma once

#include <string>
#include <system_error>

namespace orvel::core::ipc {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  AddrInUse,
  TimedOut,
  InvalidData,
  UnexpectedEof,
  BrokenPipe,
  WriteZero,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int os_code = 0;  // the system's error code when the system reported it, else 0

  const std::string& text() const { return message; }

  static IoError of(IoErrorKind kind, std::string message) { return {kind, std::move(message)}; }
  // From an errno value or a system error code; the text is the system's.
  static IoError os(int errno_value);
  static IoError from(const std::error_code& code);
};

}  // namespace orvel::core::ipc
