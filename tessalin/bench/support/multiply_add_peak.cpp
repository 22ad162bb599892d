#include "support/multiply_add_peak.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "parallel/compute_threads.hpp"
#include "parallel/parallel_loop.hpp"
#include "platform/cpu_features.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessalin::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Steps of each loop below: 12 independent chains of multiply-adds, enough to cover the latency of
// two multiply-add units, and few enough to stay in the 16 registers of AVX2 beside the two
// constants; the values decay towards a fixed point and stay normal.
constexpr int kChains = 12;
constexpr std::int64_t kSteps = 1 << 18;
// Chunks per thread, claimed as the threads get to them (as the kernels' are), so that a thread
// that shares its core with another process does not hold up the others.
constexpr std::int64_t kChunksPerThread = 8;


#if defined(__x86_64__)
__attribute__((target("avx512f"))) float avx512_steps(std::int64_t steps) {
    __m512 acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = _mm512_set1_ps(static_cast<float>(c));
    const __m512 scale = _mm512_set1_ps(0.999f);
    const __m512 shift = _mm512_set1_ps(0.001f);
    for (std::int64_t s = 0; s < steps; ++s)
#pragma GCC unroll 12
        for (int c = 0; c < kChains; ++c) acc[c] = _mm512_fmadd_ps(acc[c], scale, shift);
    __m512 sum = acc[0];
    for (int c = 1; c < kChains; ++c) sum = _mm512_add_ps(sum, acc[c]);
    float lanes[16];
    _mm512_storeu_ps(lanes, sum);
    return lanes[0];
}

__attribute__((target("avx2,fma"))) float avx2_steps(std::int64_t steps) {
    __m256 acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = _mm256_set1_ps(static_cast<float>(c));
    const __m256 scale = _mm256_set1_ps(0.999f);
    const __m256 shift = _mm256_set1_ps(0.001f);
    for (std::int64_t s = 0; s < steps; ++s)
#pragma GCC unroll 12
        for (int c = 0; c < kChains; ++c) acc[c] = _mm256_fmadd_ps(acc[c], scale, shift);
    __m256 sum = acc[0];
    for (int c = 1; c < kChains; ++c) sum = _mm256_add_ps(sum, acc[c]);
    float lanes[8];
    _mm256_storeu_ps(lanes, sum);
    return lanes[0];
}

float sse2_steps(std::int64_t steps) {
    __m128 acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = _mm_set1_ps(static_cast<float>(c));
    const __m128 scale = _mm_set1_ps(0.999f);
    const __m128 shift = _mm_set1_ps(0.001f);
    for (std::int64_t s = 0; s < steps; ++s)
#pragma GCC unroll 12
        for (int c = 0; c < kChains; ++c) acc[c] = _mm_add_ps(_mm_mul_ps(acc[c], scale), shift);
    __m128 sum = acc[0];
    for (int c = 1; c < kChains; ++c) sum = _mm_add_ps(sum, acc[c]);
    return _mm_cvtss_f32(sum);
}
#endif

// Floating-point operations of one call of the level's loop, and the loop.
struct Loop {
    double flops;
    float (*run)(std::int64_t);
};

Loop loop_for(kernels::KernelIsa isa) {
#if defined(__x86_64__)
    switch (isa) {
        case kernels::KernelIsa::Avx512Bf16:
        case kernels::KernelIsa::Avx512:
            return {2.0 * 16 * kChains * kSteps, avx512_steps};
        case kernels::KernelIsa::Avx2:
            return {2.0 * 8 * kChains * kSteps, avx2_steps};
        case kernels::KernelIsa::Portable:
            break;
    }
    return {2.0 * 4 * kChains * kSteps, sse2_steps};
#else
    (void)isa;
    return {2.0 * kChains * kSteps, [](std::int64_t steps) {
                float acc[kChains] = {};
                for (std::int64_t s = 0; s < steps; ++s)
                    for (float& a : acc) a = a * 0.999f + 0.001f;
                return acc[0];
            }};
#endif
}

}  // namespace

double multiply_add_peak(kernels::KernelIsa isa, std::size_t threads) {
    const Loop loop = loop_for(isa);
    const auto chunks = static_cast<std::int64_t>(threads) * kChunksPerThread;
    std::atomic<float> sink{0.0f};
    double best = 0.0;
    for (int run = 0; run < 20; ++run) {
        const auto start = Clock::now();
        const auto chunk = [&](std::int64_t) { sink.store(loop.run(kSteps), std::memory_order_relaxed); };
        parallel::run_chunks(chunks, threads, chunk);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, loop.flops * static_cast<double>(chunks) / seconds);
    }
    return best;
}

double multiply_add_peak() {
    const std::size_t cores = platform::usable_core_count();
    const std::unique_ptr<parallel::ComputeThreads> threads = parallel::ComputeThreads::fixed(cores);
    const parallel::ComputeThreadsScope bound(threads.get());
    return multiply_add_peak(kernels::best_isa(), cores);
}

}  // namespace tessalin::bench
