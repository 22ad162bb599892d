#include "locdit/local_dit.hpp"

#include <fmt/format.h>
#include <torch/torch.h>

#include "error/guard.hpp"
#include "minicpm4/size_check.hpp"

namespace tessalin {

TimestepEmbedding::TimestepEmbedding(std::uint64_t width, const ComputeDevice& device)
    : TreeModule("TimestepEmbedding") {
    linear_1 = register_module("linear_1", std::make_shared<Linear>(width, width, true, device));
    linear_2 = register_module("linear_2", std::make_shared<Linear>(width, width, true, device));
}

Result<std::shared_ptr<VoxCpmLocDiTV2>> VoxCpmLocDiTV2::create(std::uint64_t feat_dim, MiniCpm4Config decoder_config,
                                                               const ComputeDevice& device) {
    const std::uint64_t width = decoder_config.hidden_size;
    for (const TensorSizeCheck& check : std::initializer_list<TensorSizeCheck>{
             TensorSizeCheck{{width, feat_dim}, "feat_decoder.estimator.in_proj"},
             TensorSizeCheck{{width, width}, "feat_decoder.estimator.time_mlp"},
         }) {
        if (auto fits = check_tensor_size(check.dims, check.what); !fits) return std::unexpected(fits.error());
    }
    if (width % 2 != 0) return std::unexpected(VoxCpmError::invalid_config("SinusoidalPosEmb requires even dim"));
    auto decoder_stack = MiniCpmModel::create(std::move(decoder_config), device, "dit_config");
    if (!decoder_stack) return std::unexpected(decoder_stack.error());
    return guard_library_call("building the LocDiT estimator", [&]() -> Result<std::shared_ptr<VoxCpmLocDiTV2>> {
        return std::make_shared<VoxCpmLocDiTV2>(feat_dim, std::move(*decoder_stack), device);
    });
}

VoxCpmLocDiTV2::VoxCpmLocDiTV2(std::uint64_t feat_dim, std::shared_ptr<MiniCpmModel> decoder_stack,
                               const ComputeDevice& device)
    : TreeModule("VoxCpmLocDiTV2") {
    const std::uint64_t width = decoder_stack->config.hidden_size;
    in_proj = register_module("in_proj", std::make_shared<Linear>(feat_dim, width, true, device));
    cond_proj = register_module("cond_proj", std::make_shared<Linear>(feat_dim, width, true, device));
    out_proj = register_module("out_proj", std::make_shared<Linear>(width, feat_dim, true, device));
    time_embeddings = register_module("time_embeddings", std::make_shared<SinusoidalPosEmb>(width));
    time_mlp = register_module("time_mlp", std::make_shared<TimestepEmbedding>(width, device));
    delta_time_mlp = register_module("delta_time_mlp", std::make_shared<TimestepEmbedding>(width, device));
    decoder = register_module("decoder", std::move(decoder_stack));
}

}  // namespace tessalin
