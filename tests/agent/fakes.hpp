// A capture backend and encoders under the test's control, for the worker and controller run
// in-process with shortened limits.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <mutex>

#include "orvel-agent/capture.hpp"

namespace orvel::agent::test {

// Displays the test sets; each duplication yields a new grey picture on every wait.
struct FakeScreens {
  std::mutex mutex;
  std::vector<DisplayOutput> displays;
  int empty_enumerations = 0;  // the next ones find nothing
  int empty_after_next = 0;    // so many find nothing once the next one has found the displays
  std::atomic<int> enumerations{0};
  // Set before backend(): called in the worker's thread before each duplication.
  std::function<void()> before_duplicate;
  // A duplication is settled at its first acquire or its end, whichever comes first: its worker's
  // set-up is over then. Workers may end after the test: the counts outlive it.
  std::shared_ptr<std::atomic<int>> duplications_made = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> duplications_settled = std::make_shared<std::atomic<int>>(0);

  static DisplayOutput display(std::uint32_t id, std::int32_t x, std::uint32_t w = 64, std::uint32_t h = 64) {
    DisplayOutput d;
    d.id = id;
    d.device = "FAKE-" + std::to_string(id);
    d.name = "Display " + std::to_string(id + 1) + " (" + d.device + ")";
    d.width = w;
    d.height = h;
    d.primary = x == 0;
    d.x = x;
    d.w = static_cast<std::int32_t>(w);
    d.h = static_cast<std::int32_t>(h);
    return d;
  }

  CaptureBackend backend() {
    CaptureBackend b;
    b.enumerate = [this]() -> std::expected<std::vector<DisplayOutput>, CaptureError> {
      ++enumerations;
      std::lock_guard lock(mutex);
      if (empty_enumerations > 0) {
        --empty_enumerations;
        return std::vector<DisplayOutput>{};
      }
      empty_enumerations = std::exchange(empty_after_next, 0);
      return displays;
    };
    b.duplicate = [hook = before_duplicate, made = duplications_made, settled = duplications_settled](
                      const DisplayOutput& d) -> std::expected<std::unique_ptr<Duplication>, CaptureError> {
      if (hook) hook();
      ++*made;
      struct Dup final : Duplication {
        std::uint32_t w, h;
        std::uint8_t shade = 0;
        std::shared_ptr<std::atomic<int>> settled;
        bool acquired = false;
        ~Dup() override {
          if (!acquired) ++*settled;
        }
        std::uint32_t width() const override { return w; }
        std::uint32_t height() const override { return h; }
        std::expected<CapturedFrame, CaptureError> acquire(std::chrono::milliseconds wait,
                                                           std::vector<std::uint8_t>& nv12) override {
          if (!std::exchange(acquired, true)) ++*settled;
          std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(5)));
          nv12.assign(std::size_t{w} * h * 3 / 2, ++shade);
          return CapturedFrame{true, true, std::nullopt};
        }
      };
      auto dup = std::make_unique<Dup>();
      dup->settled = settled;
      dup->w = d.width & ~1u;
      dup->h = d.height & ~1u;
      return std::unique_ptr<Duplication>(std::move(dup));
    };
    return b;
  }
};

}  // namespace orvel::agent::test
