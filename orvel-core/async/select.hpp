// Lossless select over several sources: every wait polls the sources in a random order and
// then sleeps on one wake signal that each source raises when it becomes ready. Nothing is
// taken from a channel: the caller gets the index of a ready source and takes the value itself
// with try_receive, so a time-out or cancellation never loses a value.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "orvel-core/async/channel.hpp"
#include "orvel-core/async/notify.hpp"
#include "orvel-core/async/watch.hpp"

namespace orvel::core::async {

class Select {
 public:
  Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  ~Select();

  // Ready while a value is queued or the channel has closed (remove a closed source).
  template <class T>
  std::size_t add(const Receiver<T>& rx) {
    using Core = detail::ChannelCore<T>;
    return watch<&Core::observers>(rx.core(), [](Core& c) { return c.can_receive(); });
  }

  // Ready while `tx` has room for a try_send or its receiver has gone: a loop that holds a
  // value for a full channel waits here beside its other sources instead of inside send().
  template <class T>
  std::size_t add_room(const Sender<T>& tx) {
    using Core = detail::ChannelCore<T>;
    return watch<&Core::room_observers>(tx.core(), [](Core& c) { return c.has_room(); });
  }

  // Ready once per signal: a wait that reports this source has taken the notifier's permit.
  std::size_t add(const Notifier& notifier);

  // Ready while `rx` has an unseen version or its sender has gone; `rx` must stay in place
  // (its seen version is read where it lives) and the caller marks the value seen.
  template <class T>
  std::size_t add(const WatchReceiver<T>& rx) {
    auto core = rx.core();
    auto wake = wake_.state();
    {
      std::lock_guard lock(core->mutex);
      core->observers.attach(wake);
    }
    const WatchReceiver<T>* watched = &rx;
    return add_source(
        [core, watched] {
          std::lock_guard lock(core->mutex);
          return core->version != watched->seen() || !core->sender_alive;
        },
        [core, wake] {
          std::lock_guard lock(core->mutex);
          core->observers.detach(wake);
        });
  }

  // Stops watching a source; its index is not reused.
  void remove(std::size_t index);

  // Index of a ready source, if any.
  std::optional<std::size_t> poll();
  // Waits for a ready source; empty when cancelled or when no source is left.
  boost::asio::awaitable<std::optional<std::size_t>> wait();
  // Empty also on time-out.
  boost::asio::awaitable<std::optional<std::size_t>> wait_within(Duration limit);
  // For OS threads.
  std::optional<std::size_t> blocking_wait_within(Duration limit);

 private:
  struct Source {
    std::function<bool()> poll;
    std::function<void()> detach;
    bool active = true;
  };
  // A channel's source: ready while `ready` holds, woken through that set of its observers.
  template <auto Observers, class Core, class Ready>
  std::size_t watch(std::shared_ptr<Core> core, Ready ready) {
    if (!core) return add_source([] { return true; }, [] {});
    auto wake = wake_.state();
    {
      std::lock_guard lock(core->mutex);
      ((*core).*Observers).attach(wake);
    }
    return add_source(
        [core, ready] {
          std::lock_guard lock(core->mutex);
          return ready(*core);
        },
        [core, wake] {
          std::lock_guard lock(core->mutex);
          ((*core).*Observers).detach(wake);
        });
  }
  std::size_t add_source(std::function<bool()> poll, std::function<void()> detach);
  boost::asio::awaitable<std::optional<std::size_t>> wait_until(std::optional<Deadline> deadline);
  bool any_active() const;

  Notifier wake_;
  std::vector<Source> sources_;
};

}  // namespace orvel::core::async
