// Asking the person at the console whether a controller may take over: a Yes/No dialog of our
// own on the console display. No is the default: Enter and Escape both refuse.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel-core/daemon/platform.hpp"

namespace orvel::service {

inline constexpr std::string_view kConsentTitle = "Vantorelle - Remote control request";

struct ConsentConfig {
  // How long the dialog waits for an answer, and how long an answer takes when nobody can be
  // asked.
  std::chrono::milliseconds limit{60'000};
  std::filesystem::path x11_socket_dir = "/tmp/.X11-unix";
  std::optional<std::filesystem::path> home_override;  // where the console user's cookie is
};

std::string consent_text(std::uint32_t controller_id, std::string_view controller_name, unsigned seconds);

// Blocking. The answer, or nullopt when nobody can be asked.
std::optional<core::daemon::ConsentAnswer> prompt_console_user(std::uint32_t controller_id,
                                                               const std::string& controller_name,
                                                               const ConsentConfig& config);

// Runs the prompt on the blocking pool; nobody to ask gives NoAnswer once the limit has passed.
boost::asio::awaitable<core::daemon::ConsentAnswer> await_consent(std::uint32_t controller_id,
                                                                  std::string controller_name,
                                                                  ConsentConfig config);

}  // namespace orvel::service
