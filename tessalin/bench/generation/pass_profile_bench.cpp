// Where the time of one LocDiT pass and one language-model step goes, op by op, on the
// realistic-size model folder (the one generation_bench uses): each step of the pass timed on
// its own (median of many runs after warm-up) beside the whole pass, the guided velocity and the
// solver of one patch, and the same for one decode step of the base language model and the loop
// tail of a patch, and the prefill of a sentence's prompt. With the counting shim of the OpenMP runtime preloaded (a library exporting
// `gomp_parallel_count`), every line also shows the parallel regions it opens.
// Usage: pass_profile_bench [bf16 | f32, default both]

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <c10/core/InferenceMode.h>
#include <torch/nn/module.h>

#include "kernels/fused_attention.hpp"
#include "kernels/fused_elementwise.hpp"
#include "kernels/fused_norm.hpp"
#include "kernels/fused_rotary.hpp"
#include "minicpm4/primitives.hpp"
#include "support/bench_support.hpp"
#include "tensor/cpu_compute_scope.hpp"
#include "tensor/cpu_runtime.hpp"
#include "voxcpm2/model/generation_state.hpp"
#include "voxcpm2/model/patch_solver.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace {

using namespace tessalin;

using Counter = long (*)();

Counter parallel_counter() { return reinterpret_cast<Counter>(dlsym(RTLD_DEFAULT, "gomp_parallel_count")); }

struct Line {
    std::string what;
    double us = 0.0;
    double regions = -1.0;  // per call; negative without the counting shim
    double floor_us = 0.0;  // weight bytes / bandwidth, 0 for steps that read no weights
};

class Profiler {
public:
    explicit Profiler(double bandwidth) : bandwidth_(bandwidth), counter_(parallel_counter()) {}

    double time(const std::string& what, const std::function<void()>& body, std::uint64_t weight_bytes = 0,
                int runs = 200) {
        for (int i = 0; i < 10; ++i) body();
        const long before = counter_ ? counter_() : 0;
        body();
        const long regions = counter_ ? counter_() - before : -1;
        const double seconds = bench::median_seconds(body, 2, runs);
        lines_.push_back({what, seconds * 1e6, static_cast<double>(regions),
                          static_cast<double>(weight_bytes) / bandwidth_ * 1e6});
        return seconds * 1e6;
    }

    void heading(const std::string& text) { lines_.push_back({"# " + text}); }

    void print() const {
        std::printf("%-52s %10s %8s %10s\n", "step", "median us", "regions", "floor us");
        for (const Line& line : lines_) {
            if (line.what.starts_with("#")) {
                std::printf("%s\n", line.what.c_str());
                continue;
            }
            if (line.regions >= 0)
                std::printf("%-52s %10.1f %8.0f %10.1f\n", line.what.c_str(), line.us, line.regions, line.floor_us);
            else
                std::printf("%-52s %10.1f %8s %10.1f\n", line.what.c_str(), line.us, "-", line.floor_us);
        }
        std::fflush(stdout);
    }

    void clear() { lines_.clear(); }

private:
    double bandwidth_;
    Counter counter_;
    std::vector<Line> lines_;
};

std::uint64_t bytes_of(const torch::nn::Module& m) { return bench::parameter_bytes(m); }

