/*
 * Fixes two glibc malloc thresholds, which also stops glibc adjusting them at run time.
 */
#include "orvel-core/allocator.hpp"

#include <malloc.h>

namespace orvel::core {

void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

}  // namespace orvel::core
