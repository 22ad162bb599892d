#include "platform/memory_policy.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessalin::platform {

#if defined(__GLIBC__)

namespace {

// Free memory at the top of the heap beyond this is handed back to the system. It is larger
// than the working set of a decode, so that memory stays for the next call.
constexpr int kTrimThresholdBytes = 1 << 30;

}  // namespace

void configure_memory_policy() {
    // Serve every block from the heap: a mapped block is unmapped when freed and its pages
    // fault in again, zeroed, on the next use.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

#else

void configure_memory_policy() {}

#endif

}  // namespace tessalin::platform
