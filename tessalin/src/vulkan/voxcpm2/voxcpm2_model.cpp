/*
 * Builds the device form of the VoxCPM2 model and records two of its small passes. create uploads
 * each part of the model tree in turn (both language models, the patch encoder, the decoder, seven
 * projections, the embedding table) and returns the first error it meets. record_scalar_quantizer
 * and record_stop_logits each record two linear products in a chain, and the middle result goes
 * into a private work buffer. That buffer is reserved on the stream at the size the call needs and
 * is reused on later calls.
 */
#include "vulkan/voxcpm2/voxcpm2_model.hpp"

#include <utility>

namespace tessalin::vulkan {

Result<std::unique_ptr<DeviceVoxCpm2Model>> DeviceVoxCpm2Model::create(const VoxCpm2Model& model,
                                                                       const DeviceWeights& weights) {
    // The constructor is private, so std::make_unique cannot reach it and the object is made with
    // new inside this member.
    std::unique_ptr<DeviceVoxCpm2Model> device(new DeviceVoxCpm2Model(model));
    auto base = DeviceMiniCpm::create(*model.base_lm, weights);
    if (!base) return std::unexpected(base.error());
    device->base_lm = std::move(*base);
    auto residual = DeviceMiniCpm::create(*model.residual_lm, weights);
    if (!residual) return std::unexpected(residual.error());
    device->residual_lm = std::move(*residual);
    // The patch size is narrowed to u32 for the encoder. The encoder also takes enc_to_lm_proj, so
    // that projection is not in the table below.
    auto encoder = DeviceLocEnc::create(*model.feat_encoder, *model.enc_to_lm_proj, weights,
                                        static_cast<std::uint32_t>(model.config.patch_size));
    if (!encoder) return std::unexpected(encoder.error());
    device->feat_encoder = std::move(*encoder);
    auto decoder = DeviceUnifiedCfm::create(*model.feat_decoder, weights);
    if (!decoder) return std::unexpected(decoder.error());
    device->feat_decoder = std::move(*decoder);

    // Each entry pairs the device linear to fill with its tree linear and the weight name passed
    // to device_linear. On a failed entry the function returns at once, and the half-built device
    // is freed with its unique_ptr.
    const std::pair<DeviceLinear*, std::pair<const Linear*, const char*>> linears[] = {
        {&device->fsq_in, {model.fsq_layer->in_proj.get(), "fsq_layer.in_proj"}},
        {&device->fsq_out, {model.fsq_layer->out_proj.get(), "fsq_layer.out_proj"}},
        {&device->lm_to_dit_proj, {model.lm_to_dit_proj.get(), "lm_to_dit_proj"}},
        {&device->res_to_dit_proj, {model.res_to_dit_proj.get(), "res_to_dit_proj"}},
        {&device->fusion_concat_proj, {model.fusion_concat_proj.get(), "fusion_concat_proj"}},
        {&device->stop_proj, {model.stop_proj.get(), "stop_proj"}},
        {&device->stop_head, {model.stop_head.get(), "stop_head"}},
    };
    for (const auto& [target, source] : linears) {
        auto linear = device_linear(weights, *source.first, source.second);
        if (!linear) return std::unexpected(linear.error());
        *target = std::move(*linear);
    }
    // The quantizer's scale is narrowed to float. It is passed to the Quantize activation below.
    device->fsq_scale = static_cast<float>(model.fsq_layer->scale);
    auto table = device_matrix(weights, model.base_lm->embed_tokens->weight, "base_lm.embed_tokens");
    if (!table) return std::unexpected(table.error());
    device->embed_tokens = std::move(*table);
    const MiniCpm4Config& lm = model.config.lm_config;
    // Token embeddings are scaled by scale_emb only when use_mup is set, else by 1.
    device->text_scale = static_cast<float>(lm.use_mup ? static_cast<double>(lm.scale_emb) : 1.0);
    return device;
}

Result<void> DeviceVoxCpm2Model::record_scalar_quantizer(CommandStream& stream, const LinearInput& x,
                                                         const Activations& out) {
    const std::uint32_t rows = x.x.rows;
    // The quantizer's width is the output row count of in_proj's weight.
    const std::uint32_t levels = fsq_in.weight.rows;
    // The reservation counts elements, not bytes. For example, 2 rows at 8 levels reserve 16.
    auto latent = latent_.reserve(stream, std::uint64_t{rows} * levels);
    if (!latent) return std::unexpected(latent.error());
    const Activations latent_rows = latent_.rows(rows, levels);
    // The Quantize activation with fsq_scale is applied to in_proj's output as it is written.
    // out_proj is recorded next and reads those same latent rows.
    fsq_in.record(stream, x,
                  LinearOutput{.y = latent_rows, .activation = OutputActivation::Quantize, .activation_scale = fsq_scale});
    fsq_out.record(stream, LinearInput{latent_rows}, LinearOutput{out});
    return {};
}

Result<void> DeviceVoxCpm2Model::record_stop_logits(CommandStream& stream, const Activations& lm_hidden,
                                                    const Activations& logits) {
    const std::uint32_t rows = lm_hidden.rows;
    const std::uint32_t width = stop_proj.weight.rows;
    // The silu of stop_proj is fused into the first product. stop_head then reads the hidden rows
    // it wrote.
    auto hidden = stop_hidden_.reserve(stream, std::uint64_t{rows} * width);
    if (!hidden) return std::unexpected(hidden.error());
    const Activations hidden_rows = stop_hidden_.rows(rows, width);
    stop_proj.record(stream, LinearInput{lm_hidden}, LinearOutput{.y = hidden_rows, .activation = OutputActivation::Silu});
    stop_head.record(stream, LinearInput{hidden_rows}, LinearOutput{logits});
    return {};
}

}  // namespace tessalin::vulkan
