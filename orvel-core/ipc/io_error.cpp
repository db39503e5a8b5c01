/*
 * Turns errno values and standard error codes into IoErrors, sorting the number into a kind and
 * keeping the system's text beside it.
 */
#include "orvel-core/ipc/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace orvel::core::ipc {

namespace {
IoErrorKind kind_of(int e) {
  switch (e) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EPIPE:
    case ECONNRESET: return IoErrorKind::BrokenPipe;
    default: return IoErrorKind::Other;
  }
}
}  // namespace

// The text is copied at once, as a later strerror call may overwrite it.
IoError IoError::os(int errno_value) {
  return {kind_of(errno_value), std::strerror(errno_value), errno_value};
}

IoError IoError::from(const std::error_code& code) {
  // Only in these categories is the value an errno number; another category's number could match
  // ENOENT by chance, so it becomes Other with os_code 0.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return {kind_of(code.value()), code.message(), code.value()};
  }
  return {IoErrorKind::Other, code.message()};
}

}  // namespace orvel::core::ipc
