#include "vulkan/kernels/patch_arithmetic.hpp"

#include "vulkan/kernels/launch.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

// s is the scalar (scale or factor) already narrowed to f32, and mode picks the operation.
// in_place tells the shader to read `a` through the output binding.
struct ArithmeticPush {
    std::uint32_t count;
    std::uint32_t a_offset;
    std::uint32_t b_offset;
    std::uint32_t out_offset;
    float s;
    std::uint32_t mode;
    std::uint32_t in_place;
};

// With with_previous 0, previous_offset repeats v's offset and the shader is told to ignore it.
struct MeanPush {
    std::uint32_t count;
    std::uint32_t v_offset;
    std::uint32_t previous_offset;
    std::uint32_t mean_offset;
    std::uint32_t with_previous;
};

// These mode values and the 64 values per workgroup must agree with patch_arithmetic's shader.
constexpr std::uint32_t kStep = 0;
constexpr std::uint32_t kExtrapolate = 1;
constexpr std::uint32_t kGroup = 64;

// Same start means the same buffer handle, view offset and element offset. Sizes and row layout
// are not compared.
bool same_values(const Activations& a, const Activations& b) {
    return a.buffer.buffer == b.buffer.buffer && a.buffer.offset == b.buffer.offset && a.offset == b.offset;
}

void record_arithmetic(CommandStream& stream, std::uint32_t mode, const Activations& a, const Activations& b,
                       double s, const Activations& out, std::uint32_t count) {
    // An empty patch records nothing.
    if (count == 0) return;
    const Pipeline* pipeline = launch_pipeline(stream, shaders::patch_arithmetic, 3, sizeof(ArithmeticPush));
    if (pipeline == nullptr) return;
    // Only `a` is compared with `out`. In that case `out` is bound once, read-write, instead of
    // appearing as both an input and an output.
    const bool in_place = same_values(a, out);
    const ArithmeticPush push{count,
                              element_index(a.offset),
                              element_index(b.offset),
                              element_index(out.offset),
                              static_cast<float>(s),
                              mode,
                              in_place ? 1u : 0u};
    // In place, `b` stands in for `a`, which the kernel then reads through `out`.
    const Binding first = in_place ? Binding{b.buffer, Access::Read} : Binding{a.buffer, Access::Read};
    // One group per 64 values, rounded up: 1000 values give 16 groups.
    stream.dispatch(*pipeline,
                    {first, Binding{b.buffer, Access::Read},
                     Binding{out.buffer, in_place ? Access::ReadWrite : Access::Write}},
                    push, row_groups((std::uint64_t{count} + kGroup - 1) / kGroup));
}

}  // namespace

void record_patch_step(CommandStream& stream, const Activations& x, const Activations& v, double scale,
                       const Activations& out, std::uint32_t count) {
    // The step maps x to a, v to b and scale to s, which gives out = x - v * scale.
    record_arithmetic(stream, kStep, x, v, scale, out, count);
}

void record_extrapolation(CommandStream& stream, const Activations& v, const Activations& previous, double factor,
                          const Activations& out, std::uint32_t count) {
    // The extrapolation maps v to a and previous to b, which gives out = v + (v - previous) *
    // factor.
    record_arithmetic(stream, kExtrapolate, v, previous, factor, out, count);
}

void record_mean_magnitude(CommandStream& stream, const Activations& v, const std::optional<Activations>& previous,
                           std::uint32_t count, const Activations& mean) {
    // There is no early return for count 0; the header requires count > 0.
    const Pipeline* pipeline = launch_pipeline(stream, shaders::velocity_mean, 3, sizeof(MeanPush));
    if (pipeline == nullptr) return;
    // Without previous, v is bound in both input slots so the binding list keeps its shape.
    const Activations& other = previous ? *previous : v;
    const MeanPush push{count, element_index(v.offset), element_index(other.offset), element_index(mean.offset),
                        previous ? 1u : 0u};
    // A single workgroup reduces all `count` values and writes the one f32 mean.
    stream.dispatch(*pipeline,
                    {Binding{v.buffer, Access::Read}, Binding{other.buffer, Access::Read},
                     Binding{mean.buffer, Access::Write}},
                    push, Groups{1, 1, 1});
}

}  // namespace tessalin::vulkan
