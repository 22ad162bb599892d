#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessalin::platform {

// The physical memory, in bytes, that the system could give this process now without
// swapping: free memory plus the caches it can drop. None where the system does not say.
std::optional<std::uint64_t> available_physical_memory();

// The MemAvailable entry of a /proc/meminfo text, in bytes; none when it is missing or malformed.
std::optional<std::uint64_t> mem_available_from_meminfo(std::string_view meminfo);

}  // namespace tessalin::platform
