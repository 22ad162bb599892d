#include "platform/cpu_features.hpp"

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#endif

namespace tessalin::platform {

bool cpu_has_f16c() {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    int regs[4] = {};
    __cpuid(regs, 1);
    const bool f16c = (regs[2] & (1 << 29)) != 0;
    const bool avx = (regs[2] & (1 << 28)) != 0;
    return f16c && avx;
#elif (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
#else
    return false;
#endif
}

}  // namespace tessalin::platform
