// orvel-testserver: the organization's server as the Points see it, for tests and demos.
#include <csignal>
#include <cstdio>

int main() {
  std::fprintf(stderr, "orvel-testserver: not ready\n");
  return 2;
}
