#pragma once

#include <cstddef>

namespace tessalin::platform {

// Memory for one large, long-lived buffer (a model weight): page-aligned, its pages
// untouched until first written, and backed by huge pages where the system offers them, which
// makes the first touch of a fresh gigabyte several times cheaper. Null when the system
// refuses the memory. Release it with release_large_allocation and the same byte count.
void* allocate_large(std::size_t bytes);
void release_large_allocation(void* data, std::size_t bytes);

}  // namespace tessalin::platform
