#include "platform/memory_policy.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessalin::platform {

#if defined(__GLIBC__)

namespace {

// Blocks up to this size come from the heap. It is the ceiling glibc's own sliding threshold
// stops at, and above every activation of a language-model pass or a prefill.
constexpr int kMmapThresholdBytes = 32 << 20;
// Free memory at the top of the heap beyond this is handed back to the system: twice the mapping
// threshold, the ratio glibc keeps when it moves the threshold itself.
constexpr int kTrimThresholdBytes = 2 * kMmapThresholdBytes;

}  // namespace

void configure_memory_policy() {
    // Setting either fixes it: glibc then no longer moves them on its own.
    mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

#else

void configure_memory_policy() {}

#endif

}  // namespace tessalin::platform
