#pragma once

#include <optional>

namespace tessalin::platform {

// The processor time the calling thread has spent so far, in seconds (user and system time); none
// where the system does not count it per thread. Only differences between two readings count.
std::optional<double> current_thread_cpu_seconds();

}  // namespace tessalin::platform
