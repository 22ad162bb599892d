/*
 * Walks the VoxCpm2 model tree in a fixed order, naming each field to a ParameterApplier so that
 * checkpoint tensors reach the torch tensors that hold parameters. Every step opens a Scope with
 * the field name and its holder's type string, does its work, and leaves when the Scope is
 * destroyed. Nested scopes therefore follow the model's field nesting, and list elements are
 * scoped by index under kListElementContainer. An absent sub-struct or undefined tensor is still
 * entered and left, but nothing is mapped for it. map_voxcpm2_model builds the applier from the
 * tensors, walks every top-level field, then returns the applier's recorded failure or, if none,
 * its finish() report.
 */
#include "weights/model_walk.hpp"

#include <string>

#include "audiovae/decoder.hpp"
#include "audiovae/encoder.hpp"
#include "audiovae/layers.hpp"
#include "audiovae/vae.hpp"
#include "locdit/local_dit.hpp"
#include "locdit/unified_cfm.hpp"
#include "minicpm4/layers.hpp"
#include "minicpm4/minicpm_model.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {

namespace {

using Scope = ParameterApplier::Scope;

// A parameter field: entered, mapped when it exists, left.
void param(ParameterApplier& a, const char* field, const char* holder, torch::Tensor& value) {
    // The field's scope is entered even when the tensor is undefined; only map_param is skipped.
    Scope s(a, field, holder);
    if (value.defined()) a.map_param(value);
}

// A sub-struct field: entered, walked when present, left.
template <class T, class Walk>
void member(ParameterApplier& a, const char* field, const char* holder, const std::shared_ptr<T>& value, Walk walk) {
    // A null shared_ptr still has its scope entered and left, with nothing walked inside.
    Scope s(a, field, holder);
    if (value) walk(*value);
}

template <class Walk>
void element(ParameterApplier& a, std::size_t index, Walk walk) {
    // The element's scope name is its decimal index, with the list-element container as holder.
    Scope s(a, std::to_string(index), std::string(kListElementContainer));
    walk();
}

void walk_linear(ParameterApplier& a, Linear& l) {
    // The order of these calls fixes the order in which fields are visited, here weight before
    // bias.
    param(a, "weight", "Struct:Linear", l.weight);
    param(a, "bias", "Struct:Linear", l.bias);
}

void walk_embedding(ParameterApplier& a, Embedding& e) { param(a, "weight", "Struct:Embedding", e.weight); }

void walk_conv1d(ParameterApplier& a, Conv1d& c) {
    param(a, "weight", "Struct:Conv1d", c.weight);
    param(a, "bias", "Struct:Conv1d", c.bias);
}

void walk_conv_transpose1d(ParameterApplier& a, ConvTranspose1d& c) {
    param(a, "weight", "Struct:ConvTranspose1d", c.weight);
    param(a, "bias", "Struct:ConvTranspose1d", c.bias);
}

void walk_rms_norm(ParameterApplier& a, MiniCpmRmsNorm& n) { param(a, "weight", "Struct:MiniCpmRmsNorm", n.weight); }

void walk_snake(ParameterApplier& a, Snake1d& s) { param(a, "alpha", "Struct:Snake1d", s.alpha); }

void walk_causal_conv(ParameterApplier& a, CausalConv1d& c) {
    member(a, "conv", "Struct:CausalConv1d", c.conv, [&](Conv1d& v) { walk_conv1d(a, v); });
}

// These helpers return walkers that capture the applier by reference, for member calls on a
// sub-struct of known type.
auto linear_in(ParameterApplier& a) {
    return [&a](Linear& l) { walk_linear(a, l); };
}
auto causal_conv_in(ParameterApplier& a) {
    return [&a](CausalConv1d& c) { walk_causal_conv(a, c); };
}
auto snake_in(ParameterApplier& a) {
    return [&a](Snake1d& s) { walk_snake(a, s); };
}
auto residual_unit_in(ParameterApplier& a) {
    // Calls the public map_causal_residual_unit, so encoder and decoder blocks share one walk for
    // res1 to res3.
    return [&a](CausalResidualUnit& u) { map_causal_residual_unit(u, a); };
}

void walk_decoder_layer(ParameterApplier& a, MiniCpmDecoderLayer& layer) {
    constexpr const char* holder = "Struct:MiniCpmDecoderLayer";
    // A decoder layer visits its attention projections, then its MLP projections, then its two
    // norms.
    member(a, "self_attn", holder, layer.self_attn, [&](MiniCpmAttention& attn) {
        member(a, "qkv_proj", "Struct:MiniCpmAttention", attn.qkv_proj, linear_in(a));
        member(a, "o_proj", "Struct:MiniCpmAttention", attn.o_proj, linear_in(a));
    });
    member(a, "mlp", holder, layer.mlp, [&](MiniCpmMlp& mlp) {
        member(a, "gate_up_proj", "Struct:MiniCpmMlp", mlp.gate_up_proj, linear_in(a));
        member(a, "down_proj", "Struct:MiniCpmMlp", mlp.down_proj, linear_in(a));
    });
    member(a, "input_layernorm", holder, layer.input_layernorm, [&](MiniCpmRmsNorm& n) { walk_rms_norm(a, n); });
    member(a, "post_attention_layernorm", holder, layer.post_attention_layernorm,
           [&](MiniCpmRmsNorm& n) { walk_rms_norm(a, n); });
}

void walk_loc_enc(ParameterApplier& a, VoxCpmLocEnc& enc) {
    constexpr const char* holder = "Struct:VoxCpmLocEnc";
    // The special token is a tensor held directly by the encoder, mapped before its projection and
    // inner stack.
    param(a, "special_token", holder, enc.special_token);
    member(a, "in_proj", holder, enc.in_proj, linear_in(a));
    member(a, "encoder", holder, enc.encoder, [&](MiniCpmModel& m) { map_minicpm_model(m, a); });
}

void walk_loc_dit(ParameterApplier& a, VoxCpmLocDiTV2& dit) {
    constexpr const char* holder = "Struct:VoxCpmLocDiTV2";
    member(a, "in_proj", holder, dit.in_proj, linear_in(a));
    member(a, "cond_proj", holder, dit.cond_proj, linear_in(a));
    member(a, "out_proj", holder, dit.out_proj, linear_in(a));
    // The field is visited so its scope appears in the walk, though nothing inside is mapped.
    member(a, "time_embeddings", holder, dit.time_embeddings, [](SinusoidalPosEmb&) {});  // holds no parameter
    member(a, "time_mlp", holder, dit.time_mlp, [&](TimestepEmbedding& t) { map_timestep_embedding(t, a); });
    member(a, "delta_time_mlp", holder, dit.delta_time_mlp, [&](TimestepEmbedding& t) { map_timestep_embedding(t, a); });
    member(a, "decoder", holder, dit.decoder, [&](MiniCpmModel& m) { map_minicpm_model(m, a); });
}

void walk_encoder_block(ParameterApplier& a, CausalEncoderBlock& b) {
    constexpr const char* holder = "Struct:CausalEncoderBlock";
    member(a, "res1", holder, b.res1, residual_unit_in(a));
    member(a, "res2", holder, b.res2, residual_unit_in(a));
    member(a, "res3", holder, b.res3, residual_unit_in(a));
    member(a, "snake", holder, b.snake, snake_in(a));
    member(a, "down", holder, b.down, causal_conv_in(a));
}

void walk_encoder(ParameterApplier& a, CausalEncoder& e) {
    constexpr const char* holder = "Struct:CausalEncoder";
    member(a, "first", holder, e.first, causal_conv_in(a));
    {
        // The list scope is entered even when blocks is null, in which case no elements are
        // walked.
        Scope s(a, "blocks", holder);
        if (e.blocks)
            for (std::size_t i = 0; i < e.blocks->size(); ++i) element(a, i, [&] { walk_encoder_block(a, e.block(i)); });
    }
    member(a, "fc_mu", holder, e.fc_mu, causal_conv_in(a));
    member(a, "fc_logvar", holder, e.fc_logvar, causal_conv_in(a));
}

void walk_decoder_block(ParameterApplier& a, CausalDecoderBlock& b) {
    constexpr const char* holder = "Struct:CausalDecoderBlock";
    member(a, "snake", holder, b.snake, snake_in(a));
    member(a, "up", holder, b.up, [&](CausalTransposeConv1d& up) {
        member(a, "conv", "Struct:CausalTransposeConv1d", up.conv,
               [&](ConvTranspose1d& c) { walk_conv_transpose1d(a, c); });
    });
    member(a, "noise", holder, b.noise, [&](NoiseBlock& n) {
        member(a, "linear", "Struct:NoiseBlock", n.linear, causal_conv_in(a));
    });
    member(a, "res1", holder, b.res1, residual_unit_in(a));
    member(a, "res2", holder, b.res2, residual_unit_in(a));
    member(a, "res3", holder, b.res3, residual_unit_in(a));
}

void walk_decoder(ParameterApplier& a, CausalDecoder& d) {
    constexpr const char* holder = "Struct:CausalDecoder";
    member(a, "first", holder, d.first, [&](DecoderFirstConv& f) {
        member(a, "dw", "Struct:DecoderFirstConv", f.dw, causal_conv_in(a));
        member(a, "pw", "Struct:DecoderFirstConv", f.pw, causal_conv_in(a));
    });
    // The block count is taken once and reused below, so sr_cond_layers is walked with exactly one
    // element per decoder block.
    const std::size_t blocks = d.blocks ? d.blocks->size() : 0;
    {
        Scope s(a, "blocks", holder);
        for (std::size_t i = 0; i < blocks; ++i) element(a, i, [&] { walk_decoder_block(a, d.block(i)); });
    }
    member(a, "snake_out", holder, d.snake_out, snake_in(a));
    member(a, "last", holder, d.last, causal_conv_in(a));
    {
        Scope s(a, "sr_cond_layers", holder);
        for (std::size_t i = 0; i < blocks; ++i) {
            element(a, i, [&] {
                SampleRateConditionLayer* layer = d.sr_cond_layer(i);
                // A block without a condition layer still gets its element scope, entered and left
                // empty.
                if (layer == nullptr) return;
                constexpr const char* layer_holder = "Struct:SampleRateConditionLayer";
                // scale_embed and bias_embed are walked as ordinary embeddings, each with only a
                // weight.
                member(a, "scale_embed", layer_holder, layer->scale_embed, [&](Embedding& e) { walk_embedding(a, e); });
                member(a, "bias_embed", layer_holder, layer->bias_embed, [&](Embedding& e) { walk_embedding(a, e); });
            });
        }
    }
}

void walk_audio_vae(ParameterApplier& a, AudioVae& vae) {
    // Encoder before decoder; a missing half is entered but not walked.
    member(a, "encoder", "Struct:AudioVae", vae.encoder, [&](CausalEncoder& e) { walk_encoder(a, e); });
    member(a, "decoder", "Struct:AudioVae", vae.decoder, [&](CausalDecoder& d) { walk_decoder(a, d); });
}

}  // namespace

