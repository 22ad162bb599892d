/*
 * Provides helpers shared by the time-major encoder and decoder. They rearrange a residual unit's
 * weights into f32 per-channel vectors plus a point-wise right operand, and check that a unit has
 * the depthwise shape the path needs. run_time_major_units then runs three units in place on x.
 * Throughout, the real activation is x + pending, where pending is a per-channel f32 bias carried
 * forward instead of being added to x.
 */
#include "audiovae/time_major_units.hpp"

#include <limits>

#include "audiovae/activation_buffers.hpp"
#include "kernels/bf16_products.hpp"
#include "kernels/f32_gemm.hpp"

namespace tessalin {

// Any shape is flattened to a contiguous f32 vector.
torch::Tensor f32_vector(const torch::Tensor& t) { return t.reshape({-1}).to(torch::kFloat32).contiguous(); }

std::pair<torch::Tensor, torch::Tensor> snake_alpha(const Snake1d& snake) {
    const torch::Tensor alpha = f32_vector(snake.alpha);
    const double bound = std::numeric_limits<float>::max();
    // alpha = 0 gives an inverse of 1e9. The clamp keeps an infinite reciprocal, where alpha +
    // 1e-9 rounds to zero, at float max.
    return {alpha, alpha.add(1e-9).reciprocal().clamp(-bound, bound)};
}

torch::Tensor taps_by_row(const torch::Tensor& weight) {
    // A depthwise weight [C, 1, K] becomes [K, C]: row k holds tap k of every channel.
    return weight.to(torch::kFloat32).reshape({-1, weight.size(2)}).t().contiguous();
}

bool is_depthwise_unit(const CausalResidualUnit& unit, std::uint64_t channels) {
    const Conv1dShape& a = unit.conv1->conv->shape;
    const Conv1dShape& b = unit.conv2->conv->shape;
    // conv1 must be depthwise and causal at any kernel and dilation. conv2 must be a full 1×1
    // convolution with no padding.
    return a.in_channels == channels && a.out_channels == channels && a.groups == channels && a.stride == 1 &&
           a.bias && unit.conv1->left_pad == (a.kernel_size - 1) * a.dilation && b.in_channels == channels &&
           b.out_channels == channels && b.kernel_size == 1 && b.stride == 1 && b.groups == 1 && b.bias &&
           unit.conv2->left_pad == 0;
}

void multiply(torch::Tensor& out, const torch::Tensor& a, const torch::Tensor& b, bool accumulate) {
    // Leading dimensions are size(1), so a, b and out must have contiguous rows. A beta of 1 adds
    // the product onto out, which is how a unit's output lands on its residual input.
    if (out.scalar_type() == torch::kFloat32) {
        kernels::f32_gemm(kernels::F32GemmArgs{.a = a.data_ptr<float>(), .lda = a.size(1), .b = b.data_ptr<float>(),
                                               .ldb = b.size(1), .c = out.data_ptr<float>(), .ldc = out.size(1),
                                               .beta = accumulate ? 1.0f : 0.0f, .m = a.size(0), .n = b.size(1),
                                               .k = a.size(1)});
        return;
    }
    kernels::matmul_into(out, a, b, accumulate);
}

TimeMajorUnits time_major_units(const CausalResidualUnit& res1, const CausalResidualUnit& res2,
                                const CausalResidualUnit& res3) {
    TimeMajorUnits units;
    const std::array<const CausalResidualUnit*, 3> sources{&res1, &res2, &res3};
    for (std::size_t u = 0; u < units.size(); ++u) {
        TimeMajorUnit& unit = units[u];
        std::tie(unit.alpha1, unit.inverse1) = snake_alpha(*sources[u]->snake1);
        std::tie(unit.alpha2, unit.inverse2) = snake_alpha(*sources[u]->snake2);
        const Conv1d& dw = *sources[u]->conv1->conv;
        unit.depthwise =
            DepthwiseTaps{taps_by_row(dw.weight), f32_vector(dw.bias), static_cast<std::int64_t>(dw.shape.dilation)};
        const Conv1d& pw = *sources[u]->conv2->conv;
        // The point-wise weight [Co, Ci, 1] becomes the right operand [Ci, Co], kept in the
        // weight's own dtype to match the activation in multiply.
        unit.pointwise = pw.weight.squeeze(2).t().contiguous();
        unit.pointwise_bias = f32_vector(pw.bias);
    }
    return units;
}

torch::Tensor run_time_major_units(torch::Tensor& x, const TimeMajorUnits& units, torch::Tensor pending,
                                   const torch::Tensor& work) {
    const std::int64_t batch = x.size(0);
    const std::int64_t length = x.size(1);
    const std::int64_t channels = x.size(2);
    const auto f32 = torch::TensorOptions().dtype(torch::kFloat32);
    const torch::Tensor ones = torch::ones({channels}, f32);
    // The second Snake needs no bias, because the depthwise bias was already added in its
    // accumulator.
    const torch::Tensor zeros = torch::zeros({channels}, f32);
    for (const TimeMajorUnit& unit : units) {
        torch::Tensor inner = buffer_view(work, {batch, length, channels});
        // The first Snake takes pending as its bias, so it sees the real activation x + pending.
        snake_depthwise_snake(x, SnakeRowTerms{unit.alpha1, unit.inverse1, ones, pending}, unit.depthwise,
                              SnakeRowTerms{unit.alpha2, unit.inverse2, ones, zeros}, inner);
        torch::Tensor out = x.view({batch * length, channels});
        // inner lives in the work buffer and x in the stream buffer, so the product reads and
        // writes separate memory.
        multiply(out, inner.view({batch * length, channels}), unit.pointwise, true);
        // This builds a new tensor, so the caller's bias vector, such as the cached first_bias, is
        // never modified.
        pending = pending + unit.pointwise_bias;
    }
    // The caller must fold the returned bias into the next Snake's shift, since x alone lacks it.
    return pending;
}

}  // namespace tessalin