// The steps of one decoder layer over x [rows..., H], in the order the layer runs them.
void profile_layer(Profiler& p, const std::string& label, const MiniCpmDecoderLayer& layer, const torch::Tensor& h,
                   const std::optional<RotaryRows>& rows) {
    const MiniCpmAttention& attn = *layer.self_attn;
    const torch::Tensor x = h.dim() == 3 ? h : h.unsqueeze(1);
    const std::int64_t b = x.size(0);
    const std::int64_t s = x.size(1);
    const auto heads = static_cast<std::int64_t>(attn.num_heads);
    const auto kv_heads = static_cast<std::int64_t>(attn.num_kv_heads);
    const auto d = static_cast<std::int64_t>(attn.head_dim);
    torch::Tensor normed;
    p.time(label + " input norm", [&] { normed = layer.input_layernorm->forward(x); });
    torch::Tensor qkv;
    p.time(label + " qkv product", [&] { qkv = attn.qkv_proj->forward(normed); }, bytes_of(*attn.qkv_proj));
    torch::Tensor q = torch::empty({b, heads, s, d}, qkv.options());
    torch::Tensor k = torch::empty({b, kv_heads, s, d}, qkv.options());
    torch::Tensor v = torch::empty({b, kv_heads, s, d}, qkv.options());
    p.time(label + " split heads + rotary (+3 empty)", [&] {
        q = torch::empty({b, heads, s, d}, qkv.options());
        k = torch::empty({b, kv_heads, s, d}, qkv.options());
        v = torch::empty({b, kv_heads, s, d}, qkv.options());
        fused_split_heads(qkv, HeadCounts{heads, kv_heads, d}, rows ? rows->cos : torch::Tensor(),
                          rows ? rows->sin : torch::Tensor(), q, k, v);
    });
    torch::Tensor o;
    p.time(label + " attention", [&] { o = fused_attention(q, k, v, attn.scale, AttentionMasking{}); });
    torch::Tensor attended;
    p.time(label + " o product", [&] { attended = attn.o_proj->forward(o); }, bytes_of(*attn.o_proj));
    ResidualNorm rn;
    p.time(label + " residual add + norm", [&] {
        rn = fused_residual_rms_norm(x, attended, layer.residual_scale, layer.post_attention_layernorm->weight,
                                     static_cast<float>(layer.post_attention_layernorm->eps));
    });
    const MiniCpmMlp& mlp = *layer.mlp;
    torch::Tensor gate_up;
    p.time(label + " gate/up product", [&] { gate_up = mlp.gate_up_proj->forward(rn.normed); },
           bytes_of(*mlp.gate_up_proj));
    torch::Tensor gated;
    p.time(label + " silu gate", [&] { gated = fused_silu_mul(gate_up, static_cast<std::int64_t>(mlp.intermediate_size)); });
    torch::Tensor down;
    p.time(label + " down product", [&] { down = mlp.down_proj->forward(gated); }, bytes_of(*mlp.down_proj));
    p.time(label + " residual add", [&] { (void)fused_scaled_add(rn.sum, down, layer.residual_scale); });
    p.time(label + " whole layer", [&] { (void)layer.forward(x, rows, false); }, bytes_of(layer));
}

