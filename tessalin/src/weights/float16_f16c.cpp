/*
 * Provides x86-64 F16C kernels that convert runs of f32 or bfloat16 to binary16, and runs of
 * binary16 to f32. When the build is not GCC/Clang or MSVC on x86-64, stub versions return false
 * instead. Each kernel handles eight elements per step with unaligned AVX loads and stores. It
 * then finishes the remainder one element at a time with the scalar form of the same instruction,
 * so the tail rounds exactly like the bulk. Callers must confirm the processor has F16C before
 * calling a real kernel.
 */
#include "weights/float16_f16c.hpp"

#include <cstdint>
#include <cstring>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define TESSALIN_F16C_GCC 1
#include <immintrin.h>
// GCC and Clang let only functions marked with this attribute use AVX and F16C, so the rest of the
// file needs no special compile flags; MSVC needs no marker, so the macro is empty there.
#define TESSALIN_F16C_TARGET __attribute__((target("avx,f16c")))
#elif defined(_MSC_VER) && defined(_M_X64)
#define TESSALIN_F16C_GCC 1
#include <immintrin.h>
#define TESSALIN_F16C_TARGET
#endif

namespace tessalin::detail {

#ifdef TESSALIN_F16C_GCC

namespace {

TESSALIN_F16C_TARGET inline void store8(std::byte* out, __m256 v) {
    // Rounds to nearest even without raising floating-point exceptions; the eight halves fill the
    // low 128 bits, which are stored unaligned as 16 bytes.
    const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), h);
}

TESSALIN_F16C_TARGET inline std::uint16_t one_f32(float value) {
    // The same conversion on lane 0 only, so a leftover element rounds exactly as store8 would
    // round it.
    const __m128i h = _mm_cvtps_ph(_mm_set_ss(value), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return static_cast<std::uint16_t>(_mm_extract_epi16(h, 0));
}

inline float bf16_widen(std::uint16_t bits) {
    // A magnitude above 0x7F80 is a NaN and gets the quiet bit before its 16 bits become the upper
    // half of an f32, matching bf16_bits_to_f32.
    if ((bits & 0x7FFFu) > 0x7F80u) bits |= 0x0040u;
    const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
    float f;
    std::memcpy(&f, &wide, 4);
    return f;
}

}  // namespace

TESSALIN_F16C_TARGET bool f16c_f32_run_to_f16(const std::byte* in, std::byte* out, std::size_t count) {
    std::size_t i = 0;
    // Input advances 4 bytes per element and output 2; both pointers may be unaligned.
    for (; i + 8 <= count; i += 8) store8(out + 2 * i, _mm256_loadu_ps(reinterpret_cast<const float*>(in + 4 * i)));
    for (; i < count; ++i) {
        float f;
        std::memcpy(&f, in + 4 * i, 4);
        const std::uint16_t h = one_f32(f);
        std::memcpy(out + 2 * i, &h, 2);
    }
    return true;
}

TESSALIN_F16C_TARGET bool f16c_bf16_run_to_f16(const std::byte* in, std::byte* out, std::size_t count) {
    // Widening a bfloat16 is a shift; quieting a NaN first changes nothing that the F16C
    // conversion keeps (it sets the quiet bit and keeps the top payload bits itself), but
    // it is done anyway so the f32 value is the one the widening rule defines.
    const __m128i exp_mask = _mm_set1_epi16(0x7FFF);
    const __m128i inf = _mm_set1_epi16(0x7F80);
    const __m128i quiet = _mm_set1_epi16(0x0040);
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        // signed compare is fine: magnitudes are at most 0x7FFF
        const __m128i is_nan = _mm_cmpgt_epi16(_mm_and_si128(b, exp_mask), inf);
        b = _mm_or_si128(b, _mm_and_si128(is_nan, quiet));
        // Interleaving a zero below each 16-bit value puts the bfloat16 bits in the upper half of
        // a 32-bit lane, which is exactly its f32 widening; lo takes elements 0-3, hi elements
        // 4-7.
        const __m128i lo = _mm_unpacklo_epi16(zero, b);
        const __m128i hi = _mm_unpackhi_epi16(zero, b);
        // Joins lo and hi into one 256-bit vector, keeping element order.
        const __m256 f = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_castsi128_ps(lo)), _mm_castsi128_ps(hi), 1);
        store8(out + 2 * i, f);
    }
    for (; i < count; ++i) {
        std::uint16_t b;
        std::memcpy(&b, in + 2 * i, 2);
        const std::uint16_t h = one_f32(bf16_widen(b));
        std::memcpy(out + 2 * i, &h, 2);
    }
    return true;
}

TESSALIN_F16C_TARGET bool f16c_f16_run_to_f32(const std::byte* in, std::byte* out, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        _mm256_storeu_ps(reinterpret_cast<float*>(out + 4 * i), _mm256_cvtph_ps(h));
    }
    for (; i < count; ++i) {
        std::uint16_t b;
        std::memcpy(&b, in + 2 * i, 2);
        // Widens one half through lane 0, giving the same result as the eight-wide path.
        const float f = _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(b)));
        std::memcpy(out + 4 * i, &f, 4);
    }
    return true;
}

#else

// Without the instructions each kernel writes nothing and returns false, so the caller can fall
// back to another path.
bool f16c_f32_run_to_f16(const std::byte*, std::byte*, std::size_t) { return false; }
bool f16c_bf16_run_to_f16(const std::byte*, std::byte*, std::size_t) { return false; }
bool f16c_f16_run_to_f32(const std::byte*, std::byte*, std::size_t) { return false; }

#endif

}  // namespace tessalin::detail
