// What the file benchmarks share: the large source file and the benchmark acting as itself.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvel-core/daemon/platform.hpp"

namespace orvel::bench {

// A new folder on ORVEL_BENCH_DIR, or without it on the temporary folder's disk.
inline std::filesystem::path scratch_dir(const std::string& prefix) {
  const char* base = std::getenv("ORVEL_BENCH_DIR");
  std::string pattern = ((base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                         (prefix + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data());
}

// `size` bytes of a pseudo-random MiB drawn from `seed`, each copy's first byte its number so
// that neighbouring MiBs differ.
inline void write_source(const std::filesystem::path& path, std::uint64_t size, std::uint32_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::uint8_t> block(1 << 20);
  std::uint32_t x = seed;
  for (auto& b : block) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    block[0] = static_cast<std::uint8_t>(done >> 20);
    (void)!::write(fd, block.data(), block.size());
  }
  ::close(fd);
}

// The benchmark acts as itself: the cost of the path, not the identity change, is measured.
class SelfContext final : public core::daemon::UserContext {
 public:
  std::pair<bool, std::unique_ptr<core::daemon::ImpersonationGuard>> impersonate() override {
    return {true, std::make_unique<core::daemon::ImpersonationGuard>()};
  }
  std::vector<std::string> user_roots() override { return {"/"}; }
};

}  // namespace orvel::bench
