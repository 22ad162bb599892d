// Times the forward passes of the realistic-size tree (base LM 1024 wide and 24 layers deep,
// 16 heads over 2 key/value heads; encoder, LocDiT and residual LM at their defaults) with
// random weights, in bfloat16 and float32: one decode step of each language model against a
// cache of 100 positions, one LocDiT pass over 2 rows, one patch-encoder pass over one patch.
// Each time is the median of several runs after warm-up, printed beside the time it takes to
// read the pass's weights once at the memory bandwidth measured in this run.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <c10/core/InferenceMode.h>
#include <torch/nn/module.h>

#include "config/config.hpp"
#include "parallel/compute_threads.hpp"
#include "support/bench_support.hpp"
#include "tensor/cpu_compute_scope.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"

namespace {

using namespace tessalin;

// Runs before the timed ones, untimed, so each pass starts with its caches warm and its first-call
// work already done.
constexpr int kWarmup = 3;
constexpr int kRuns = 15;
// The prompt pass fills the cache with this many positions, and each timed decode step is given
// this same position.
constexpr std::int64_t kCachedPositions = 100;

// Only the language-model fields are set here; everything else keeps the defaults of
// VoxCpm2Config.
VoxCpm2Config bench_config() {
    VoxCpm2Config config;
    auto& lm = config.lm_config;
    lm.bos_token_id = 1;
    lm.eos_token_id = 2;
    lm.hidden_size = 1024;
    lm.intermediate_size = 4096;
    lm.max_position_embeddings = 32768;
    lm.num_attention_heads = 16;
    lm.num_hidden_layers = 24;
    lm.num_key_value_heads = 2;
    lm.rms_norm_eps = 1e-5f;
    lm.rope_scaling = RopeScalingConfig{"longrope", std::vector<float>(32, 1.0f), std::vector<float>(32, 1.0f), 32768};
    lm.vocab_size = 73448;
    lm.scale_emb = 12.0f;
    lm.dim_model_base = 256.0f;
    lm.scale_depth = 1.4f;
    lm.rope_theta = 10000.0f;
    return config;
}

double seconds_of(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// With kRuns = 15, the sorted times put the median at index 7, so one or two disturbed runs do not
// move it.
double median_seconds(const std::function<void()>& run) {
    for (int i = 0; i < kWarmup; ++i) run();
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) times.push_back(seconds_of(run));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Bytes per second of reading a 1 GiB buffer with the tensor library's threads (a sum over
// it), the best of several passes after a first touch.
double read_bandwidth() {
    c10::InferenceMode inference;
    const torch::Tensor buffer = torch::ones({std::int64_t{1} << 28}, torch::kFloat32);
    double best = 1e30;
    for (int i = 0; i < 8; ++i) best = std::min(best, seconds_of([&] { (void)buffer.sum().item<float>(); }));
    // The bytes are 2^28 floats times 4, so 1,073,741,824; a fastest pass of 0.05 s gives about
    // 21.5 GB/s.
    return static_cast<double>(buffer.numel() * 4) / best;
}

// Sums numel times element_size over every parameter, so the same module counts half as many bytes
// in bfloat16 as in float32.
std::uint64_t parameter_bytes(const torch::nn::Module& module) {
    std::uint64_t bytes = 0;
    for (const auto& p : module.parameters()) bytes += static_cast<std::uint64_t>(p.numel() * p.element_size());
    return bytes;
}

// The bytes a decode step reads: every layer and the final norm, not the token embedding.
std::uint64_t stack_bytes(const MiniCpmModel& stack) {
    // When the stack has no token embedding, nothing is subtracted.
    return parameter_bytes(stack) - (stack.embed_tokens ? parameter_bytes(*stack.embed_tokens) : 0);
}

struct Row {
    std::string pass;
    double seconds;
    std::uint64_t bytes;
};

void print_rows(const char* dtype, const std::vector<Row>& rows, double bandwidth) {
    for (const Row& row : rows) {
        // The floor is the time to read the weights once; for example, 200 MB at 20 GB/s gives 10
        // ms, and a 15 ms pass then prints 1.50 in the last column.
        const double floor = static_cast<double>(row.bytes) / bandwidth;
        std::printf("%-9s %-34s %10.3f %10.1f %10.3f %8.2f\n", dtype, row.pass.c_str(), row.seconds * 1e3,
                    static_cast<double>(row.bytes) / 1e6, floor * 1e3, row.seconds / floor);
    }
}

// Builds a new model for each type and returns false if building, initialising, the prompt pass or
// the cache prefill fails.
bool time_passes(c10::ScalarType dtype, const char* label, double bandwidth) {
    const ComputeDevice device{c10::Device(c10::kCPU), dtype};
    auto built = VoxCpm2Model::build(bench_config(), device);
    if (!built) {
        std::fprintf(stderr, "build: %s\n", built.error().message().c_str());
        return false;
    }
    VoxCpm2Model& model = **built;
    // Nothing is loaded from a checkpoint, so this must give the parameters their values before
    // any pass runs.
    if (auto init = model.initialize_unloaded_parameters({}); !init) {
        std::fprintf(stderr, "init: %s\n", init.error().message().c_str());
        return false;
    }
    c10::InferenceMode inference;
    const auto options = torch::TensorOptions().dtype(dtype);
    std::vector<Row> rows;

    for (const auto& [name, stack] : {std::pair<const char*, MiniCpmModel*>{"base_lm forward_step, B=1", model.base_lm.get()},
                                      {"residual_lm forward_step, B=1", model.residual_lm.get()}}) {
        const auto& config = stack->config;
        // The cache holds one sequence and 8192 positions, far more than the 100 prompt positions
        // plus the step.
        auto cache = KvCache::create(config.num_hidden_layers, 1, config.num_key_value_heads, 8192, config.head_dim(),
                                     device);
        // The prompt pass returns its keys and values, and prefill copies them into the cache so
        // the decode step has 100 positions to attend to.
        auto prompt = stack->forward(torch::randn({1, kCachedPositions, dim(config.hidden_size)}, options), true);
        if (!cache || !prompt || !cache->prefill(prompt->kv)) return false;
        const torch::Tensor x = torch::randn({1, dim(config.hidden_size)}, options);
        const double seconds = median_seconds([&] {
            auto h = stack->forward_step(x, kCachedPositions, cache->layers());
            // The timed lambda returns void, so a failed step aborts rather than being timed as a
            // fast one.
            if (!h) std::abort();
        });
        rows.push_back({name, seconds, stack_bytes(*stack)});
    }

    {
        const VoxCpmLocDiTV2& dit = *model.feat_decoder->estimator;
        const std::int64_t h = dim(dit.decoder->config.hidden_size);
        const std::int64_t d = dim(model.config.feat_dim);
        const std::int64_t p = dim(model.config.patch_size);
        // The prefix is built once, outside the timed lambda, so only forward is measured; the
        // time tensors are float32 in both runs.
        auto prefix = dit.prepare_prefix(torch::randn({2, 2 * h}, options), torch::randn({2, d, p}, options),
                                         torch::zeros({2}, torch::kFloat32));
        if (!prefix) return false;
        const torch::Tensor x = torch::randn({2, d, p}, options);
        const torch::Tensor t = torch::full({2}, 0.5f, torch::kFloat32);
        const double seconds = median_seconds([&] {
            if (!dit.forward(x, t, *prefix)) std::abort();
        });
        // The floor counts only these four parts of the estimator.
        const std::uint64_t bytes = parameter_bytes(*dit.decoder) + parameter_bytes(*dit.in_proj) +
                                    parameter_bytes(*dit.out_proj) + parameter_bytes(*dit.time_mlp);
        rows.push_back({"LocDiT forward, 2B=2", seconds, bytes});
    }

    {
        const VoxCpmLocEnc& encoder = *model.feat_encoder;
        // One patch: batch 1, one patch of patch_size frames by feat_dim features.
        const torch::Tensor x =
            torch::randn({1, 1, dim(model.config.patch_size), dim(model.config.feat_dim)}, options);
        const double seconds = median_seconds([&] {
            if (!encoder.forward(x)) std::abort();
        });
        rows.push_back({"LocEnc forward, one patch", seconds, parameter_bytes(encoder)});
    }
    print_rows(label, rows, bandwidth);
    return true;
}

}  // namespace

int main() {
    // The instruction-set cap is applied before the compute threads are made and before anything
    // is measured.
    tessalin::bench::apply_isa_cap();
    const auto threads = tessalin::parallel::ComputeThreads::sized_to_free_cores();
    const tessalin::CpuComputeScope compute(threads.get());
    // Measured once, and both types' floors are compared against this one figure.
    const double bandwidth = read_bandwidth();
    std::printf("cores %u, libtorch threads %d, read bandwidth %.1f GB/s (1 GiB sum)\n",
                std::thread::hardware_concurrency(), torch::get_num_threads(), bandwidth / 1e9);
    std::printf("%-9s %-34s %10s %10s %10s %8s\n", "dtype", "pass", "median ms", "weight MB", "floor ms", "x floor");
    // If the bfloat16 passes fail, the program returns 1 without timing float32.
    if (!time_passes(c10::kBFloat16, "bfloat16", bandwidth)) return 1;
    if (!time_passes(c10::kFloat, "float32", bandwidth)) return 1;
    return 0;
}
