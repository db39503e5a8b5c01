// Asking the person at the console whether a controller may take over: a Yes/No dialog of our
// own on the console display, drawn by a process of the console user (the service itself never
// talks to a user's X server). No is the default: Enter and Escape both refuse.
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
  // The program that draws the dialog as the console user, given kConsentPromptOption. Unset:
  // the running program itself.
  std::optional<std::filesystem::path> dialog_program;
  // How long past the limit the dialog may take to answer before it is ended.
  std::chrono::milliseconds grace{2'000};
};

// The hidden option of the service program that runs the dialog: "--consent-prompt <limit ms>".
inline constexpr std::string_view kConsentPromptOption = "--consent-prompt";
// The most of the prompt's text that is shown.
inline constexpr std::size_t kMaxConsentText = 16384;

// The dialog process itself, as the console user: the text on standard input, the display in
// DISPLAY (and XAUTHORITY), the answer line on standard output. Returns the exit status.
int run_consent_dialog(std::chrono::milliseconds limit);

std::string consent_text(std::uint32_t controller_id, std::string_view controller_name, unsigned seconds);

// Blocking, for at most the limit and its grace: the dialog runs in a process of the console
// user, ended here when it does not answer in time. The answer, or nullopt when nobody can be
// asked.
std::optional<core::daemon::ConsentAnswer> prompt_console_user(std::uint32_t controller_id,
                                                               const std::string& controller_name,
                                                               const ConsentConfig& config);

// Runs the prompt on the blocking pool; nobody to ask gives NoAnswer once the limit has passed.
boost::asio::awaitable<core::daemon::ConsentAnswer> await_consent(std::uint32_t controller_id,
                                                                  std::string controller_name,
                                                                  ConsentConfig config);

}  // namespace orvel::service