bool run(const char* dtype, const std::filesystem::path& folder, double bandwidth) {
    ::setenv("SONAREL_DTYPE", dtype, 1);
    auto wrapper = VoxCpm2Wrapper::load(folder);
    if (!wrapper) {
        std::fprintf(stderr, "%s\n", wrapper.error().message().c_str());
        return false;
    }
    const VoxCpm2Model& model = wrapper->model();
    tessalin::CpuComputeScope compute(wrapper->compute_threads());
    c10::InferenceMode inference;
    const UnifiedCfm& cfm = *model.feat_decoder;
    const VoxCpmLocDiTV2& dit = *cfm.estimator;
    const auto type = dit.in_proj->weight.scalar_type();
    const auto options = torch::TensorOptions().dtype(type);
    const std::int64_t h = static_cast<std::int64_t>(dit.decoder->config.hidden_size);
    const std::int64_t lm_h = static_cast<std::int64_t>(model.base_lm->config.hidden_size);
    const std::int64_t d = static_cast<std::int64_t>(model.config.feat_dim);
    const std::int64_t patch = static_cast<std::int64_t>(model.config.patch_size);
    torch::manual_seed(5);

    Profiler p(bandwidth);
    std::printf("\n== %s ==\n", dtype);

    // One LocDiT pass over the doubled batch of one sequence, as the solver runs it.
    const torch::Tensor mu = torch::randn({2, 2 * h}, options);
    const torch::Tensor cond = torch::randn({2, d, patch}, options);
    auto prefix = dit.prepare_prefix(mu, cond, torch::zeros({2}, torch::kFloat32));
    if (!prefix) return false;
    const torch::Tensor x = torch::randn({2, d, patch}, options);
    const torch::Tensor t = torch::full({2}, 0.5f, torch::kFloat32);
    const std::uint64_t pass_bytes =
        bytes_of(*dit.decoder) + bytes_of(*dit.in_proj) + bytes_of(*dit.out_proj) + bytes_of(*dit.time_mlp);

    p.heading("LocDiT pass, 2 rows x " + std::to_string(prefix->n_mu + 1 + prefix->cond_len + patch) + " tokens");
    torch::Tensor x_tokens;
    p.time("in_proj of x (transpose, product)", [&] { x_tokens = dit.in_proj->forward(x.transpose(1, 2)); },
           bytes_of(*dit.in_proj));
    torch::Tensor sinusoid;
    p.time("sinusoid of t", [&] { sinusoid = SinusoidalPosEmb::forward(dit.time_embeddings->dim, t); });
    torch::Tensor time_emb;
    p.time("time_mlp (cast, 2 products, silu)", [&] { time_emb = dit.time_mlp->forward(sinusoid); },
           bytes_of(*dit.time_mlp));
    torch::Tensor time_token;
    p.time("+ dt embedding, unsqueeze", [&] { time_token = (time_emb + prefix->dt_emb).unsqueeze(1); });
    torch::Tensor tokens;
    p.time("cat of the tokens", [&] {
        tokens = torch::cat({prefix->mu_tokens, time_token, prefix->cond_tokens, x_tokens}, 1);
    });
    const MiniCpmModel& stack = *dit.decoder;
    std::optional<RotaryRows> rows;
    if (stack.rope) rows = RotaryRows{stack.rope->cos.narrow(0, 0, tokens.size(1)), stack.rope->sin.narrow(0, 0, tokens.size(1))};
    profile_layer(p, "dit layer", stack.layer(0), tokens, rows);
    torch::Tensor decoded;
    p.time("decoder stack (all layers + final norm)", [&] { decoded = stack.forward(tokens, false)->hidden; },
           bytes_of(stack));
    const auto start = static_cast<std::int64_t>(prefix->n_mu + 1 + prefix->cond_len);
    p.time("narrow, out_proj, transpose",
           [&] { (void)dit.out_proj->forward(decoded.narrow(1, start, patch)).transpose(1, 2); },
           bytes_of(*dit.out_proj));
    p.time("WHOLE LocDiT pass", [&] { (void)dit.forward(x, t, *prefix); }, pass_bytes);

    VelocityInputs inputs;
    inputs.batch = 1;
    inputs.feat_dim = static_cast<std::uint64_t>(d);
    inputs.patch_size = static_cast<std::uint64_t>(patch);
    inputs.prefix = *prefix;
    inputs.mu_in = mu;
    inputs.cond_in = cond;
    inputs.cfg = 2.0;
    const torch::Tensor state = torch::randn({1, d, patch}, options);
    torch::Tensor velocity;
    p.time("guided velocity (cat x, t vector, pass, CFG)", [&] { velocity = *cfm.estimate_velocity(inputs, state, 0.5, 0.1); },
           pass_bytes);
    p.time("Euler update x - v dt", [&] { (void)(state - velocity * 0.1); });

    const SamplerKnobs& knobs = shared_sampler_knobs();
    auto schedule = time_schedule(knobs, GenerateSettings{}.solver_steps);
    if (!schedule) return false;
    const torch::Tensor lm_hidden = torch::randn({1, lm_h}, options);
    const torch::Tensor res_hidden = torch::randn({1, lm_h}, options);
    const torch::Tensor previous = torch::randn({1, patch, d}, options);
    std::uint64_t evaluations = 0;
    for (const SolverInterval& interval : solver_intervals(*schedule)) evaluations += interval.evaluates ? 1 : 0;
    p.time("WHOLE solve_patch (" + std::to_string(evaluations) + " passes, prefix, mu)",
           [&] { (void)*solve_patch(model, lm_hidden, res_hidden, previous, *schedule, knobs, 2.0); },
           evaluations * pass_bytes + bytes_of(*dit.cond_proj) + bytes_of(*dit.delta_time_mlp) +
               bytes_of(*model.lm_to_dit_proj) + bytes_of(*model.res_to_dit_proj),
           40);
    // The same patch through the per-evaluation path the solver takes under a
    // PlainElementwiseScope (prefix of 2B rows, guided velocity of each evaluation, Euler step as
    // tensor expressions) with the fused loops still on: what the assembled solver replaces.
    p.time("per-evaluation solve (prefix, guided velocity, Euler)",
           [&] {
               const torch::Tensor mu_rows = torch::cat(
                   {model.lm_to_dit_proj->forward(lm_hidden), model.res_to_dit_proj->forward(res_hidden)}, 1);
               const torch::Tensor cond_rows = previous.transpose(1, 2);
               VelocityInputs per;
               per.batch = 1;
               per.feat_dim = static_cast<std::uint64_t>(d);
               per.patch_size = static_cast<std::uint64_t>(patch);
               per.mu_in = torch::cat({mu_rows, torch::zeros_like(mu_rows)}, 0);
               per.cond_in = torch::cat({cond_rows, cond_rows}, 0);
               per.cfg = 2.0;
               per.prefix = *dit.prepare_prefix(per.mu_in, per.cond_in, torch::zeros({2}, torch::kFloat32));
               torch::Tensor xs = torch::zeros({1, d, patch}, options);
               for (const SolverInterval& interval : solver_intervals(*schedule)) {
                   if (!interval.evaluates) continue;
                   xs = xs - *cfm.estimate_velocity(per, xs, interval.t, interval.dt) * interval.dt;
               }
           },
           evaluations * pass_bytes + bytes_of(*dit.cond_proj) + bytes_of(*dit.delta_time_mlp) +
               bytes_of(*model.lm_to_dit_proj) + bytes_of(*model.res_to_dit_proj),
           40);
    p.print();
    p.clear();

    // One decode step of the language models and the rest of the loop tail.
    ModelInputs prompt;
    auto built = wrapper->build_inputs("The quick brown fox jumps over the lazy dog.", GenerationPrompt{GenerationPrompt::None{}});
    if (!built) return false;
    auto prepared = prefill(model, *built, 500, std::nullopt);
    if (!prepared) return false;
    GenerationState& gen = *prepared;
    const std::uint64_t position = *gen.base_cache.next_position();
    p.heading("loop tail of one patch (base LM at position " + std::to_string(position) + ")");
    const torch::Tensor new_patch = torch::randn({1, patch, d}, options);
    torch::Tensor encoded;
    p.time("patch encoder", [&] { encoded = *model.feat_encoder->forward(new_patch.unsqueeze(1)); },
           bytes_of(*model.feat_encoder));
    torch::Tensor curr;
    p.time("enc_to_lm_proj, squeeze", [&] { curr = model.enc_to_lm_proj->forward(encoded).squeeze(1); },
           bytes_of(*model.enc_to_lm_proj));
    const MiniCpmModel& base = *model.base_lm;
    std::optional<RotaryRows> step_rows;
    if (base.rope)
        step_rows = RotaryRows{base.rope->cos.narrow(0, static_cast<std::int64_t>(position), 1),
                               base.rope->sin.narrow(0, static_cast<std::int64_t>(position), 1)};
    {
        // The step pieces of one base layer; the attention runs over the whole prompt cache.
        const MiniCpmDecoderLayer& layer = base.layer(0);
        const MiniCpmAttention& attn = *layer.self_attn;
        KvPair& slot = gen.base_cache.layers()[0];
        torch::Tensor normed;
        p.time("base layer input norm", [&] { normed = layer.input_layernorm->forward(curr); });
        torch::Tensor attended;
        p.time("base layer attention block (qkv, split, attend, o)",
               [&] { attended = attn.forward_step(normed, step_rows, slot, position, gen.padding_mask); },
               bytes_of(attn));
        p.time("base layer whole step", [&] { (void)layer.forward_step(curr, step_rows, slot, position, gen.padding_mask); },
               bytes_of(layer));
    }
    torch::Tensor base_out;
    p.time("base LM step (" + std::to_string(base.config.num_hidden_layers) + " layers)",
           [&] { base_out = *base.forward_step(curr, position, gen.base_cache.layers(), gen.padding_mask); },
           bytes_of(base) - (base.embed_tokens ? bytes_of(*base.embed_tokens) : 0), 60);
    torch::Tensor quantized;
    p.time("fsq layer", [&] { quantized = model.fsq_layer->forward(base_out); }, bytes_of(*model.fsq_layer));
    torch::Tensor residual_input;
    p.time("cat + fusion_concat_proj",
           [&] { residual_input = model.fusion_concat_proj->forward(torch::cat({quantized, curr}, 1)); },
           bytes_of(*model.fusion_concat_proj));
    const std::uint64_t res_position = *gen.residual_cache.next_position();
    p.time("residual LM step (" + std::to_string(model.residual_lm->config.num_hidden_layers) + " layers)",
           [&] {
               (void)*model.residual_lm->forward_step(residual_input, res_position, gen.residual_cache.layers(),
                                                      gen.padding_mask);
           },
           bytes_of(*model.residual_lm), 100);
    p.time("stop head (stop_proj, silu, stop_head)",
           [&] { (void)model.stop_head->forward(tessalin::silu(model.stop_proj->forward(lm_hidden))); },
           bytes_of(*model.stop_proj) + bytes_of(*model.stop_head));
    p.print();
    p.clear();

    // The prefill of the sentence generation_bench speaks: the patch encoder over every prompt
    // position, both language models over the whole prompt, and the whole prefill.
    auto sentence = wrapper->build_inputs(
        "The quick brown fox jumps over the lazy dog, and then it runs far away into the hills.",
        GenerationPrompt{GenerationPrompt::None{}});
    if (!sentence) return false;
    const std::int64_t positions = sentence->text_tokens.size(1);
    p.heading("prefill of " + std::to_string(positions) + " positions");
    torch::Tensor features;
    p.time("patch encoder over every position", [&] { features = *model.feat_encoder->forward(sentence->audio_feats); },
           bytes_of(*model.feat_encoder), 10);
    const torch::Tensor prompt_rows = torch::randn({1, positions, lm_h}, options);
    p.time("base LM over the prompt (24 layers, causal)", [&] { (void)*model.base_lm->forward(prompt_rows, true); },
           bytes_of(*model.base_lm), 10);
    p.time("base LM layer 0 over the prompt", [&] { (void)model.base_lm->layer(0).forward(prompt_rows, std::nullopt, true); },
           bytes_of(model.base_lm->layer(0)), 10);
    p.time("residual LM over the prompt (causal)", [&] { (void)*model.residual_lm->forward(prompt_rows, true); },
           bytes_of(*model.residual_lm), 10);
    p.time("WHOLE prefill", [&] { (void)*prefill(model, *sentence, 500, std::nullopt); }, 0, 10);
    p.print();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bench::apply_isa_cap();
    const std::string only = argc > 1 ? argv[1] : "";
    const auto folder = bench::realistic_model_folder();
    ::setenv("VOXCPM_Z_ZERO", "1", 1);
    tessalin::configure_cpu_runtime();
    const double bandwidth = bench::read_bandwidth();
    bench::print_machine_line(bandwidth);
    if (!parallel_counter()) std::printf("(no OpenMP counting shim preloaded: regions per step not shown)\n");
    if ((only.empty() || only == "bf16") && !run("bfloat16", folder, bandwidth)) return 1;
    if ((only.empty() || only == "f32") && !run("float32", folder, bandwidth)) return 1;
    return 0;
}
