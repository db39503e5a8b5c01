// Bounded multi-producer, single-consumer channel for coroutines and OS threads alike.
// Copies of a Sender count as senders; the channel closes when the last sender goes (the
// receiver still gets every value sent before) or when the receiver goes (values still queued
// are dropped and senders see Closed). Blocking operations are for OS threads only, never for
// runtime threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "orvel-core/async/detail.hpp"

namespace orvel::core::async {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList recv_waiters;
  WaitList send_waiters;
  Observers observers;       // signalled when a value can be received
  Observers room_observers;  // signalled when a sender may find room

  // Senders that wait for room, by ticket in arrival order: room goes to them first come,
  // first served, so a sender that keeps coming back cannot starve another.
  std::deque<std::uint64_t> waiting;
  std::uint64_t next_ticket = 0;

  // All with `mutex` held.
  bool can_receive() const { return !queue.empty() || senders == 0; }
  void wake_receiver() {
    recv_waiters.notify_all();
    observers.signal_all();
  }
  void wake_senders() {
    send_waiters.notify_all();
    room_observers.signal_all();
  }
  // What try_send would find: room, or the receiver gone.
  bool has_room() {
    prune();
    return !receiver_alive || queue.size() + waiting.size() < capacity;
  }
  // A waiting sender's turn: as many of the first waiters as there are free slots.
  bool has_turn(std::uint64_t ticket) {
    prune();
    if (!receiver_alive) return true;
    std::size_t free = capacity - queue.size();
    for (std::size_t i = 0; i < waiting.size() && i < free; ++i)
      if (waiting[i] == ticket) return true;
    return false;
  }
  std::uint64_t join_waiters() {
    waiting.push_back(next_ticket);
    return next_ticket++;
  }
  // A waiter that leaves without sending may have held up the ones behind it.
  void leave_waiters(std::uint64_t ticket, bool sent) {
    std::erase(waiting, ticket);
    if (!sent) wake_senders();
  }
  // A waiting coroutine destroyed while this thread holds `mutex` (a runtime torn down under
  // it) cannot take the lock: it leaves its ticket here, for the next holder to remove.
  std::mutex abandoned_mutex;
  std::vector<std::uint64_t> abandoned;
  std::atomic<bool> any_abandoned{false};
  void abandon(std::uint64_t ticket) {
    std::lock_guard lock(abandoned_mutex);
    abandoned.push_back(ticket);
    any_abandoned = true;
  }
  void prune() {
    if (!any_abandoned) return;
    std::lock_guard lock(abandoned_mutex);
    for (auto t : abandoned) std::erase(waiting, t);
    abandoned.clear();
    any_abandoned = false;
    wake_senders();
  }
  void push_locked(T& value) {
    queue.push_back(std::move(value));
    wake_receiver();
  }
  // After a wait: the outcome once the receiver has gone or the waiter's turn has come (the
  // ticket is then given back); empty while the waiter must wait on.
  std::optional<std::expected<void, SendError>> settle_locked(std::uint64_t ticket, T& value) {
    if (!receiver_alive) {
      leave_waiters(ticket, false);
      return std::unexpected(SendError::Closed);
    }
    if (!has_turn(ticket)) return std::nullopt;
    leave_waiters(ticket, true);
    push_locked(value);
    return std::expected<void, SendError>{};
  }

  // Fails with Full while senders wait, even with a slot free: that slot is theirs.
  std::expected<void, SendError> try_send_locked(T& value) {
    if (!receiver_alive) return std::unexpected(SendError::Closed);
    prune();
    if (queue.size() + waiting.size() >= capacity) return std::unexpected(SendError::Full);
    push_locked(value);
    return {};
  }

