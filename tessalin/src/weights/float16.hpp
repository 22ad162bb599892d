#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessalin {

// The float type that model weights take on the compute device: IEEE binary16 (Vulkan's
// default), bfloat16 (the CPU's default) or F32 (full width, chosen by SONAREL_DTYPE).
enum class CompactFloat : std::uint8_t { F16, BF16, F32 };

// Which instructions perform the bulk float conversions.
enum class ConversionPath : std::uint8_t {
    Software,  // portable, bit-exact routine
    F16c,      // x86-64 F16C instructions (VCVTPS2PH in nearest-even mode)
};

// F16C when this processor has it, else the software routine.
ConversionPath best_conversion_path();

// f32 -> binary16, round to nearest, ties to even; overflow to infinity, subnormals,
// NaN keeps sign and top ten payload bits and gets the quiet bit 0x0200.
std::uint16_t f32_to_f16_bits(float value);
// Exact binary16 -> f32; a NaN becomes quiet with sign and payload kept.
float f16_bits_to_f32(std::uint16_t bits);
// Exact bfloat16 -> f32; a NaN first gets its quiet bit 0x0040. (Inline: loops over millions
// of weights call it per element.)
inline float bf16_bits_to_f32(std::uint16_t bits) {
    if ((bits & 0x7FFFu) > 0x7F80u) bits |= 0x0040u;
    return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}
// f32 -> bfloat16, round to nearest, ties to even; a NaN keeps sign and top seven payload
// bits and gets the quiet bit 0x0040.
inline std::uint16_t f32_to_bf16_bits(float value) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    if ((x & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((x >> 16) | 0x0040u);
    return static_cast<std::uint16_t>((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

// Bulk conversions of little-endian element buffers. Each returns a new buffer of two
// bytes per input element (element count = byte length / input element size; a partial
// trailing element is ignored). Work is spread over oneTBB's pool in chunks of
// kConversionChunkElements; the result does not depend on the number of threads.
inline constexpr std::size_t kConversionChunkElements = 65536;

std::vector<std::byte> convert_f32_to_f16(std::span<const std::byte> data,
                                          ConversionPath path = best_conversion_path());
std::vector<std::byte> convert_bf16_to_f16(std::span<const std::byte> data,
                                           ConversionPath path = best_conversion_path());
std::vector<std::byte> convert_f32_to_bf16(std::span<const std::byte> data);

// The same conversions into memory the caller provides (the parameter that keeps the values),
// so that no buffer of their own is made and zero-filled first: `out` holds
// conversion_output_width bytes per input element. Chunked over oneTBB's pool like the
// conversions above, with the same result. The widenings to F32 are exact and give what the
// tensor library's own copy gives: F16 as f16_bits_to_f32, BF16 its bits as the upper half.
enum class FloatConversion : std::uint8_t { F32ToF16, Bf16ToF16, F32ToBf16, F16ToF32, Bf16ToF32 };
// Bytes per input and per output element of a conversion.
std::size_t conversion_input_width(FloatConversion conversion);
std::size_t conversion_output_width(FloatConversion conversion);
void convert_floats_into(FloatConversion conversion, std::span<const std::byte> data, std::span<std::byte> out,
                         ConversionPath path = best_conversion_path());

// Element-run kernels behind the bulk conversions (one chunk, on the calling thread).
void f32_run_to_f16(const std::byte* in, std::byte* out, std::size_t count, ConversionPath path);
void bf16_run_to_f16(const std::byte* in, std::byte* out, std::size_t count, ConversionPath path);

}  // namespace tessalin
