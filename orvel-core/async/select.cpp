/*
 * Polls the registered sources from a random starting point and sleeps between rounds on one
 * notifier, `wake_`. Adding a notifier attaches the state of `wake_` to its observers and stores
 * two callbacks, one to poll it and one to detach it. The waits then alternate between polling and
 * sleeping until a source is ready, none is active or the sleep ends without a signal.
 */
#include "orvel-core/async/select.hpp"

namespace orvel::core::async {

namespace {
// Seeded once per thread: a fresh random_device for every select costs more than the select.
std::minstd_rand& thread_rng() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng;
}
}  // namespace

Select::Select() = default;

Select::~Select() {
  // Removed sources were detached already, so only active ones still have `wake_` attached.
  for (auto& s : sources_) {
    if (s.active) s.detach();
  }
}

std::size_t Select::add_source(std::function<bool()> poll, std::function<void()> detach) {
  sources_.push_back(Source{std::move(poll), std::move(detach), true});
  return sources_.size() - 1;
}

std::size_t Select::add(const Notifier& notifier) {
  auto state = notifier.state();
  auto wake = wake_.state();
  {
    std::lock_guard lock(state->mutex);
    // A permit kept before this point raises no wake, but the waits poll before they sleep and so
    // find it.
    state->observers.attach(wake);
  }
  return add_source(
      [state] {
        std::lock_guard lock(state->mutex);
        return std::exchange(state->permit, false);
      },
      [state, wake] {
        std::lock_guard lock(state->mutex);
        state->observers.detach(wake);
      });
}

void Select::remove(std::size_t index) {
  if (index >= sources_.size() || !sources_[index].active) return;
  sources_[index].active = false;
  sources_[index].detach();
}

bool Select::any_active() const {
  for (const auto& s : sources_) {
    if (s.active) return true;
  }
  return false;
}

std::optional<std::size_t> Select::poll() {
  const std::size_t n = sources_.size();
  // Without this return, `n - 1` would wrap around to the largest `size_t`.
  if (n == 0) return std::nullopt;
  // With 3 sources and a start of 2, the order is 2, 0, 1. The scan stops at the first ready
  // source, so permits of notifiers further on stay untaken.
  const std::size_t start = std::uniform_int_distribution<std::size_t>(0, n - 1)(thread_rng());
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (sources_[i].active && sources_[i].poll()) return i;
  }
  return std::nullopt;
}

// A source that turns ready after the poll leaves the wake permit set, so the wait below
// returns at once and the next poll finds it.
boost::asio::awaitable<std::optional<std::size_t>> Select::wait_until(
    std::optional<Deadline> deadline) {
  for (;;) {
    if (auto i = poll()) co_return i;
    if (!any_active()) co_return std::nullopt;
    // The time left is worked out anew each round, so repeated wakes do not stretch the limit; a
    // deadline already past gives zero.
    bool woken = deadline ? co_await wake_.wait_within(
                                std::max(Duration::zero(), *deadline - Clock::now()))
                          : co_await wake_.wait();
    if (!woken) co_return poll();
  }
}

boost::asio::awaitable<std::optional<std::size_t>> Select::wait() {
  return wait_until(std::nullopt);
}

boost::asio::awaitable<std::optional<std::size_t>> Select::wait_within(Duration limit) {
  return wait_until(detail::deadline_after(limit));
}

std::optional<std::size_t> Select::blocking_wait_within(Duration limit) {
  const Deadline deadline = Clock::now() + limit;
  for (;;) {
    if (auto i = poll()) return i;
    // With no active source nothing would raise `wake_`, so sleeping would only use up the limit.
    if (!any_active()) return std::nullopt;
    if (!wake_.blocking_wait_within(std::max(Duration::zero(), deadline - Clock::now()))) {
      return poll();
    }
  }
}

}  // namespace orvel::core::async
