#include <string>
#include <vector>

#include "orvel-core/allocator.hpp"
#include "orvel-service/service.hpp"

int main(int argc, char** argv) {
  orvel::core::tune_allocator();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return orvel::service::program_main(args);
}
