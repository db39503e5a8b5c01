// Process-wide allocator settings for programs that move large session messages.
#pragma once

namespace orvel::core {

// Serves messages up to 16 MiB from the heap and keeps up to 64 MiB of freed memory for reuse.
// With glibc's defaults every video-sized buffer is a fresh mapping whose pages fault in one by
// one and are unmapped again on free; that costs more than sealing the data. Call once, early in
// main, before other threads start.
void tune_allocator();

}  // namespace orvel::core
