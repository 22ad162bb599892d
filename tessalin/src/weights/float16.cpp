/*
 * Converts between f32, f16 and bf16, both one value at a time and as byte runs. Single values are
 * converted by bit manipulation. Runs choose an F16C routine when the path asks for one and it
 * returns true, and otherwise use the scalar loop. convert_floats_into picks one run kernel for
 * each conversion and applies it chunk by chunk over the element count. The vector helpers size
 * their output from the count of whole input elements.
 */
#include "weights/float16.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/cpu_features.hpp"
#include "weights/float16_f16c.hpp"
#include "weights/parallel_chunks.hpp"

// Values are read and written with memcpy in host byte order, which matches the checkpoint's byte
// order only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "checkpoint buffers are little-endian");

namespace tessalin {

ConversionPath best_conversion_path() {
    // A function-local static runs the CPU check once, on the first call.
    static const bool has = platform::cpu_has_f16c();  // the processor does not change
    return has ? ConversionPath::F16c : ConversionPath::Software;
}

std::uint16_t f32_to_f16_bits(float value) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    std::uint32_t ax = x & 0x7FFFFFFFu;
    // The exponent bits are all ones, so the input is infinity or NaN. A NaN keeps its top 10
    // payload bits and has its quiet bit forced on, so the payload can never become zero and turn
    // into infinity.
    if (ax >= 0x7F800000u) {
        if (ax == 0x7F800000u) return sign | 0x7C00u;
        return static_cast<std::uint16_t>(sign | 0x7E00u | ((ax >> 13) & 0x03FFu));
    }
    if (ax >= 0x477FF000u) return sign | 0x7C00u;  // 65520 and above round past 65504
    if (ax >= 0x38800000u) {                       // normal binary16 range, 2^-14 and above
        // Rebias the exponent (127 -> 15) and round the 13 dropped bits to nearest even;
        // a carry out of the mantissa lands in the exponent as it should.
        ax += 0xC8000FFFu + ((ax >> 13) & 1u);
        return static_cast<std::uint16_t>(sign | (ax >> 13));
    }
    if (ax <= 0x33000000u) return sign;  // 2^-25 and below: zero (2^-25 itself is a tie to even)
    // Subnormal result: units of 2^-24.
    const std::uint32_t exponent = ax >> 23;  // 102 ... 112
    const std::uint32_t mantissa = (ax & 0x007FFFFFu) | 0x00800000u;
    // For an input of exactly 2^-24, the exponent is 103 and the shift is 23. q becomes 1 with no
    // remainder, which is the smallest f16 subnormal.
    const std::uint32_t shift = 126u - exponent;  // 14 ... 24
    std::uint32_t q = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
    const std::uint32_t half = 1u << (shift - 1u);
    // Round to nearest with ties to even: the result rounds up when the dropped bits are above
    // half, or exactly half with q odd.
    if (rest > half || (rest == half && (q & 1u) != 0)) ++q;  // may reach 0x400, the smallest normal
    return static_cast<std::uint16_t>(sign | q);
}

