// Waiting machinery shared by the channel types: coroutines and OS threads wait on the same
// condition, guarded by the owner's mutex. Waiters are woken to re-check, never handed a value,
// so a wait that times out or is cancelled loses nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace orvel::core::async {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Deadline = Clock::time_point;

enum class RecvError { Empty, Closed, TimedOut, Cancelled };
enum class SendError { Full, Closed, TimedOut, Cancelled };

constexpr const char* describe(RecvError e) {
  switch (e) {
    case RecvError::Empty: return "channel empty";
    case RecvError::Closed: return "channel closed";
    case RecvError::TimedOut: return "timed out";
    case RecvError::Cancelled: return "cancelled";
  }
  return "channel closed";
}

constexpr const char* describe(SendError e) {
  switch (e) {
    case SendError::Full: return "channel full";
    case SendError::Closed: return "channel closed";
    case SendError::TimedOut: return "timed out";
    case SendError::Cancelled: return "cancelled";
  }
  return "channel closed";
}

namespace detail {

enum class WaitStatus { Woken, TimedOut, Cancelled };

struct WaitNode;

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();

  // Suspends the calling coroutine until notify_all, the deadline or cancellation of the
  // awaiting operation, unless `ready` (evaluated with `mutex` locked) already holds.
  boost::asio::awaitable<WaitStatus> wait(std::mutex& mutex, std::function<bool()> ready,
                                          std::optional<Deadline> deadline);

  // Blocks the calling OS thread; `lock` holds the owner's mutex.
  WaitStatus wait_blocking(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                           std::optional<Deadline> deadline);

  // Wakes every waiter; the caller holds the owner's mutex.
  void notify_all();

 private:
  static void complete(const std::shared_ptr<WaitNode>& node, WaitStatus status);
  std::vector<std::shared_ptr<WaitNode>> nodes_;
  std::condition_variable cv_;
  std::size_t thread_waiters_ = 0;
};

// State of a notifier: one kept permit and its waiters.
struct NotifyState;
using NotifyStatePtr = std::shared_ptr<NotifyState>;
void signal(const NotifyStatePtr& state);

// Notifiers to signal whenever a source becomes ready (used by Select); guarded by the
// source's mutex.
class Observers {
 public:
  void attach(NotifyStatePtr state) { list_.push_back(std::move(state)); }
  void detach(const NotifyStatePtr& state);
  void signal_all() const {
    for (const auto& s : list_) signal(s);
  }

 private:
  std::vector<NotifyStatePtr> list_;
};

inline std::optional<Deadline> deadline_after(Duration limit) { return Clock::now() + limit; }

}  // namespace detail
}  // namespace orvel::core::async
