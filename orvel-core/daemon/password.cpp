/*
 * Runs the hash as a job that owns the password, while the calling coroutine waits for its result.
 */
#include "orvel-core/daemon/password.hpp"

#include "orvel-core/daemon/blocking.hpp"

namespace orvel::core::daemon {

boost::asio::awaitable<std::expected<PasswordHash, std::string>> hash_password_job(std::string password,
                                                                                   common::PasswordParams params) {
  // `mutable` lets the job overwrite its captured password, which it does after hashing, whether
  // or not the hash succeeded.
  std::move_only_function<PasswordHash()> job = [password = std::move(password), params]() mutable {
    auto hashed = common::hash_password(password, params);
    common::secure_wipe(password.data(), password.size());
    return hashed;
  };
  auto result = co_await run_blocking(std::move(job));
  co_return result;
}

}  // namespace orvel::core::daemon