  std::expected<T, RecvError> try_receive_locked() {
    if (queue.empty()) {
      return std::unexpected(senders == 0 ? RecvError::Closed : RecvError::Empty);
    }
    T value = std::move(queue.front());
    queue.pop_front();
    wake_senders();
    return value;
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender; the last one closes the channel.
  void reset() {
    auto core = std::move(core_);  // outlives the lock below even when it is the last owner
    if (!core) return;
    std::lock_guard lock(core->mutex);
    if (--core->senders == 0) core->wake_receiver();
  }

  explicit operator bool() const { return core_ != nullptr; }

  // Moves from `value` only on success.
  std::expected<void, SendError> try_send(T&& value) {
    if (!core_) return std::unexpected(SendError::Closed);
    std::lock_guard lock(core_->mutex);
    return core_->try_send_locked(value);
  }
  std::expected<void, SendError> try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  // Waits for room. The value is dropped when the receiver has gone.
  boost::asio::awaitable<std::expected<void, SendError>> send(T value) {
    return send_until(core_, std::move(value), std::nullopt);
  }
  boost::asio::awaitable<std::expected<void, SendError>> send_within(T value, Duration limit) {
    return send_until(core_, std::move(value), detail::deadline_after(limit));
  }

  std::expected<void, SendError> blocking_send(T value) {
    return blocking_send_until(std::move(value), std::nullopt);
  }
  std::expected<void, SendError> blocking_send_within(T value, Duration limit) {
    return blocking_send_until(std::move(value), detail::deadline_after(limit));
  }

  // For Select: the shared state, kept alive by whoever watches it.
  const std::shared_ptr<detail::ChannelCore<T>>& core() const { return core_; }

  // True when the receiver has gone.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // Takes the waiter's ticket back however the wait ends, the coroutine's destruction included.
  struct Ticket {
    std::shared_ptr<detail::ChannelCore<T>> core;
    std::uint64_t number = 0;
    bool held = false;
    ~Ticket() {
      if (!held) return;
      std::unique_lock lock(core->mutex, std::try_to_lock);
      if (lock.owns_lock()) {
        core->leave_waiters(number, false);
      } else {
        core->abandon(number);
      }
    }
  };

  static boost::asio::awaitable<std::expected<void, SendError>> send_until(
      std::shared_ptr<detail::ChannelCore<T>> core, T value, std::optional<Deadline> deadline) {
    if (!core) co_return std::unexpected(SendError::Closed);
    auto* c = core.get();
    Ticket ticket{core};
    {
      std::lock_guard lock(c->mutex);
      auto r = c->try_send_locked(value);
      if (r || r.error() == SendError::Closed) co_return r;
      ticket.number = c->join_waiters();
      ticket.held = true;
    }
    for (;;) {
      auto n = ticket.number;
      auto status = co_await c->send_waiters.wait(c->mutex, [c, n] { return c->has_turn(n); }, deadline);
      std::lock_guard lock(c->mutex);
      if (auto settled = c->settle_locked(n, value)) {
        ticket.held = false;
        co_return *settled;
      }
      if (status == detail::WaitStatus::Cancelled || status == detail::WaitStatus::TimedOut) {
        ticket.held = false;
        c->leave_waiters(n, false);
        co_return std::unexpected(status == detail::WaitStatus::Cancelled ? SendError::Cancelled : SendError::TimedOut);
      }
    }
  }

  std::expected<void, SendError> blocking_send_until(T value, std::optional<Deadline> deadline) {
    if (!core_) return std::unexpected(SendError::Closed);
    auto* c = core_.get();
    std::unique_lock lock(c->mutex);
    auto r = c->try_send_locked(value);
    if (r || r.error() == SendError::Closed) return r;
    auto n = c->join_waiters();
    auto status = c->send_waiters.wait_blocking(lock, [c, n] { return c->has_turn(n); }, deadline);
    if (auto settled = c->settle_locked(n, value)) return *settled;
    c->leave_waiters(n, false);
    return std::unexpected(status == detail::WaitStatus::TimedOut ? SendError::TimedOut : SendError::Full);
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Drops the receiver: queued values are discarded and senders see Closed.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
      core_->wake_senders();
    }
    core_.reset();
  }

  explicit operator bool() const { return core_ != nullptr; }

  // Empty while senders remain, Closed once every sender has gone and the queue is drained.
  std::expected<T, RecvError> try_receive() {
    if (!core_) return std::unexpected(RecvError::Closed);
    std::lock_guard lock(core_->mutex);
    return core_->try_receive_locked();
  }

