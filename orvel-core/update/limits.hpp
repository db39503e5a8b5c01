// Limits and delays of the update scheduler; tests shorten them.
#pragma once

#include <chrono>

namespace orvel::core::update {

struct UpdateLimits {
  std::chrono::milliseconds check_interval{21'600'000};  // from the end of one run to the next
  std::chrono::milliseconds check_limit{60'000};         // the whole release check
  std::chrono::milliseconds read_limit{120'000};         // each read of the installer's answer
  std::chrono::milliseconds session_poll{2'000};
  std::chrono::milliseconds install_wait{600'000};       // the installer is expected to stop us
};

}  // namespace orvel::core::update
