// Where the time of one LocDiT pass and one language-model step goes, op by op, on the
// realistic-size model folder (the one generation_bench uses): each step of the pass timed on
// its own (median of many runs after warm-up) beside the whole pass, the guided velocity and the
// solver of one patch, and the same for one decode step of the base language model and the loop
// tail of a patch, the prefill of a sentence's prompt, and a clone's 10 s clip (its VAE encoding and
// the prefill with it). Each line stands beside its floors measured in the same run: the weight
// bytes it reads / the read bandwidth, and its products' FLOPs / the f32 multiply-add peak of the
// instruction set; the last column divides the time by the larger. With the counting shim of the
// OpenMP runtime preloaded (a library exporting `gomp_parallel_count`), every line also shows the
// parallel regions it opens.
// Usage: pass_profile_bench [bf16 | f32, default both]

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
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
#include "kernels/kernel_isa.hpp"
#include "minicpm4/primitives.hpp"
#include "parallel/parallel_loop.hpp"
#include "support/bench_support.hpp"
#include "support/model_flops.hpp"
#include "support/multiply_add_peak.hpp"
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
    double regions = -1.0;    // per call; negative without the counting shim
    double floor_us = 0.0;    // weight bytes / bandwidth, 0 for steps that read no weights
    double compute_us = 0.0;  // product FLOPs / the multiply-add peak, 0 for steps without products
};

// What a timed step reads and computes: its weights' bytes and its products' FLOPs.
struct Work {
    std::uint64_t bytes = 0;
    double flops = 0.0;
};

class Profiler {
public:
    Profiler(double bandwidth, double peak) : bandwidth_(bandwidth), peak_(peak), counter_(parallel_counter()) {}

    double time(const std::string& what, const std::function<void()>& body, Work work = {}, int runs = 200) {
        for (int i = 0; i < 10; ++i) body();
        const long before = counter_ ? counter_() : 0;
        body();
        const long regions = counter_ ? counter_() - before : -1;
        const double seconds = bench::median_seconds(body, 2, runs);
        lines_.push_back({what, seconds * 1e6, static_cast<double>(regions),
                          static_cast<double>(work.bytes) / bandwidth_ * 1e6, work.flops / peak_ * 1e6});
        return seconds * 1e6;
    }

    // A line of a time worked out from others (a difference of two timed lines).
    void derived(const std::string& what, double us, Work work) {
        lines_.push_back({what, us, -1.0, static_cast<double>(work.bytes) / bandwidth_ * 1e6, work.flops / peak_ * 1e6});
    }

    void heading(const std::string& text) { lines_.push_back({"# " + text}); }

    void print() const {
        std::printf("%-52s %10s %8s %10s %10s %8s\n", "step", "median us", "regions", "floor us", "compute us",
                    "/ floor");
        for (const Line& line : lines_) {
            if (line.what.starts_with("#")) {
                std::printf("%s\n", line.what.c_str());
                continue;
            }
            const std::string regions = line.regions >= 0 ? std::to_string(static_cast<long>(line.regions)) : "-";
            const double floor = std::max(line.floor_us, line.compute_us);
            const std::string ratio = floor > 0.0 ? fmt_ratio(line.us / floor) : "-";
            std::printf("%-52s %10.1f %8s %10.1f %10.1f %8s\n", line.what.c_str(), line.us, regions.c_str(),
                        line.floor_us, line.compute_us, ratio.c_str());
        }
        std::fflush(stdout);
    }

    void clear() { lines_.clear(); }

private:
    static std::string fmt_ratio(double ratio) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2fx", ratio);
        return text;
    }

    double bandwidth_;
    double peak_;
    Counter counter_;
    std::vector<Line> lines_;
};

std::uint64_t bytes_of(const torch::nn::Module& m) { return bench::parameter_bytes(m); }

// The parameters under `m`; a product over `rows` rows does 2 x rows x this many FLOPs (the
// norms' few weights included).
double parameters_of(const torch::nn::Module& m) {
    double count = 0.0;
    for (const auto& p : m.parameters()) count += static_cast<double>(p.numel());
    return count;
}

// What a step reads and computes that runs `rows` rows through the weights of `modules`.
Work over_rows(double rows, std::initializer_list<const torch::nn::Module*> modules) {
    Work work;
    for (const torch::nn::Module* m : modules) {
        work.bytes += bytes_of(*m);
        work.flops += 2.0 * rows * parameters_of(*m);
    }
    return work;
}

