// Audio VAE speed on the default configuration (latent 64, decoder 2048 channels, rates
// 8,6,5,2,2,2, depthwise, sample-rate conditioning): decode of 8 s of audio (200 latent frames)
// in bfloat16 and f32 with a per-block breakdown of the time-major path and of the plain one, the up-sampling convolutions in their plain and
// polyphase forms, and encode of a 5 s clip at 16 kHz on the time-major path and the plain one.
//
// Every figure stands beside the core count, the instruction set and two floors measured in the
// same run: the weight bytes that must be read / the read bandwidth, and, since the convolutions
// are compute-bound, their FLOPs / the f32 multiply-add peak of the instruction set (a processor
// computes its bfloat16 products in f32 unless it has the bfloat16 dot products, where the tensor
// library's bfloat16 product, shown beside it, is faster).
// The allocator runs with the policy the model load sets (platform::configure_memory_policy).
// Usage: vae_bench [threads, default all cores] [bf16 | f32 | both, default both]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <c10/core/InferenceMode.h>
#include <torch/nn/module.h>

#include "audiovae/vae.hpp"
#include "kernels/bf16_products.hpp"
#include "parallel/compute_threads.hpp"
#include "platform/memory_policy.hpp"
#include "parallel/parallel_loop.hpp"
#include "kernels/kernel_isa.hpp"
#include "support/bench_support.hpp"
#include "support/multiply_add_peak.hpp"
#include "support/model_flops.hpp"
#include "tensor/cpu_compute_scope.hpp"

using namespace tessalin;

