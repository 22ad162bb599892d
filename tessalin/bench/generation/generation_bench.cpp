// Speech generation on the realistic-size model (base LM 1024 wide x 24 layers, defaults
// elsewhere) from a bfloat16 model folder written once under the temporary folder: 50 forced
// patches (8 s of audio) from zero start noise, in bfloat16 and float32. Prints the load time,
// the prefill, the time per patch (mean and median), the VAE decode and the real-time factor
// including decode, beside the floor of a patch (the weight bytes one patch reads / the memory
// bandwidth measured in this run) and the core count; then where a patch's time goes.
// Usage: generation_bench [bf16 | f32, default both]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "support/bench_support.hpp"
#include "tensor/cpu_compute_scope.hpp"
#include "tensor/cpu_runtime.hpp"
#include "tools/model_folder_writer.hpp"
#include "voxcpm2/model/generation_state.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/progress.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace {

using namespace tessalin;
using Clock = std::chrono::steady_clock;

constexpr int kPatches = 50;
const char* kText = "The quick brown fox jumps over the lazy dog, and then it runs far away into the hills.";

// The weight bytes one generated patch reads: the LocDiT once per solver evaluation (6 with the
// default 7 steps), the patch encoder, both language models' layers and the small projections.
std::uint64_t bytes_per_patch(const VoxCpm2Model& m) {
    using bench::parameter_bytes;
    const VoxCpmLocDiTV2& dit = *m.feat_decoder->estimator;
    const std::uint64_t dit_pass = parameter_bytes(*dit.decoder) + parameter_bytes(*dit.in_proj) +
                                   parameter_bytes(*dit.out_proj) + parameter_bytes(*dit.time_mlp);
    auto stack = [](const MiniCpmModel& s) {
        return parameter_bytes(s) - (s.embed_tokens ? parameter_bytes(*s.embed_tokens) : 0);
    };
    return 6 * dit_pass + parameter_bytes(*dit.cond_proj) + parameter_bytes(*dit.delta_time_mlp) +
           parameter_bytes(*m.feat_encoder) + stack(*m.base_lm) + stack(*m.residual_lm) +
           parameter_bytes(*m.fsq_layer) + parameter_bytes(*m.enc_to_lm_proj) + parameter_bytes(*m.lm_to_dit_proj) +
           parameter_bytes(*m.res_to_dit_proj) + parameter_bytes(*m.fusion_concat_proj) +
           parameter_bytes(*m.stop_proj) + parameter_bytes(*m.stop_head);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool run(const char* dtype, const std::filesystem::path& folder, double bandwidth) {
    ::setenv("SONAREL_DTYPE", dtype, 1);
    const auto load_start = Clock::now();
    auto wrapper = VoxCpm2Wrapper::load(folder);
    const double load_s = ms(Clock::now() - load_start) / 1e3;
    if (!wrapper) {
        std::fprintf(stderr, "%s: %s\n", wrapper.error().message().c_str(), wrapper.error().root().message().c_str());
        return false;
    }
    const VoxCpm2Model& model = wrapper->model();
    tessalin::CpuComputeScope compute(wrapper->compute_threads());
    c10::InferenceMode inference;
    auto inputs = wrapper->build_inputs(kText, GenerationPrompt{GenerationPrompt::None{}});
    if (!inputs) return false;

    std::vector<double> prefills;
    for (int i = 0; i < 4; ++i) {
        const auto start = Clock::now();
        if (!prefill(model, *inputs, 500, std::nullopt)) return false;
        prefills.push_back(ms(Clock::now() - start));
    }
    std::sort(prefills.begin(), prefills.end());

    std::vector<Clock::time_point> step_starts;
    auto tracker = ProgressTracker::create(model.config.effective_audio_vae_config(), model.config.patch_size,
                                           make_progress_callback([&](float) { step_starts.push_back(Clock::now()); }));
    GenerateOutput output;
    double loop_ms = 0.0;
    for (int attempt = 0; attempt < 2; ++attempt) {  // the first run warms the allocator up
        step_starts.clear();
        const auto start = Clock::now();
        auto generated = model.generate(*inputs, GenerateSettings{}, {}, &*tracker, std::nullopt);
        const auto end = Clock::now();
        if (!generated) {
            std::fprintf(stderr, "%s\n", generated.error().message().c_str());
            return false;
        }
        output = std::move(*generated);
        step_starts.push_back(end);
        loop_ms = ms(end - start);
    }
    std::vector<double> steps;
    for (std::size_t i = 1; i < step_starts.size(); ++i) steps.push_back(ms(step_starts[i] - step_starts[i - 1]));
    std::vector<double> sorted = steps;
    std::sort(sorted.begin(), sorted.end());
    const double mean = std::accumulate(steps.begin(), steps.end(), 0.0) / static_cast<double>(steps.size());

    double decode_s = 0.0;
    std::size_t samples = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto start = Clock::now();
        auto decoded = wrapper->decode_latents(output.latents);
        decode_s = ms(Clock::now() - start) / 1e3;
        if (!decoded) return false;
        samples = decoded->size();
    }
    const double audio_s = static_cast<double>(samples) / wrapper->output_sample_rate();
    const double floor_ms = static_cast<double>(bytes_per_patch(model)) / bandwidth * 1e3;
    const double rtf = (prefills[1] / 1e3 + loop_ms / 1e3 + decode_s) / audio_s;
    std::printf("%-8s load %.2f s | prefill %.1f ms (%lld positions) | per patch mean %.1f ms, median %.1f ms | "
                "VAE decode %.3f s | %.2f s of audio | RTF %.3f | floor %.1f ms per patch (%.2f GB), RTF %.3f\n",
                dtype, load_s, prefills[1], static_cast<long long>(inputs->text_tokens.size(1)), mean,
                sorted[sorted.size() / 2], decode_s, audio_s, rtf, floor_ms,
                static_cast<double>(bytes_per_patch(model)) / 1e9, floor_ms * kPatches / 1e3 / audio_s);
    std::fflush(stdout);

    // Where a patch's time goes: the loop's own profile line (solver with stop head, then the
    // patch encoder and both language models).
    ::setenv("VOXCPM_PROFILE", "", 1);
    ::setenv("VOXCPM_FORCE_LEN", "10", 1);
    (void)model.generate(*inputs, GenerateSettings{}, {}, nullptr, std::nullopt);
    ::setenv("VOXCPM_FORCE_LEN", std::to_string(kPatches).c_str(), 1);
    ::unsetenv("VOXCPM_PROFILE");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bench::apply_isa_cap();
    const std::string only = argc > 1 ? argv[1] : "";
    const auto folder = bench::realistic_model_folder();
    ::setenv("VOXCPM_FORCE_LEN", std::to_string(kPatches).c_str(), 1);
    ::setenv("VOXCPM_Z_ZERO", "1", 1);
    // The threads the loaded model runs with, so the bandwidth below is measured with them too.
    tessalin::configure_cpu_runtime();
    const double bandwidth = bench::read_bandwidth();
    bench::print_machine_line(bandwidth);
    if ((only.empty() || only == "bf16") && !run("bfloat16", folder, bandwidth)) return 1;
    if ((only.empty() || only == "f32") && !run("float32", folder, bandwidth)) return 1;
    return 0;
}
