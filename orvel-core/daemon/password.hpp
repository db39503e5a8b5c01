// The local password's Argon2id hash, computed on the blocking pool: at 19 MiB a hash would
// otherwise stall a runtime thread for a noticeable time.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/crypto.hpp"

namespace orvel::core::daemon {

using PasswordHash = std::expected<common::Key32, common::CryptoError>;

// The hash, or PasswordHashing for parameters out of bounds or a failing hash; the outer error
// is the text of a job that did not complete. The password is wiped once hashed.
boost::asio::awaitable<std::expected<PasswordHash, std::string>> hash_password_job(std::string password,
                                                                                   common::PasswordParams params);

}  // namespace orvel::core::daemon
