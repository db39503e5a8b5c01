#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-core/allocator.hpp"
#include "orvel-service/consent_x11.hpp"
#include "orvel-service/service.hpp"

int main(int argc, char** argv) {
  orvel::core::tune_allocator();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = orvel::service::program_main(args);
  // The dialog process holds nothing that needs tearing down (Xlib and fontconfig state).
  if (argc > 1 && std::string_view(argv[1]) == orvel::service::kConsentPromptOption) std::_Exit(status);
  return status;
}