// Used for both top-level language-model stacks and inside the local encoder and DiT, so the same
// field names recur under each of those scopes.
void map_minicpm_model(MiniCpmModel& stack, ParameterApplier& a) {
    constexpr const char* holder = "Struct:MiniCpmModel";
    member(a, "embed_tokens", holder, stack.embed_tokens, [&](Embedding& e) { walk_embedding(a, e); });
    {
        Scope s(a, "layers", holder);
        if (stack.layers)
            for (std::size_t i = 0; i < stack.layers->size(); ++i)
                element(a, i, [&] { walk_decoder_layer(a, stack.layer(i)); });
    }
    member(a, "norm", holder, stack.norm, [&](MiniCpmRmsNorm& n) { walk_rms_norm(a, n); });
    // Each of cos and sin gets a scope that is entered and left with no map_param call.
    member(a, "rope", holder, stack.rope, [&](MiniCpmLongRope&) {
        // cos and sin are constant tables rebuilt from the configuration, never loaded.
        { Scope s(a, "cos", "Struct:MiniCpmLongRope"); }
        { Scope s(a, "sin", "Struct:MiniCpmLongRope"); }
    });
}

void map_timestep_embedding(TimestepEmbedding& embedding, ParameterApplier& a) {
    member(a, "linear_1", "Struct:TimestepEmbedding", embedding.linear_1, linear_in(a));
    member(a, "linear_2", "Struct:TimestepEmbedding", embedding.linear_2, linear_in(a));
}

