#include <algorithm>
#include <atomic>
#include <list>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvel-core/async/detail.hpp"
#include "orvel-core/async/notify.hpp"

namespace orvel::core::async::detail {

namespace asio = boost::asio;

class WaitRegistry;

// A parked coroutine's wait. Its handler owns the coroutine frame and its executor counts as
// work on the runtime, so both go with the runtime rather than with the list that names it.
struct WaitNode {
  std::mutex mutex;  // completion, from any thread, against the runtime's shutdown
  std::atomic<bool> done{false};
  std::move_only_function<void(WaitStatus)> resume;
  asio::any_io_executor work;  // keeps the waiter's runtime alive while it waits
  asio::cancellation_slot slot;
  std::optional<asio::steady_timer> timer;
  WaitRegistry* home = nullptr;  // set once, before anyone can complete the wait
  bool listed = false;           // guarded by the registry's mutex
  std::list<std::shared_ptr<WaitNode>>::iterator entry;
};

// The waits parked on one runtime. A runtime destroyed while coroutines wait destroys their
// frames here, as Asio does with its own pending operations, and marks the waits done, so a
// thread that wakes them later posts nowhere.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaitRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<WaitNode>& node) {
    node->home = this;
    std::lock_guard lock(mutex_);
    node->entry = nodes_.insert(nodes_.end(), node);
    node->listed = true;
  }

  void remove(WaitNode& node) {
    std::lock_guard lock(mutex_);
    if (!node.listed) return;
    node.listed = false;
    nodes_.erase(node.entry);
  }

 private:
  void shutdown() override {
    for (;;) {
      std::list<std::shared_ptr<WaitNode>> parked;
      {
        std::lock_guard lock(mutex_);
        parked.swap(nodes_);
        for (auto& n : parked) n->listed = false;
      }
      if (parked.empty()) return;
      for (auto& n : parked) release(*n);
    }
  }

  // Outside the node's lock: a frame's destructors may wake other waits.
  static void release(WaitNode& node) {
    std::move_only_function<void(WaitStatus)> resume;
    asio::any_io_executor work;
    std::optional<asio::steady_timer> timer;
    asio::cancellation_slot slot;
    {
      std::lock_guard lock(node.mutex);
      node.done = true;
      resume = std::move(node.resume);
      work = std::move(node.work);
      timer.swap(node.timer);
      slot = std::exchange(node.slot, {});
    }
    if (slot.is_connected()) slot.clear();
    timer.reset();
    resume = nullptr;
  }

  std::mutex mutex_;
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

WaitList::~WaitList() {
  // The owner goes only when nobody can wait on it any more; nodes left are finished ones.
  nodes_.clear();
}

// Whoever flips `done` first (notify, deadline, cancellation or the runtime's shutdown)
// completes the wait; the completion runs on the waiter's executor so the coroutine never
// resumes on a foreign thread.
void WaitList::complete(const std::shared_ptr<WaitNode>& node, WaitStatus status) {
  std::lock_guard lock(node->mutex);
  if (node->done.exchange(true)) return;
  asio::post(node->work, [node, status]() {
    if (node->home) node->home->remove(*node);
    if (node->timer) {
      node->timer->cancel();
      node->timer.reset();  // never outlives the runtime it belongs to
    }
    if (node->slot.is_connected()) node->slot.clear();
    auto resume = std::move(node->resume);
    auto work = std::move(node->work);
    resume(status);
  });
}

asio::awaitable<WaitStatus> WaitList::wait(std::mutex& mutex, std::function<bool()> ready,
                                           std::optional<Deadline> deadline) {
  auto init = [&](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto node = std::make_shared<WaitNode>();
    node->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    node->slot = asio::get_associated_cancellation_slot(handler);
    node->resume = [h = std::move(handler)](WaitStatus s) mutable { std::move(h)(s); };

    std::unique_lock lock(mutex);
    if (ready()) {
      lock.unlock();
      node->slot = {};
      complete(node, WaitStatus::Woken);
      return;
    }
    if (deadline && *deadline <= Clock::now()) {
      lock.unlock();
      node->slot = {};
      complete(node, WaitStatus::TimedOut);
      return;
    }
    asio::use_service<WaitRegistry>(asio::query(ex, asio::execution::context)).add(node);
    std::erase_if(nodes_, [](const auto& n) { return n->done.load(); });
    nodes_.push_back(node);
    if (deadline) {
      node->timer.emplace(ex, *deadline);
      node->timer->async_wait([node](const boost::system::error_code&) {
        complete(node, WaitStatus::TimedOut);
      });
    }
    if (node->slot.is_connected()) {
      node->slot.assign([weak = std::weak_ptr<WaitNode>(node)](asio::cancellation_type) {
        if (auto n = weak.lock()) complete(n, WaitStatus::Cancelled);
      });
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(WaitStatus)>(
      init, asio::use_awaitable);
}

WaitStatus WaitList::wait_blocking(std::unique_lock<std::mutex>& lock,
                                   const std::function<bool()>& ready,
                                   std::optional<Deadline> deadline) {
  ++thread_waiters_;
  bool ok = true;
  if (deadline) {
    ok = cv_.wait_until(lock, *deadline, ready);
  } else {
    cv_.wait(lock, ready);
  }
  --thread_waiters_;
  return ok ? WaitStatus::Woken : WaitStatus::TimedOut;
}

void WaitList::notify_all() {
  for (auto& n : nodes_) complete(n, WaitStatus::Woken);
  nodes_.clear();
  if (thread_waiters_ > 0) cv_.notify_all();
}

void Observers::detach(const NotifyStatePtr& state) {
  std::erase(list_, state);
}

void signal(const NotifyStatePtr& state) {
  std::lock_guard lock(state->mutex);
  state->permit = true;
  state->waiters.notify_all();
  state->observers.signal_all();
}

}  // namespace orvel::core::async::detail

namespace orvel::core::async {

Notifier::Notifier() : state_(std::make_shared<detail::NotifyState>()) {}

void Notifier::notify() const { detail::signal(state_); }

bool Notifier::try_wait() const {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

boost::asio::awaitable<bool> Notifier::wait_until(detail::NotifyStatePtr state,
                                                  std::optional<Deadline> deadline) {
  auto* s = state.get();
  auto take = [s] {
    std::lock_guard lock(s->mutex);
    return std::exchange(s->permit, false);
  };
  for (;;) {
    if (take()) co_return true;
    auto status = co_await s->waiters.wait(s->mutex, [s] { return s->permit; }, deadline);
    if (status == detail::WaitStatus::Cancelled) co_return false;
    if (status == detail::WaitStatus::TimedOut) co_return take();
  }
}

boost::asio::awaitable<bool> Notifier::wait() const { return wait_until(state_, std::nullopt); }

boost::asio::awaitable<bool> Notifier::wait_within(Duration limit) const {
  return wait_until(state_, detail::deadline_after(limit));
}

void Notifier::blocking_wait() const {
  std::unique_lock lock(state_->mutex);
  auto* s = state_.get();
  s->waiters.wait_blocking(lock, [s] { return s->permit; }, std::nullopt);
  s->permit = false;
}

bool Notifier::blocking_wait_within(Duration limit) const {
  std::unique_lock lock(state_->mutex);
  auto* s = state_.get();
  s->waiters.wait_blocking(lock, [s] { return s->permit; }, detail::deadline_after(limit));
  return std::exchange(s->permit, false);
}

}  // namespace orvel::core::async
