// The lock-out of controllers after repeated wrong passwords.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace orvel::core::peer {

struct LockoutConfig {
  std::uint32_t threshold = 5;
  std::chrono::seconds duration{300};
};

// Wrong-password counts per controller Point ID, in memory only.
class FailureLockout {
 public:
  explicit FailureLockout(LockoutConfig config = {}) : config_(config) {}

  // Seconds left of a lock (rounded down, at least 1); none when not locked.
  std::optional<std::uint32_t> locked_for(std::uint32_t id);
  // Attempts left; 0 means the controller is now locked.
  std::uint32_t record_failure(std::uint32_t id);
  void clear(std::uint32_t id);

 private:
  struct Attempts {
    std::uint32_t failures = 0;
    std::optional<std::chrono::steady_clock::time_point> locked_until;
  };
  LockoutConfig config_;
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, Attempts> table_;
};

}  // namespace orvel::core::peer
