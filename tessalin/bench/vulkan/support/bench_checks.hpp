#pragma once

// How the Vulkan benchmarks end on a failed step: its words and the error on standard error,
// exit status 1. And the host's clock they time calls by.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "error/voxcpm_error.hpp"

namespace tessalin::vulkan::bench {

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

template <class T>
T check(Result<T> result, const char* what) {
    if (!result) fail(std::string(what) + ": " + result.error().message());
    return std::move(*result);
}
inline void check(const Result<void>& result, const char* what) {
    if (!result) fail(std::string(what) + ": " + result.error().message());
}

inline double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace tessalin::vulkan::bench
