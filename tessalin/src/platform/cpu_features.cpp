/*
 * Detects processor features at run time, with MSVC's __cpuid or the GCC and Clang builtins on x86
 * and false elsewhere, and counts the processors the process may run on. The wider checks build on
 * the narrower: the bf16 check requires cpu_has_avx512, which requires cpu_has_avx2_fma.
 */
#include "platform/cpu_features.hpp"

#include <thread>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace tessalin::platform {

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define TESSALIN_GNU_X86 1
#endif

bool cpu_has_f16c() {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    int regs[4] = {};
    __cpuid(regs, 1);
    // CPUID leaf 1 reports F16C in ECX bit 29 and AVX in bit 28.
    const bool f16c = (regs[2] & (1 << 29)) != 0;
    const bool avx = (regs[2] & (1 << 28)) != 0;
    return f16c && avx;
#elif defined(TESSALIN_GNU_X86)
    __builtin_cpu_init();
    return __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
#else
    return false;
#endif
}

// GCC's and Clang's feature checks also look at the operating system's saved register state
// (XGETBV), so a processor feature the kernel does not enable reads as missing.
bool cpu_has_avx2_fma() {
#if defined(TESSALIN_GNU_X86)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

bool cpu_has_avx512() {
#if defined(TESSALIN_GNU_X86)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") && cpu_has_avx2_fma();
#else
    return false;
#endif
}

bool cpu_has_avx512_bf16() {
#if defined(TESSALIN_GNU_X86) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
    __builtin_cpu_init();
    return cpu_has_avx512() && __builtin_cpu_supports("avx512bf16");
#elif defined(TESSALIN_GNU_X86)
    // CPUID leaf 7, sub-leaf 1, EAX bit 5.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(7), "c"(1));
    // The raw CPUID read tests the processor only; the operating-system check comes from
    // cpu_has_avx512.
    return cpu_has_avx512() && (eax & (1u << 5)) != 0;
#else
    return false;
#endif
}

unsigned usable_core_count() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        // The affinity mask limits the count: a process pinned to 4 of 16 processors gets 4.
        // hardware_concurrency, which may give 0, is the fallback.
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

}  // namespace tessalin::platform
