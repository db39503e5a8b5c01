#pragma once

#include <string_view>

namespace orvel::core::daemon {

// The target of the daemon core's log lines.
inline constexpr std::string_view kTarget = "orvel_core::daemon";

}  // namespace orvel::core::daemon
