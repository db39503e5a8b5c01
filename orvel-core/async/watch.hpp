// Watch channel: one latest value with a version. Receivers read the latest value at any time
// and wait for a version they have not seen; the sender's end closes it.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

#include "orvel-core/async/detail.hpp"

namespace orvel::core::async {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchCore {
  explicit WatchCore(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitList waiters;
  Observers observers;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;  // copies keep their own seen version

  // The latest value; does not mark it seen.
  T value() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }
  // The latest value, marked seen.
  T value_and_mark() {
    std::lock_guard lock(core_->mutex);
    seen_ = core_->version;
    return core_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(core_->mutex);
    return core_->version;
  }
  bool has_changed() const {
    std::lock_guard lock(core_->mutex);
    return core_->version != seen_;
  }
  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return !core_->sender_alive;
  }

  // Waits for a version not yet seen and marks it seen; Closed once the sender has gone and
  // nothing unseen is left.
  boost::asio::awaitable<std::expected<void, RecvError>> changed() {
    return changed_until(std::nullopt);
  }
  boost::asio::awaitable<std::expected<void, RecvError>> changed_within(Duration limit) {
    return changed_until(detail::deadline_after(limit));
  }
  std::expected<void, RecvError> blocking_changed_within(Duration limit) {
    auto* c = core_.get();
    std::unique_lock lock(c->mutex);
    std::uint64_t seen = seen_;
    c->waiters.wait_blocking(lock, [c, seen] { return c->version != seen || !c->sender_alive; },
                             detail::deadline_after(limit));
    return take_locked();
  }

  const std::shared_ptr<detail::WatchCore<T>>& core() const { return core_; }
  std::uint64_t seen() const { return seen_; }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> c, std::uint64_t seen)
      : core_(std::move(c)), seen_(seen) {}

  std::expected<void, RecvError> take_locked() {
    if (core_->version != seen_) {
      seen_ = core_->version;
      return {};
    }
    return std::unexpected(core_->sender_alive ? RecvError::TimedOut : RecvError::Closed);
  }

  // `this` must outlive the wait: the seen version lives in the receiver.
  boost::asio::awaitable<std::expected<void, RecvError>> changed_until(
      std::optional<Deadline> deadline) {
    auto core = core_;
    auto* c = core.get();
    for (;;) {
      std::uint64_t seen = seen_;
      {
        std::lock_guard lock(c->mutex);
        if (c->version != seen || !c->sender_alive) co_return take_locked();
      }
      auto status = co_await c->waiters.wait(
          c->mutex, [c, seen] { return c->version != seen || !c->sender_alive; }, deadline);
      if (status == detail::WaitStatus::Cancelled) co_return std::unexpected(RecvError::Cancelled);
      if (status == detail::WaitStatus::TimedOut) {
        std::lock_guard lock(c->mutex);
        co_return take_locked();
      }
    }
  }

  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(T initial) : core_(std::make_shared<detail::WatchCore<T>>(std::move(initial))) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Publishes a new value (a new version) and wakes every receiver.
  void send(T value) {
    std::lock_guard lock(core_->mutex);
    core_->value = std::move(value);
    ++core_->version;
    core_->waiters.notify_all();
    core_->observers.signal_all();
  }

  // Publishes only when the value differs from the current one; true when it did.
  bool send_if_changed(T value) {
    std::lock_guard lock(core_->mutex);
    if (core_->value == value) return false;
    core_->value = std::move(value);
    ++core_->version;
    core_->waiters.notify_all();
    core_->observers.signal_all();
    return true;
  }

  T value() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(core_->mutex);
    return WatchReceiver<T>(core_, core_->version);
  }

 private:
  void close() {
    auto core = std::move(core_);
    if (!core) return;
    std::lock_guard lock(core->mutex);
    core->sender_alive = false;
    core->waiters.notify_all();
    core->observers.signal_all();
  }

  std::shared_ptr<detail::WatchCore<T>> core_;
};

// A watch channel holding `initial`; its first receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace orvel::core::async
