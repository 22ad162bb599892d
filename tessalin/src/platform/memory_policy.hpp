#pragma once

namespace tessalin::platform {

// Tunes the C allocator so that blocks of up to 32 MiB are taken from and given back to its heap
// instead of being mapped fresh, and the heap keeps up to 64 MiB free at its top instead of
// handing it back. glibc otherwise slides both thresholds after the blocks freed so far, so
// whether a pass's activations land on pages that fault in again, zeroed, depends on what ran
// before it: a prefill of 87 positions took twice as long after a text-only prompt as after one
// that had run the patch encoder. Larger blocks are still mapped. Does nothing where the
// allocator offers no such settings.
void configure_memory_policy();

}  // namespace tessalin::platform
