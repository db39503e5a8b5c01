// The suite stands in for the service program when the consent prompt or the virtual monitor
// starts itself again as the console user: the same hidden options, before anything of the suite
// runs.
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>
#include <vector>

#include "orvel-service/consent_x11.hpp"
#include "orvel-service/virtual_display.hpp"

namespace {

[[maybe_unused]] const bool dialog_dispatched = [] {
  std::vector<std::string> args;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  }
  if (args.size() == 2 && args[1] == orvel::service::kVirtualMonitorOption) ::_exit(orvel::service::run_virtual_monitor());
  if (args.size() < 3 || args[1] != orvel::service::kConsentPromptOption) return false;
  long long limit = 0;
  std::from_chars(args[2].data(), args[2].data() + args[2].size(), limit);
  ::_exit(orvel::service::run_consent_dialog(std::chrono::milliseconds(limit)));
}();

}  // namespace
