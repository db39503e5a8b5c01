// The lines a test's code logged, kept for the test to read.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel-core/log.hpp"

namespace orvel::test {

class LogLines final : public core::log::Sink {
 public:
  // Only lines holding `marker`; every line when it is empty.
  explicit LogLines(std::string marker = {}) : marker_(std::move(marker)) {}
  void write(core::log::Level, std::string_view, std::string_view message) override {
    if (!marker_.empty() && message.find(marker_) == std::string_view::npos) return;
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::string marker_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace orvel::test
