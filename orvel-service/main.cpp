#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-core/allocator.hpp"
#include "orvel-service/consent_x11.hpp"
#include "orvel-service/service.hpp"
#include "orvel-service/virtual_display.hpp"

namespace {

// The helpers the service starts as the console user are chosen only by the exact command line
// the service gives them; given any other way, their options are unknown arguments like others.
std::optional<long long> consent_prompt_limit(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != orvel::service::kConsentPromptOption) return std::nullopt;
  long long limit = 0;
  const auto& text = args[1];
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (ec != std::errc{} || end != text.data() + text.size() || limit < 0) return std::nullopt;
  return limit;
}

}  // namespace

int main(int argc, char** argv) {
  orvel::core::tune_allocator();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The consent dialog and the virtual monitor, started by the service as the console user:
  // nothing of the service runs.
  if (auto limit = consent_prompt_limit(args)) {
    // The dialog process holds nothing that needs tearing down (Xlib and fontconfig state).
    std::_Exit(orvel::service::run_consent_dialog(std::chrono::milliseconds(*limit)));
  }
  if (args.size() == 1 && args[0] == orvel::service::kVirtualMonitorOption) return orvel::service::run_virtual_monitor();
  return orvel::service::program_main(args);
}