float f16_bits_to_f32(std::uint16_t bits) {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
    std::uint32_t mantissa = bits & 0x03FFu;
    std::uint32_t out;
    if (exponent == 0x1Fu) {
        out = sign | 0x7F800000u | (mantissa << 13) | (mantissa != 0 ? 0x00400000u : 0u);
    } else if (exponent != 0) {
        // The rebias is 112 = 127 - 15. For example, 0x3C00 has exponent 15, giving 127 and the
        // f32 value 1.0.
        out = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        out = sign;
    } else {
        // Subnormal: normalise; value = mantissa * 2^-24.
        std::uint32_t e = 113;
        // The value is shifted left until the implicit bit at 0x400 is set, lowering the exponent
        // each time. Mantissa 1 takes 10 shifts, so e is 103, which is 2^-24.
        while ((mantissa & 0x0400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        out = sign | (e << 23) | ((mantissa & 0x03FFu) << 13);
    }
    return std::bit_cast<float>(out);
}

namespace {

template <class T>
T load(const std::byte* p) {
    // memcpy reads from any alignment without breaking aliasing rules.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store16(std::byte* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

void f32_run_to_f16(const std::byte* in, std::byte* out, std::size_t count, ConversionPath path) {
    // When the F16C routine returns false, the scalar loop converts the whole run.
    if (path == ConversionPath::F16c && detail::f16c_f32_run_to_f16(in, out, count)) return;
    for (std::size_t i = 0; i < count; ++i) store16(out + 2 * i, f32_to_f16_bits(load<float>(in + 4 * i)));
}

void bf16_run_to_f16(const std::byte* in, std::byte* out, std::size_t count, ConversionPath path) {
    if (path == ConversionPath::F16c && detail::f16c_bf16_run_to_f16(in, out, count)) return;
    for (std::size_t i = 0; i < count; ++i)
        store16(out + 2 * i, f32_to_f16_bits(bf16_bits_to_f32(load<std::uint16_t>(in + 2 * i))));
}

namespace {

using RunKernel = void (*)(const std::byte*, std::byte*, std::size_t, ConversionPath);

void f32_run_to_bf16(const std::byte* in, std::byte* out, std::size_t count, ConversionPath) {
    for (std::size_t i = 0; i < count; ++i) store16(out + 2 * i, f32_to_bf16_bits(load<float>(in + 4 * i)));
}

void f16_run_to_f32(const std::byte* in, std::byte* out, std::size_t count, ConversionPath path) {
    if (path == ConversionPath::F16c && detail::f16c_f16_run_to_f32(in, out, count)) return;
    for (std::size_t i = 0; i < count; ++i) {
        const float value = f16_bits_to_f32(load<std::uint16_t>(in + 2 * i));
        std::memcpy(out + 4 * i, &value, 4);
    }
}

void bf16_run_to_f32(const std::byte* in, std::byte* out, std::size_t count, ConversionPath) {
    for (std::size_t i = 0; i < count; ++i) {
        // bf16 is the upper half of an f32, so a 16-bit shift widens it exactly.
        const auto bits = static_cast<std::uint32_t>(load<std::uint16_t>(in + 2 * i)) << 16;
        std::memcpy(out + 4 * i, &bits, 4);
    }
}

RunKernel run_kernel(FloatConversion conversion) {
    switch (conversion) {
        case FloatConversion::F32ToF16: return f32_run_to_f16;
        case FloatConversion::Bf16ToF16: return bf16_run_to_f16;
        case FloatConversion::F16ToF32: return f16_run_to_f32;
        case FloatConversion::Bf16ToF32: return bf16_run_to_f32;
        // F32ToBf16, and any value outside the listed cases, reach the bf16 kernel after the
        // switch.
        case FloatConversion::F32ToBf16: break;
    }
    return f32_run_to_bf16;
}

std::vector<std::byte> converted(FloatConversion conversion, std::span<const std::byte> data, ConversionPath path) {
    // Only whole input elements count, and trailing bytes are dropped. For example, 10 bytes of
    // f32 give 2 elements and 4 bytes of f16.
    std::vector<std::byte> out(data.size() / conversion_input_width(conversion) * conversion_output_width(conversion));
    convert_floats_into(conversion, data, out, path);
    return out;
}

}  // namespace

std::size_t conversion_input_width(FloatConversion conversion) {
    return conversion == FloatConversion::F32ToF16 || conversion == FloatConversion::F32ToBf16 ? 4 : 2;
}

std::size_t conversion_output_width(FloatConversion conversion) {
    return conversion == FloatConversion::F16ToF32 || conversion == FloatConversion::Bf16ToF32 ? 4 : 2;
}

void convert_floats_into(FloatConversion conversion, std::span<const std::byte> data, std::span<std::byte> out,
                         ConversionPath path) {
    const std::size_t in_width = conversion_input_width(conversion);
    const std::size_t out_width = conversion_output_width(conversion);
    // The count is whichever is smaller, the whole elements in `data` or the slots in `out`, so
    // neither span is overrun.
    const std::size_t count = std::min(data.size() / in_width, out.size() / out_width);
    const RunKernel kernel = run_kernel(conversion);
    for_each_chunk(count, kConversionChunkElements, [&](std::size_t, std::size_t begin, std::size_t end) {
        // Each chunk's start is its element index times each width, so chunks write separate
        // bytes.
        kernel(data.data() + begin * in_width, out.data() + begin * out_width, end - begin, path);
    });
}

std::vector<std::byte> convert_f32_to_f16(std::span<const std::byte> data, ConversionPath path) {
    return converted(FloatConversion::F32ToF16, data, path);
}

std::vector<std::byte> convert_bf16_to_f16(std::span<const std::byte> data, ConversionPath path) {
    return converted(FloatConversion::Bf16ToF16, data, path);
}

std::vector<std::byte> convert_f32_to_bf16(std::span<const std::byte> data) {
    // The bf16 kernel ignores the path, so Software is passed.
    return converted(FloatConversion::F32ToBf16, data, ConversionPath::Software);
}

}  // namespace tessalin
