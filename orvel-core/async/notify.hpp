// A notifier that keeps one permit: a signal wakes one waiter; given while nobody waits it is
// kept for the next wait; several signals before that wait count as one.
#pragma once

#include "orvel-core/async/detail.hpp"

namespace orvel::core::async {

class Notifier {
 public:
  Notifier();  // copies share the same notifier

  void notify() const;

  // Takes the permit when one is kept.
  bool try_wait() const;
  // Returns false when cancelled.
  boost::asio::awaitable<bool> wait() const;
  // Returns false on time-out or cancellation.
  boost::asio::awaitable<bool> wait_within(Duration limit) const;
  void blocking_wait() const;
  bool blocking_wait_within(Duration limit) const;

  const detail::NotifyStatePtr& state() const { return state_; }

 private:
  static boost::asio::awaitable<bool> wait_until(detail::NotifyStatePtr state,
                                                 std::optional<Deadline> deadline);
  detail::NotifyStatePtr state_;
};

namespace detail {
struct NotifyState {
  std::mutex mutex;
  bool permit = false;
  WaitList waiters;
  Observers observers;
};
}  // namespace detail

}  // namespace orvel::core::async