Work times(std::uint64_t count, Work work) { return {count * work.bytes, static_cast<double>(count) * work.flops}; }

Work plus(Work a, Work b) { return {a.bytes + b.bytes, a.flops + b.flops}; }

// A stack's layers over `rows` rows (its token embedding is looked up, not multiplied).
Work layers_over_rows(const MiniCpmModel& stack, double rows) {
    Work work = over_rows(rows, {&stack});
    if (stack.embed_tokens) {
        work.bytes -= bytes_of(*stack.embed_tokens);
        work.flops -= 2.0 * rows * parameters_of(*stack.embed_tokens);
    }
    return work;
}

// The prefill's products over `positions`: the patch encoder over each position's patch and
// summary token, both language models' layers over every position.
Work prefill_work(const VoxCpm2Model& model, std::int64_t positions) {
    const auto rows = static_cast<double>(positions);
    const auto patch = static_cast<double>(model.config.patch_size);
    return plus(over_rows(rows * (patch + 1.0), {model.feat_encoder.get()}),
                plus(layers_over_rows(*model.base_lm, rows), layers_over_rows(*model.residual_lm, rows)));
}

const char* const kSentence = "The quick brown fox jumps over the lazy dog, and then it runs far away into the hills.";
constexpr int kClipSeconds = 10;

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
    const auto rows_of = static_cast<double>(b * s);
    torch::Tensor normed;
    p.time(label + " input norm", [&] { normed = layer.input_layernorm->forward(x); });
    torch::Tensor qkv;
    p.time(label + " qkv product", [&] { qkv = attn.qkv_proj->forward(normed); }, over_rows(rows_of, {attn.qkv_proj.get()}));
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
    p.time(label + " o product", [&] { attended = attn.o_proj->forward(o); }, over_rows(rows_of, {attn.o_proj.get()}));
    ResidualNorm rn;
    p.time(label + " residual add + norm", [&] {
        rn = fused_residual_rms_norm(x, attended, layer.residual_scale, layer.post_attention_layernorm->weight,
                                     static_cast<float>(layer.post_attention_layernorm->eps));
    });
    const MiniCpmMlp& mlp = *layer.mlp;
    torch::Tensor gate_up;
    p.time(label + " gate/up product", [&] { gate_up = mlp.gate_up_proj->forward(rn.normed); },
           over_rows(rows_of, {mlp.gate_up_proj.get()}));
    torch::Tensor gated;
    p.time(label + " silu gate", [&] { gated = fused_silu_mul(gate_up, static_cast<std::int64_t>(mlp.intermediate_size)); });
    torch::Tensor down;
    p.time(label + " down product", [&] { down = mlp.down_proj->forward(gated); }, over_rows(rows_of, {mlp.down_proj.get()}));
    p.time(label + " residual add", [&] { (void)fused_scaled_add(rn.sum, down, layer.residual_scale); });
    p.time(label + " whole layer", [&] { (void)layer.forward(x, rows, false); }, over_rows(rows_of, {&layer}));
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

    const double peak = bench::multiply_add_peak(kernels::best_isa(), parallel::available_threads());
    Profiler p(bandwidth, peak);
    std::printf("\n== %s == (f32 multiply-add peak %.0f GFLOP/s on %zu threads)\n", dtype, peak / 1e9,
                parallel::available_threads());

    // One LocDiT pass over the doubled batch of one sequence, as the solver runs it.
    const torch::Tensor mu = torch::randn({2, 2 * h}, options);
    const torch::Tensor cond = torch::randn({2, d, patch}, options);
    auto prefix = dit.prepare_prefix(mu, cond, torch::zeros({2}, torch::kFloat32));
    if (!prefix) return false;
    const torch::Tensor x = torch::randn({2, d, patch}, options);
    const torch::Tensor t = torch::full({2}, 0.5f, torch::kFloat32);
    // A pass runs the decoder over every token of both guidance halves, in_proj and out_proj over
    // the patch's frames, the time MLP over one row of each half.
    const auto pass_tokens = static_cast<double>(2 * (prefix->n_mu + 1 + prefix->cond_len + patch));
    const Work pass_work = plus(over_rows(pass_tokens, {dit.decoder.get()}),
                                over_rows(2.0 * static_cast<double>(patch), {dit.in_proj.get(), dit.out_proj.get()}));
    const Work time_work = over_rows(2.0, {dit.time_mlp.get()});

    p.heading("LocDiT pass, 2 rows x " + std::to_string(prefix->n_mu + 1 + prefix->cond_len + patch) + " tokens");
    torch::Tensor x_tokens;
    p.time("in_proj of x (transpose, product)", [&] { x_tokens = dit.in_proj->forward(x.transpose(1, 2)); },
           over_rows(2.0 * static_cast<double>(patch), {dit.in_proj.get()}));
    torch::Tensor sinusoid;
    p.time("sinusoid of t", [&] { sinusoid = SinusoidalPosEmb::forward(dit.time_embeddings->dim, t); });
    torch::Tensor time_emb;
    p.time("time_mlp (cast, 2 products, silu)", [&] { time_emb = dit.time_mlp->forward(sinusoid); }, time_work);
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
           over_rows(pass_tokens, {&stack}));
    const auto start = static_cast<std::int64_t>(prefix->n_mu + 1 + prefix->cond_len);
    p.time("narrow, out_proj, transpose",
           [&] { (void)dit.out_proj->forward(decoded.narrow(1, start, patch)).transpose(1, 2); },
           over_rows(2.0 * static_cast<double>(patch), {dit.out_proj.get()}));
    p.time("WHOLE LocDiT pass", [&] { (void)dit.forward(x, t, *prefix); }, plus(pass_work, time_work));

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
           plus(pass_work, time_work));
    p.time("Euler update x - v dt", [&] { (void)(state - velocity * 0.1); });

    const SamplerKnobs& knobs = shared_sampler_knobs();
    auto schedule = time_schedule(knobs, GenerateSettings{}.solver_steps);
    if (!schedule) return false;
    const torch::Tensor lm_hidden = torch::randn({1, lm_h}, options);
    const torch::Tensor res_hidden = torch::randn({1, lm_h}, options);
    const torch::Tensor previous = torch::randn({1, patch, d}, options);
    std::uint64_t evaluations = 0;
    for (const SolverInterval& interval : solver_intervals(*schedule)) evaluations += interval.evaluates ? 1 : 0;
    // The passes (each time token computed once per pass), the condition patch's projection, the
    // step embedding and the two projections of mu.
    const Work solve_work = plus(times(evaluations, plus(pass_work, time_work)),
                                 over_rows(1.0, {dit.cond_proj.get(), dit.delta_time_mlp.get(), model.lm_to_dit_proj.get(),
                                                 model.res_to_dit_proj.get()}));
    p.time("WHOLE solve_patch (" + std::to_string(evaluations) + " passes, prefix, mu)",
           [&] { (void)*solve_patch(model, lm_hidden, res_hidden, previous, *schedule, knobs, 2.0); },
           solve_work, 40);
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
           solve_work, 40);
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
           over_rows(static_cast<double>(patch + 1), {model.feat_encoder.get()}));
    torch::Tensor curr;
    p.time("enc_to_lm_proj, squeeze", [&] { curr = model.enc_to_lm_proj->forward(encoded).squeeze(1); },
           over_rows(1.0, {model.enc_to_lm_proj.get()}));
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
               over_rows(1.0, {&attn}));
        p.time("base layer whole step", [&] { (void)layer.forward_step(curr, step_rows, slot, position, gen.padding_mask); },
               over_rows(1.0, {&layer}));
    }
    torch::Tensor base_out;
    p.time("base LM step (" + std::to_string(base.config.num_hidden_layers) + " layers)",
           [&] { base_out = *base.forward_step(curr, position, gen.base_cache.layers(), gen.padding_mask); },
           layers_over_rows(base, 1.0), 60);
    torch::Tensor quantized;
    p.time("fsq layer", [&] { quantized = model.fsq_layer->forward(base_out); }, over_rows(1.0, {model.fsq_layer.get()}));
    torch::Tensor residual_input;
    p.time("cat + fusion_concat_proj",
           [&] { residual_input = model.fusion_concat_proj->forward(torch::cat({quantized, curr}, 1)); },
           over_rows(1.0, {model.fusion_concat_proj.get()}));
    const std::uint64_t res_position = *gen.residual_cache.next_position();
    p.time("residual LM step (" + std::to_string(model.residual_lm->config.num_hidden_layers) + " layers)",
           [&] {
               (void)*model.residual_lm->forward_step(residual_input, res_position, gen.residual_cache.layers(),
                                                      gen.padding_mask);
           },
           layers_over_rows(*model.residual_lm, 1.0), 100);
    p.time("stop head (stop_proj, silu, stop_head)",
           [&] { (void)model.stop_head->forward(tessalin::silu(model.stop_proj->forward(lm_hidden))); },
           over_rows(1.0, {model.stop_proj.get(), model.stop_head.get()}));
    p.print();
    p.clear();

    // The prefill of the sentence generation_bench speaks: the patch encoder over every prompt
    // position, both language models over the whole prompt, and the whole prefill.
    auto sentence = wrapper->build_inputs(kSentence, GenerationPrompt{GenerationPrompt::None{}});
    if (!sentence) return false;
    const std::int64_t positions = sentence->text_tokens.size(1);
    p.heading("prefill of " + std::to_string(positions) + " positions");
    torch::Tensor features;
    const auto encoder_rows = static_cast<double>(positions * (patch + 1));
    p.time("patch encoder over every position", [&] { features = *model.feat_encoder->forward(sentence->audio_feats); },
           over_rows(encoder_rows, {model.feat_encoder.get()}), 10);
    const torch::Tensor prompt_rows = torch::randn({1, positions, lm_h}, options);
    const auto prompt_count = static_cast<double>(positions);
    p.time("base LM over the prompt (" + std::to_string(model.base_lm->config.num_hidden_layers) + " layers, causal)",
           [&] { (void)*model.base_lm->forward(prompt_rows, true); }, layers_over_rows(*model.base_lm, prompt_count), 10);
    p.time("base LM layer 0 over the prompt", [&] { (void)model.base_lm->layer(0).forward(prompt_rows, std::nullopt, true); },
           over_rows(prompt_count, {&model.base_lm->layer(0)}), 10);
    p.time("residual LM over the prompt (causal)", [&] { (void)*model.residual_lm->forward(prompt_rows, true); },
           layers_over_rows(*model.residual_lm, prompt_count), 10);
    const double plain_prefill = p.time("WHOLE prefill", [&] { (void)*prefill(model, *sentence, 500, std::nullopt); },
                                        prefill_work(model, positions), 10);
    p.print();
    p.clear();

    // A clone's clip: its VAE encoding, and the prefill of the same sentence with the clip as the
    // reference voice (its patches join the prompt).
    const std::uint32_t clip_rate = wrapper->encoder_sample_rate();
    AudioSource::Samples clip{clip_rate, std::vector<float>(static_cast<std::size_t>(kClipSeconds * clip_rate))};
    for (std::size_t i = 0; i < clip.samples.size(); ++i) {
        const double at = static_cast<double>(i) / clip_rate;
        clip.samples[i] = static_cast<float>(0.3 * std::sin(2 * 3.14159265 * (220 + 5 * std::sin(6 * at)) * at));
    }
    const AudioSource source{clip};
    p.heading("a " + std::to_string(kClipSeconds) + " s clip");
    const AudioVae& vae = *model.audio_vae;
    const Work encode_work{bench::parameter_bytes(*vae.encoder),
                           bench::audio_vae_encode_flops(vae.config, static_cast<std::int64_t>(clip.samples.size()))};
    const double encoding =
        p.time("VAE encoding of the clip", [&] { (void)*wrapper->encode_prompt_audio(source, false); }, encode_work, 5);
    auto cloned = wrapper->build_inputs(kSentence, GenerationPrompt{GenerationPrompt::Reference{source}});
    if (!cloned) return false;
    const std::int64_t cloned_positions = cloned->text_tokens.size(1);
    const double cloned_prefill =
        p.time("WHOLE prefill with the clip (" + std::to_string(cloned_positions) + " positions)",
               [&] { (void)*prefill(model, *cloned, 500, std::nullopt); }, prefill_work(model, cloned_positions), 5);
    p.derived("the clip adds: encoding + prefill with it - prefill", encoding + cloned_prefill - plain_prefill,
              plus(encode_work, prefill_work(model, cloned_positions - positions)));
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
