/*
 * Counts wrong passwords per controller in one table under a mutex, and locks at the configured
 * threshold.
 */
#include "orvel-core/peer/lockout.hpp"

#include <algorithm>

namespace orvel::core::peer {

std::optional<std::uint32_t> FailureLockout::locked_for(std::uint32_t id) {
  std::lock_guard lk(mutex_);
  auto it = table_.find(id);
  if (it == table_.end() || !it->second.locked_until) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  if (now >= *it->second.locked_until) {
    // Expiry takes effect only here: without this call first, record_failure would add to the old
    // count and lock again.
    table_.erase(it);
    return std::nullopt;
  }
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*it->second.locked_until - now).count();
  return static_cast<std::uint32_t>(std::max<std::int64_t>(1, left));
}

std::uint32_t FailureLockout::record_failure(std::uint32_t id) {
  std::lock_guard lk(mutex_);
  auto& a = table_[id];
  a.failures += 1;
  // With a threshold of 5, the fourth failure returns 1 and the fifth locks.
  if (a.failures >= config_.threshold) {
    a.locked_until = std::chrono::steady_clock::now() + config_.duration;
    return 0;
  }
  return config_.threshold - a.failures;
}

void FailureLockout::clear(std::uint32_t id) {
  std::lock_guard lk(mutex_);
  table_.erase(id);
}

}  // namespace orvel::core::peer