  boost::asio::awaitable<std::expected<T, RecvError>> receive() {
    return receive_until(core_, std::nullopt);
  }
  boost::asio::awaitable<std::expected<T, RecvError>> receive_within(Duration limit) {
    return receive_until(core_, detail::deadline_after(limit));
  }
  std::expected<T, RecvError> blocking_receive() { return blocking_receive_until(std::nullopt); }
  std::expected<T, RecvError> blocking_receive_within(Duration limit) {
    return blocking_receive_until(detail::deadline_after(limit));
  }

  // Waits until a value is queued or the channel has closed; takes nothing. False on time-out
  // or cancellation.
  boost::asio::awaitable<bool> wait_ready() { return ready_until(core_, std::nullopt); }
  boost::asio::awaitable<bool> wait_ready_within(Duration limit) {
    return ready_until(core_, detail::deadline_after(limit));
  }
  bool blocking_wait_ready_within(Duration limit) {
    if (!core_) return true;
    auto* c = core_.get();
    std::unique_lock lock(c->mutex);
    return c->recv_waiters.wait_blocking(lock, [c] { return c->can_receive(); },
                                         detail::deadline_after(limit)) ==
           detail::WaitStatus::Woken;
  }
  void blocking_wait_ready() {
    if (!core_) return;
    auto* c = core_.get();
    std::unique_lock lock(c->mutex);
    c->recv_waiters.wait_blocking(lock, [c] { return c->can_receive(); }, std::nullopt);
  }

  // A value is queued or the channel has closed.
  bool is_ready() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->can_receive();
  }
  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
  }

  // For Select: the shared state, kept alive by whoever watches it.
  const std::shared_ptr<detail::ChannelCore<T>>& core() const { return core_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  static boost::asio::awaitable<std::expected<T, RecvError>> receive_until(
      std::shared_ptr<detail::ChannelCore<T>> core, std::optional<Deadline> deadline) {
    if (!core) co_return std::unexpected(RecvError::Closed);
    auto* c = core.get();
    for (;;) {
      {
        std::lock_guard lock(c->mutex);
        auto r = c->try_receive_locked();
        if (r || r.error() == RecvError::Closed) co_return r;
      }
      auto status =
          co_await c->recv_waiters.wait(c->mutex, [c] { return c->can_receive(); }, deadline);
      if (status == detail::WaitStatus::Cancelled) co_return std::unexpected(RecvError::Cancelled);
      if (status == detail::WaitStatus::TimedOut) {
        std::lock_guard lock(c->mutex);
        auto r = c->try_receive_locked();
        if (r || r.error() == RecvError::Closed) co_return r;
        co_return std::unexpected(RecvError::TimedOut);
      }
    }
  }

  static boost::asio::awaitable<bool> ready_until(std::shared_ptr<detail::ChannelCore<T>> core,
                                                  std::optional<Deadline> deadline) {
    if (!core) co_return true;
    auto* c = core.get();
    for (;;) {
      {
        std::lock_guard lock(c->mutex);
        if (c->can_receive()) co_return true;
      }
      auto status =
          co_await c->recv_waiters.wait(c->mutex, [c] { return c->can_receive(); }, deadline);
      if (status != detail::WaitStatus::Woken) {
        std::lock_guard lock(c->mutex);
        co_return c->can_receive();
      }
    }
  }

  std::expected<T, RecvError> blocking_receive_until(std::optional<Deadline> deadline) {
    if (!core_) return std::unexpected(RecvError::Closed);
    auto* c = core_.get();
    std::unique_lock lock(c->mutex);
    auto status = c->recv_waiters.wait_blocking(lock, [c] { return c->can_receive(); }, deadline);
    auto r = c->try_receive_locked();
    if (!r && r.error() == RecvError::Empty && status == detail::WaitStatus::TimedOut) {
      return std::unexpected(RecvError::TimedOut);
    }
    return r;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace orvel::core::async