namespace {

// The decoder rates multiply to 8*6*5*2*2*2 = 1920 samples per frame, so 200 frames give 384,000
// samples, 8 s at 48 kHz.
constexpr std::int64_t kFrames = 200;          // 8 s at 48 kHz, 1920 samples per frame
// 80,000 samples / 16,000 per second = 5 s.
constexpr std::int64_t kClipSamples = 80'000;  // 5 s at 16 kHz

// Seconds since the steady clock's epoch; only differences between two calls mean anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

using bench::best_seconds;

// Any type other than bfloat16 is printed as f32.
const char* type_name(c10::ScalarType t) { return t == torch::kBFloat16 ? "bf16" : "f32"; }

// FLOP rate of the tensor library's own 4096^3 matrix product in `dtype`.
double library_matmul_rate(c10::ScalarType dtype) {
    // Random values are drawn in f32 and then converted to the type being measured.
    const torch::Tensor a = torch::randn({4096, 4096}).to(dtype);
    const torch::Tensor b = torch::randn({4096, 4096}).to(dtype);
    // The output is allocated before timing, so mm_out writes into it and no allocation is timed.
    torch::Tensor c = torch::empty({4096, 4096}, dtype);
    const double seconds = best_seconds([&] { torch::mm_out(c, a, b); });
    // One product is 2 * 4096^3, about 137.4 GFLOP.
    return 2.0 * 4096.0 * 4096.0 * 4096.0 / seconds;
}

// Each output frame costs out_channels * (in_channels / groups) * kernel_size multiply-adds; a
// depthwise convolution has groups equal to its channels, so 2048 channels with kernel 7 cost 2048
// * 7 per frame.
double conv_flops(const CausalConv1d& c, std::int64_t out_length) {
    const Conv1dShape& s = c.conv->shape;
    return 2.0 * static_cast<double>(s.out_channels * (s.in_channels / s.groups) * s.kernel_size) *
           static_cast<double>(out_length);
}

// Counted per input frame: each one meets every input channel, output channel and kernel tap once.
double up_flops(const CausalTransposeConv1d& u, std::int64_t in_length) {
    const ConvTranspose1d& c = *u.conv;
    return 2.0 * static_cast<double>(c.in_channels * c.out_channels * c.kernel_size) * static_cast<double>(in_length);
}

// Both convolutions of a unit run over the same length.
double unit_flops(const CausalResidualUnit& u, std::int64_t length) {
    return conv_flops(*u.conv1, length) + conv_flops(*u.conv2, length);
}

// Parameters whose names start with `skip` are left out; an empty `skip` keeps all of them.
std::int64_t parameter_bytes(const torch::nn::Module& m, const std::string& skip = "") {
    std::int64_t bytes = 0;
    for (const auto& item : m.named_parameters()) {
        if (!skip.empty() && item.key().starts_with(skip)) continue;
        bytes += item.value().numel() * static_cast<std::int64_t>(item.value().element_size());
    }
    return bytes;
}

// seconds accumulates over every call, so one Timer shared by the three residual units reports
// their sum.
struct Timer {
    double seconds = 0;
    template <class F>
    torch::Tensor operator()(F&& f) {
        const double start = now();
        torch::Tensor y = f();
        seconds += now() - start;
        return y;
    }
};

// One set of four totals per decoder block, shared by its three residual units.
struct UnitTimes {
    Timer snakes, depthwise, pointwise, add;
};

// The first snake receives conv1's left_pad and conv1 then runs forward_padded, while the second
// snake and conv2 use their plain forward.
torch::Tensor timed_unit(const CausalResidualUnit& u, const torch::Tensor& x, UnitTimes& t) {
    torch::Tensor h = t.snakes([&] { return u.snake1->forward(x, ChannelAffine{}, u.conv1->left_pad); });
    h = t.depthwise([&] { return u.conv1->forward_padded(h); });
    h = t.snakes([&] { return u.snake2->forward(h); });
    h = t.pointwise([&] { return u.conv2->forward(h); });
    // The residual is added in place into h, so that step allocates no new tensor.
    return t.add([&] { return h.add_(x); });
}

// One decode pass stage by stage, printing where the time goes; returns the total seconds.
double decode_breakdown(const AudioVae& vae, const torch::Tensor& latents, bool print) {
    c10::InferenceMode inference;
    const CausalDecoder& d = *vae.decoder;
    // Without bin boundaries the bin stays undefined, and the check at each block then passes an
    // empty ChannelAffine to the snake.
    const torch::Tensor bin =
        vae.sr_bin_boundaries ? torch::tensor({sample_rate_bin(*vae.sr_bin_boundaries, vae.out_sample_rate)})
                              : torch::Tensor();
    Timer first;
    torch::Tensor x = first([&] { return d.first->forward(latents); });
    // The running total starts with the first convolution, which is outside the block loop.
    double total = first.seconds;
    double total_flops = 0;
    if (print) {
        std::printf("  %-6s %5s %7s %9s %14s %9s %14s %14s %7s %9s\n", "stage", "ch", "frames", "cond+snk",
                    "up (GF/s)", "res snk", "res dw", "res pw (GF/s)", "add", "total");
    }
    for (std::size_t i = 0; i < vae.config.decoder_rates.size(); ++i) {
        const CausalDecoderBlock& block = d.block(i);
        // The length is read before up-sampling, because up_flops counts per input frame.
        const std::int64_t in_length = x.size(2);
        Timer pre, up;
        x = pre([&] {
            const SampleRateConditionLayer* condition = d.sr_cond_layer(i);
            return block.snake->forward(x, condition && bin.defined() ? condition->rows(bin) : ChannelAffine{}, 0);
        });
        x = up([&] { return block.up->forward(x); });
        UnitTimes units;
        for (const auto* unit : {block.res1.get(), block.res2.get(), block.res3.get()}) x = timed_unit(*unit, x, units);
        const double block_seconds = pre.seconds + up.seconds + units.snakes.seconds + units.depthwise.seconds +
                                     units.pointwise.seconds + units.add.seconds;
        const double upf = up_flops(*block.up, in_length);
        // The three pointwise convolutions at the up-sampled length give the GF/s shown in the res
        // pw column.
        const double pwf = 3 * conv_flops(*block.res1->conv2, x.size(2));
        // res1's shapes are counted three times, so res2 and res3 are taken to have the same
        // shapes.
        total_flops += upf + 3 * unit_flops(*block.res1, x.size(2));
        total += block_seconds;
        if (print) {
            std::printf("  blk %zu  %5lld %7lld %7.1fms %7.1fms (%4.0f) %7.1fms %7.1fms %7.1fms (%4.0f) %5.1fms %7.1fms\n", i,
                        static_cast<long long>(x.size(1)), static_cast<long long>(x.size(2)), pre.seconds * 1e3,
                        up.seconds * 1e3, upf / up.seconds / 1e9, units.snakes.seconds * 1e3,
                        units.depthwise.seconds * 1e3, units.pointwise.seconds * 1e3, pwf / units.pointwise.seconds / 1e9,
                        units.add.seconds * 1e3, block_seconds * 1e3);
        }
    }
    Timer tail;
    const torch::Tensor y = tail(
        [&] { return d.last->forward_padded(d.snake_out->forward(x, ChannelAffine{}, d.last->left_pad)).tanh_(); });
    total += tail.seconds;
    if (print) {
        std::printf("  first conv %.1f ms, snake_out + last + tanh %.1f ms; %.1f GFLOP in the convolutions\n",
                    first.seconds * 1e3, tail.seconds * 1e3, total_flops / 1e9);
    }
    return total;
}

// One decode through the time-major path, timed stage by stage from its observer; returns the
// total seconds.
double time_major_breakdown(const AudioVae& vae, const torch::Tensor& latents, bool print) {
    c10::InferenceMode inference;
    // Static, so every call, both the unprinted one and the printed one and both types, goes
    // through this one decoder object and its ActivationBuffers.
    static const TimeMajorDecoder path(std::make_shared<ActivationBuffers>());
    const torch::Tensor bin =
        vae.sr_bin_boundaries ? torch::tensor({sample_rate_bin(*vae.sr_bin_boundaries, vae.out_sample_rate)})
                              : torch::Tensor();
    const std::size_t blocks = vae.config.decoder_rates.size();
    std::vector<double> up(blocks), units(blocks);
    double first = 0, tail = 0;
    double mark = now();
    const double start = mark;
    // Each observer call takes the time since the previous call (or since the start) and moves the
    // mark, so everything since the last report is charged to the stage being reported.
    const auto lap = [&] {
        const double t = now();
        const double seconds = t - mark;
        mark = t;
        return seconds;
    };
    (void)path.forward(*vae.decoder, latents, bin, [&](TimeMajorStage stage, std::size_t block) {
        switch (stage) {
            case TimeMajorStage::first_conv: first = lap(); break;
            case TimeMajorStage::up_sampling: up[block] = lap(); break;
            case TimeMajorStage::residual_units: units[block] = lap(); break;
            case TimeMajorStage::tail: tail = lap(); break;
        }
    });
    // The total is taken from the wall clock, so it also covers work done outside the reported
    // stages.
    const double total = now() - start;
    if (print) {
        std::printf("  %-6s %12s %14s %9s\n", "stage", "snake+up", "3 res units", "total");
        for (std::size_t i = 0; i < blocks; ++i) {
            std::printf("  blk %zu  %10.1fms %12.1fms %7.1fms\n", i, up[i] * 1e3, units[i] * 1e3,
                        (up[i] + units[i]) * 1e3);
        }
        std::printf("  first conv %.1f ms, snake_out + last %.1f ms, total %.1f ms\n", first * 1e3, tail * 1e3,
                    total * 1e3);
    }
    return total;
}

// The up-sampling convolution of every block in the polyphase form and in the plain one (for
// bf16: the plain one in f32 on converted inputs, weights converted beforehand).
void compare_up_sampling(const AudioVae& vae, c10::ScalarType dtype) {
    c10::InferenceMode inference;
    std::printf("  %-6s %20s %20s\n", "block", "polyphase ms (GF/s)", dtype == torch::kBFloat16 ? "f32 plain ms (GF/s)" : "plain ms (GF/s)");
    // The input length grows by each block's stride: with strides 8,6,5,2,2,2 the blocks see 200,
    // 1600, 9600, 48000, 96000 and 192000 frames.
    std::int64_t length = kFrames;
    for (std::size_t i = 0; i < vae.config.decoder_rates.size(); ++i) {
        const CausalTransposeConv1d& up = *vae.decoder->block(i).up;
        const torch::Tensor x = torch::randn({1, static_cast<std::int64_t>(up.conv->in_channels), length}).to(dtype);
        // A transposed convolution without padding yields (length - 1) * stride + kernel frames;
        // the plain form is narrowed to length * stride to match the polyphase output.
        const auto keep = length * static_cast<std::int64_t>(up.conv->stride);
        const double poly = best_seconds([&] { (void)up.forward(x); });
        // The weights are converted outside the timed call; only the input conversion and the
        // conversion back are timed.
        const torch::Tensor w = up.conv->weight.to(torch::kFloat32);
        const torch::Tensor b = up.conv->bias.to(torch::kFloat32);
        const auto stride = static_cast<std::int64_t>(up.conv->stride);
        const double plain = best_seconds([&] {
            const torch::Tensor y = torch::conv_transpose1d(x.to(torch::kFloat32), w, b, stride).narrow(2, 0, keep);
            // For bfloat16 the result is converted back, so the plain figure includes both
            // conversions.
            if (dtype != torch::kFloat32) (void)y.to(dtype);
        });
        const double flops = up_flops(up, length);
        std::printf("  blk %zu  %10.1f (%5.0f) %12.1f (%5.0f)\n", i, poly * 1e3, flops / poly / 1e9, plain * 1e3,
                    flops / plain / 1e9);
        // The next block's input is this block's output length.
        length = keep;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The cap is applied before anything else picks an instruction set.
    bench::apply_isa_cap();
    // Line buffering makes each report line appear as soon as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // Read before the compute scope is entered, so the number printed is the library's own
    // default.
    const int default_threads = at::get_num_threads();
    platform::configure_memory_policy();
    // A positive first argument sets the thread count; a missing, zero or non-numeric one falls
    // back to every hardware thread.
    const int threads = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : cores;
    const auto compute_threads = parallel::ComputeThreads::fixed(static_cast<std::size_t>(threads));
    const CpuComputeScope compute(compute_threads.get());
    c10::InferenceMode inference;
    torch::manual_seed(1);

    const double bandwidth = bench::read_bandwidth();
    bench::print_machine_line(bandwidth);
    std::printf("threads: %d (the library's default here: %d)\n", threads, default_threads);
    // The peak is measured on the compute threads bound by the scope above, so it uses the same
    // thread count as the decode.
    const double rate = bench::multiply_add_peak(kernels::best_isa(), parallel::available_threads());
    // The library's bfloat16 product is measured only when the library computes bfloat16 products;
    // the temporary string outlives printf because it lives to the end of the full expression.
    std::printf("f32 multiply-add peak: %.0f GFLOP/s; bfloat16 products: %s\n", rate / 1e9,
                kernels::library_computes_bf16_products()
                    ? ("the library's (" + std::to_string(static_cast<int>(library_matmul_rate(torch::kBFloat16) / 1e9)) +
                       " GFLOP/s at 4096^3)")
                          .c_str()
                    : "widened to f32");

    const AudioVaeConfig config = AudioVaeConfig::defaults();
    // An empty `only` runs both types; any other value runs only the type whose printed name
    // matches it, so an unknown value runs neither.
    const std::string only = argc > 2 && std::string(argv[2]) != "both" ? argv[2] : "";
    for (const auto dtype : {torch::kBFloat16, torch::kFloat32}) {
        if (!only.empty() && only != type_name(dtype)) continue;
        // Built outside inference mode, as the application builds its models: parameters then
        // keep version counters, so that derived weights can be kept between calls.
        auto built = [&] {
            c10::InferenceMode building(false);
            auto made = AudioVae::create(config, ComputeDevice{c10::kCPU, dtype});
            if (made) initialize_unloaded_parameters(**made, [](const std::string&) { return false; });
            return made;
        }();
        if (!built) {
            std::fprintf(stderr, "%s\n", built.error().message().c_str());
            return 1;
        }
        const AudioVae& vae = **built;

        // Latents are made in f32 for decode; the plain path gets a copy converted to the
        // benchmarked type.
        const torch::Tensor latents = torch::randn({1, static_cast<std::int64_t>(config.latent_dim), kFrames});
        // The first call is timed on its own, since it is reported as the one that derives the
        // weights.
        const double first_call_start = now();
        auto samples = vae.decode(latents);
        const double first_call = now() - first_call_start;
        if (!samples) {
            std::fprintf(stderr, "decode failed: %s\n", samples.error().message().c_str());
            return 1;
        }
        const double decode = best_seconds([&] { (void)vae.decode(latents); });
        const torch::Tensor typed_latents = latents.to(dtype);
        const torch::Tensor bin =
            vae.sr_bin_boundaries ? torch::tensor({sample_rate_bin(*vae.sr_bin_boundaries, vae.out_sample_rate)})
                                  : torch::Tensor();
        // The plain paths take two timed runs where the others take the default four.
        const double plain_decode = best_seconds([&] { (void)vae.decoder->plain_forward(typed_latents, bin); }, 2);
        const double dflops = bench::audio_vae_decode_flops(config, kFrames);
        // The decoder's weight bytes divided by the read bandwidth give the bytes floor printed
        // below.
        const double dbytes = static_cast<double>(parameter_bytes(*vae.decoder));

        // The random clip is scaled by 0.1 to keep its samples small.
        const torch::Tensor clip = torch::randn({1, 1, kClipSamples}) * 0.1;
        const double encode = best_seconds([&] { (void)vae.encode(clip); });
        const torch::Tensor typed_clip = clip.to(dtype);
        const double plain_encode = best_seconds([&] { (void)vae.encoder->plain_forward(typed_clip); }, 2);
        const double eflops = bench::audio_vae_encode_flops(config, kClipSamples);
        // Parameters named from fc_logvar are left out of the encoder's weight bytes.
        const double ebytes = static_cast<double>(parameter_bytes(*vae.encoder, "fc_logvar"));

        std::printf("\n== %s\n", type_name(dtype));
        std::printf("%-30s %8s %12s %14s %10s\n", "", "seconds", "bytes floor", "compute floor", "GFLOP/s");
        // Each row gives the time, then the bytes floor (bytes / bandwidth), then the compute
        // floor (FLOPs / f32 peak), then the FLOP rate achieved.
        std::printf("%-30s %8.3f %10.4f s %12.3f s %10.0f\n", "decode 200 frames (8.0 s)", decode, dbytes / bandwidth,
                    dflops / rate, dflops / decode / 1e9);
        std::printf("%-30s %8.3f %10.4f s %12.3f s %10.0f\n", "  plain layer-by-layer path", plain_decode,
                    dbytes / bandwidth, dflops / rate, dflops / plain_decode / 1e9);
        std::printf("%-30s %8.3f\n", "  first call (derives weights)", first_call);
        std::printf("%-30s %8.3f %10.4f s %12.3f s %10.0f\n", "encode 5 s at 16 kHz", encode, ebytes / bandwidth,
                    eflops / rate, eflops / encode / 1e9);
        std::printf("%-30s %8.3f %10.4f s %12.3f s %10.0f\n", "  plain layer-by-layer path", plain_encode,
                    ebytes / bandwidth, eflops / rate, eflops / plain_encode / 1e9);
        std::printf("decoder weights %.1f MB, %.1f GFLOP; encoder weights %.1f MB, %.1f GFLOP\n", dbytes / 1e6,
                    dflops / 1e9, ebytes / 1e6, eflops / 1e9);

        std::printf("time-major decode by stage (second pass):\n");
        // Each breakdown runs once unprinted first, so the printed figures come from the second
        // pass.
        time_major_breakdown(vae, typed_latents, false);
        time_major_breakdown(vae, typed_latents, true);
        std::printf("plain decode by stage (second pass):\n");
        decode_breakdown(vae, latents.to(dtype), false);
        decode_breakdown(vae, latents.to(dtype), true);
        std::printf("up-sampling convolutions:\n");
        compare_up_sampling(vae, dtype);
    }
    return 0;
}
