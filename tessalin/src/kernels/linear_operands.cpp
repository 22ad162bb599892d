/*
 * Decides whether the hand-written linear kernels take the given CPU tensors, giving float32 or
 * bfloat16 as their element type and none for anything else.
 */
#include "kernels/linear_operands.hpp"

namespace tessalin::kernels {

std::optional<ElementType> element_type(c10::ScalarType type) {
    if (type == torch::kFloat32) return ElementType::Float32;
    if (type == torch::kBFloat16) return ElementType::BFloat16;
    return std::nullopt;
}

std::optional<ElementType> kernel_type(const torch::Tensor& x, std::int64_t inner, const torch::Tensor& weight,
                                       const torch::Tensor& bias) {
    if (!x.defined() || !weight.defined() || x.dim() < 1 || weight.dim() != 2) return std::nullopt;
    if (!x.device().is_cpu() || !weight.device().is_cpu()) return std::nullopt;
    const auto type = element_type(weight.scalar_type());
    // Only the weight must be contiguous; x just has to share its type.
    if (!type || x.scalar_type() != weight.scalar_type() || !weight.is_contiguous()) return std::nullopt;
    // An undefined bias passes; a defined one must be a [N] vector like the weight's rows.
    if (bias.defined() && (bias.scalar_type() != weight.scalar_type() || bias.dim() != 1 || !bias.is_contiguous() ||
                           !bias.device().is_cpu() || bias.size(0) != weight.size(0)))
        return std::nullopt;
    // Empty products are refused: a weight of [0, 64] gives none even with inner 64.
    if (inner != weight.size(1) || inner == 0 || weight.size(0) == 0) return std::nullopt;
    return type;
}

}  // namespace tessalin::kernels
