// One-shot reply: one value from one sender to one receiver. A sender dropped without sending
// reads as Closed; sending after the receiver has gone hands the value back as failure.
#pragma once

#include <expected>
#include <utility>

#include "orvel-core/async/detail.hpp"

namespace orvel::core::async {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
// State shared by the two halves and guarded by `mutex`. Both flags only ever go from true to
// false, and `value` is stored in the same locked step that clears `sender_alive`, so once `ready`
// holds it keeps holding, even after the value is taken.
template <class T>
struct OneshotCore {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
  bool ready() const { return value.has_value() || !sender_alive; }
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  // Resets first, so a receiver still waiting on the old core wakes and reads Closed instead of
  // waiting on a sender that no longer exists.
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotSender() { reset(); }

  // False when the receiver has gone (or this sender was used already).
  bool send(T value) {
    // Moving the core out spends this sender whatever the outcome, so a second send returns false
    // and the later `reset` has nothing to do. The local pointer is declared before the lock, so
    // the mutex outlives its unlocking.
    auto core = std::move(core_);
    if (!core) return false;
    std::lock_guard lock(core->mutex);
    core->sender_alive = false;
    // The caller learns of the failure only through the result: the value was passed by value and
    // is destroyed with the parameter.
    if (!core->receiver_alive) return false;
    core->value.emplace(std::move(value));
    core->waiters.notify_all();
    return true;
  }

  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}

  // Clears `sender_alive` without storing a value, which the receiver reads as Closed; the wake
  // makes one already waiting look again.
  void reset() {
    auto core = std::move(core_);
    if (!core) return;
    std::lock_guard lock(core->mutex);
    core->sender_alive = false;
    core->waiters.notify_all();
  }

  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // Drops this half's reference, so later receives report Closed. No wake is needed, as the sender
  // never waits; it sees the flag in `send` or `is_closed`.
  void close() {
    auto core = std::move(core_);
    if (!core) return;
    std::lock_guard lock(core->mutex);
    core->receiver_alive = false;
  }

  std::expected<T, RecvError> try_receive() {
    if (!core_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(core_->mutex);
    return take_locked(*core_);
  }

  // The coroutine gets its own copy of the core pointer, so the core stays alive while it is
  // suspended even if this receiver is moved or destroyed.
  boost::asio::awaitable<std::expected<T, RecvError>> receive() {
    return receive_until(core_, std::nullopt);
  }
  boost::asio::awaitable<std::expected<T, RecvError>> receive_within(Duration limit) {
    return receive_until(core_, detail::deadline_after(limit));
  }
  std::expected<T, RecvError> blocking_receive() { return blocking_until(std::nullopt); }
  std::expected<T, RecvError> blocking_receive_within(Duration limit) {
    return blocking_until(detail::deadline_after(limit));
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> c) : core_(std::move(c)) {}

  // The caller holds the mutex. The value is checked before `sender_alive`, because a successful
  // send sets both: after sending 7, the first call returns 7 and the second returns Closed.
  static std::expected<T, RecvError> take_locked(detail::OneshotCore<T>& c) {
    if (c.value) {
      T v = std::move(*c.value);
      c.value.reset();
      return v;
    }
    return std::unexpected(c.sender_alive ? RecvError::Empty : RecvError::Closed);
  }

  static boost::asio::awaitable<std::expected<T, RecvError>> receive_until(
      std::shared_ptr<detail::OneshotCore<T>> core, std::optional<Deadline> deadline) {
    if (!core) co_return std::unexpected(RecvError::Closed);
    auto* c = core.get();
    for (;;) {
      {
        // The lock ends with this block because `wait` locks the same mutex itself. A send landing
        // in between is not missed, since `wait` checks `ready` under the lock before parking.
        std::lock_guard lock(c->mutex);
        auto r = take_locked(*c);
        if (r || r.error() == RecvError::Closed) co_return r;
      }
      auto status = co_await c->waiters.wait(c->mutex, [c] { return c->ready(); }, deadline);
      // Returns without touching the value, so one that has arrived stays in the core for a later
      // receive.
      if (status == detail::WaitStatus::Cancelled) co_return std::unexpected(RecvError::Cancelled);
      // The value may arrive between the deadline and this coroutine resuming, so the core is
      // checked once more before a time-out is reported.
      if (status == detail::WaitStatus::TimedOut) {
        std::lock_guard lock(c->mutex);
        auto r = take_locked(*c);
        if (r || r.error() == RecvError::Closed) co_return r;
        co_return std::unexpected(RecvError::TimedOut);
      }
    }
  }

  std::expected<T, RecvError> blocking_until(std::optional<Deadline> deadline) {
    if (!core_) return std::unexpected(RecvError::Closed);
    auto* c = core_.get();
    std::unique_lock lock(c->mutex);
    // Returns with the lock held again, so the take below sees the same state that ended the wait.
    auto status = c->waiters.wait_blocking(lock, [c] { return c->ready(); }, deadline);
    auto r = take_locked(*c);
    if (!r && r.error() == RecvError::Empty && status == detail::WaitStatus::TimedOut) {
      return std::unexpected(RecvError::TimedOut);
    }
    return r;
  }

  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace orvel::core::async
