// Enrollment of this Point: a fresh identity registered with a server, then stored, and the
// server link restarted on it.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "orvel-core/daemon/daemon.hpp"

namespace orvel::core::daemon {

// Why an enrollment failed: the server exchange, or the save after the server's welcome. The
// two differ for callers: after a welcome the code has been used and the server holds the Point,
// so trying again would register a second one.
struct EnrollError {
  std::variant<link::LinkError, store::IoError> value;

  const link::LinkError* link() const { return std::get_if<link::LinkError>(&value); }
  const store::IoError* storage() const { return std::get_if<store::IoError>(&value); }
  std::string text() const;
};

boost::asio::awaitable<std::expected<void, EnrollError>> enroll(DaemonPtr daemon, store::ServerEndpoint endpoint,
                                                                std::string code,
                                                                std::optional<std::string> organization);

}  // namespace orvel::core::daemon
