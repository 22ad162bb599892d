#pragma once

namespace tessalin::platform {

// Tunes the C allocator so that large blocks are taken from and given back to its heap instead
// of being mapped fresh and unmapped on every call: memory that stays resident is reused rather
// than faulted in again page by page. The heap then keeps its peak resident between calls.
// Does nothing where the allocator offers no such settings. Not applied by the model runtime:
// vae_bench measures it (`heap-allocator`) against the default policy.
void configure_memory_policy();

}  // namespace tessalin::platform