// Snake and convolution alternate, each convolution reached through its CausalConv1d wrapper's
// conv field.
void map_causal_residual_unit(CausalResidualUnit& unit, ParameterApplier& a) {
    constexpr const char* holder = "Struct:CausalResidualUnit";
    member(a, "snake1", holder, unit.snake1, snake_in(a));
    member(a, "conv1", holder, unit.conv1, causal_conv_in(a));
    member(a, "snake2", holder, unit.snake2, snake_in(a));
    member(a, "conv2", holder, unit.conv2, causal_conv_in(a));
}

Result<LoadReport> map_voxcpm2_model(VoxCpm2Model& model, std::vector<LazyTensor> tensors, ParameterSink* sink) {
    // The adapter renames only under BatchNorm, LayerNorm and GroupNorm holders, none of which
    // this walk names, so the tensors are handed on unrenamed.
    ParameterApplier a(std::move(tensors), TorchLayoutAdapter{}, sink);
    constexpr const char* holder = "Struct:VoxCpm2Model";
    // One walker serves both the base and residual stacks.
    auto stack_in = [&a](MiniCpmModel& m) { map_minicpm_model(m, a); };
    member(a, "base_lm", holder, model.base_lm, stack_in);
    member(a, "residual_lm", holder, model.residual_lm, stack_in);
    member(a, "feat_encoder", holder, model.feat_encoder, [&](VoxCpmLocEnc& e) { walk_loc_enc(a, e); });
    member(a, "feat_decoder", holder, model.feat_decoder, [&](UnifiedCfm& cfm) {
        member(a, "estimator", "Struct:UnifiedCfm", cfm.estimator, [&](VoxCpmLocDiTV2& d) { walk_loc_dit(a, d); });
    });
    member(a, "fsq_layer", holder, model.fsq_layer, [&](ScalarQuantizationLayer& q) {
        member(a, "in_proj", "Struct:ScalarQuantizationLayer", q.in_proj, linear_in(a));
        member(a, "out_proj", "Struct:ScalarQuantizationLayer", q.out_proj, linear_in(a));
    });
    member(a, "enc_to_lm_proj", holder, model.enc_to_lm_proj, linear_in(a));
    member(a, "lm_to_dit_proj", holder, model.lm_to_dit_proj, linear_in(a));
    member(a, "res_to_dit_proj", holder, model.res_to_dit_proj, linear_in(a));
    member(a, "fusion_concat_proj", holder, model.fusion_concat_proj, linear_in(a));
    member(a, "stop_proj", holder, model.stop_proj, linear_in(a));
    member(a, "stop_head", holder, model.stop_head, linear_in(a));
    member(a, "audio_vae", holder, model.audio_vae, [&](AudioVae& v) { walk_audio_vae(a, v); });
    // A recorded failure takes precedence over any report, and finish() is called only when none
    // was recorded.
    if (a.failure()) return std::unexpected(*a.failure());
    return a.finish();
}

}  // namespace tessalin
