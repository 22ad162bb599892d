// The few-row products of generation on the realistic-size model's linear layers (the language
// models' and the local encoder's and LocDiT's qkv, o, gate|up and down; the fusion, FSQ and
// LocDiT in/out projections; the stop head) at 1, 2 (decode steps), 8, 16 (prefill), 22 (a LocDiT
// pass), 32, 64 and 128 rows, in bfloat16 and float32: the product for many rows (the tensor
// library's linear where its bfloat16 products accumulate in f32 and for float32, the widened
// product elsewhere; kernels/bf16_products.hpp), our row kernel on every instruction set this processor runs,
// the panel kernel on a packed copy of the weights on every instruction set it has a body for
// (from that set's row threshold on) and, where its development package is installed, oneDNN's
// matmul called directly. The weights are slices of one pool much larger than the caches, used in
// turn, so every product reads its weights from memory as in a patch.
// Each line gives the floor of each instruction set (the bytes the product must read / the read
// bandwidth, or its multiply-adds / that set's f32 multiply-add peak, whichever is longer, both measured
// in this run), then microseconds per product and their ratio to the floor of the set they ran on
// (the library's and oneDNN's: the best set this process runs).
// Usage: kernel_bench [bf16 | f32 | both [shape label | all [row counts]]] (row counts separated by
// commas, the list above by default); SONAREL_BENCH_THREADS=n runs n threads,
// SONAREL_BENCH_BLAS_POOL=1 leaves OpenBLAS its own thread pool, SONAREL_MAX_CPU_ISA caps the
// instruction sets (isa_cap.hpp).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "support/multiply_add_peak.hpp"
#include "kernels/bf16_products.hpp"
#include "kernels/kernel_isa.hpp"
#include "kernels/linear_rows.hpp"
#include "kernels/row_matmul_packed.hpp"
#include "platform/blas_threads.hpp"
#include "support/bench_support.hpp"
#include "parallel/compute_threads.hpp"
#include "parallel/parallel_loop.hpp"
#include "tensor/cpu_compute_scope.hpp"
#include "tensor/cpu_runtime.hpp"

#if defined(SONAREL_BENCH_WITH_DNNL)
#include <dnnl.hpp>
#endif

namespace {

using namespace tessalin;
using Clock = std::chrono::steady_clock;

struct Shape {
    const char* label;
    std::int64_t n;
    std::int64_t k;
};

constexpr Shape kShapes[] = {
    {"qkv", 1280, 1024},   {"o", 1024, 1024},       {"gate|up", 8192, 1024}, {"down", 1024, 4096},
    {"fusion", 1024, 2048}, {"fsq in", 512, 1024},  {"dit in", 1024, 64},    {"dit out", 64, 1024},
    {"stop head", 2, 1024},
};
constexpr std::int64_t kRowCounts[] = {1, 2, 8, 16, 22, 32, 64, 128};
constexpr kernels::KernelIsa kLevels[] = {kernels::KernelIsa::Avx512Bf16, kernels::KernelIsa::Avx512,
                                          kernels::KernelIsa::Avx2, kernels::KernelIsa::Portable};
constexpr std::int64_t kPoolBytes = 256ll << 20;  // far beyond the last-level cache
constexpr std::int64_t kMaxCopies = 4096;
constexpr double kBatchSeconds = 0.02;

// One product on weight copy `copy`.
using Product = std::function<void(std::size_t copy)>;

// Seconds per product: the best of three batches, each cycling through the copies for at
// least kBatchSeconds, after one untimed batch.
double seconds_per_product(const Product& product, std::size_t copies) {
    std::size_t next = 0;
    auto batch = [&] {
        const auto start = Clock::now();
        std::size_t calls = 0;
        double elapsed = 0.0;
        do {
            product(next);
            next = (next + 1) % copies;
            ++calls;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < kBatchSeconds);
        return elapsed / static_cast<double>(calls);
    };
    (void)batch();
    double best = 1e30;
    for (int i = 0; i < 3; ++i) best = std::min(best, batch());
    return best;
}

#if defined(SONAREL_BENCH_WITH_DNNL)
// oneDNN's matmul on the weights as they are stored ([N, K], read as a transposed [K, N]).
struct DnnlProduct {
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    dnnl::stream stream{engine};
    dnnl::matmul primitive;
    dnnl::memory::desc src, wei, dst;

    DnnlProduct(std::int64_t m, std::int64_t n, std::int64_t k, bool bf16) {
        const auto dt = bf16 ? dnnl::memory::data_type::bf16 : dnnl::memory::data_type::f32;
        src = dnnl::memory::desc({m, k}, dt, dnnl::memory::dims{k, 1});
        wei = dnnl::memory::desc({k, n}, dt, dnnl::memory::dims{1, k});
        dst = dnnl::memory::desc({m, n}, dt, dnnl::memory::dims{n, 1});
        primitive = dnnl::matmul(dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, wei, dst), engine));
    }
    void run(const torch::Tensor& x, const torch::Tensor& w, torch::Tensor& y) {
        dnnl::memory s(src, engine, x.data_ptr()), ww(wei, engine, w.data_ptr()), d(dst, engine, y.data_ptr());
        primitive.execute(stream, {{DNNL_ARG_SRC, s}, {DNNL_ARG_WEIGHTS, ww}, {DNNL_ARG_DST, d}});
        stream.wait();
    }
};
#endif

// What one product may not beat on each instruction set this process runs.
struct Floors {
    double bandwidth = 0.0;                  // read bytes per second
    double rate[std::size(kLevels)] = {};    // f32 flops per second, by position in kLevels

    static std::size_t index(kernels::KernelIsa isa) {
        return static_cast<std::size_t>(std::find(std::begin(kLevels), std::end(kLevels), isa) - std::begin(kLevels));
    }
    double memory_seconds(double bytes) const { return bytes / bandwidth; }
    double compute_seconds(double flops, kernels::KernelIsa isa) const { return flops / rate[index(isa)]; }
    double seconds(double bytes, double flops, kernels::KernelIsa isa) const {
        return std::max(memory_seconds(bytes), compute_seconds(flops, isa));
    }
};

struct Cell {
    std::string what;
    kernels::KernelIsa isa;  // the set it ran on, whose floor it is compared with
    double seconds;
};

void print_line(const char* dtype, const Shape& shape, std::int64_t rows, double bytes, double flops,
                const Floors& floors, const std::vector<Cell>& cells) {
    std::printf("%-4s %-9s %5lldx%-5lld rows %3lld | floor", dtype, shape.label, static_cast<long long>(shape.n),
                static_cast<long long>(shape.k), static_cast<long long>(rows));
    for (const auto isa : kLevels) {
        if (!kernels::isa_supported(isa)) continue;
        const bool memory = floors.memory_seconds(bytes) >= floors.compute_seconds(flops, isa);
        std::printf(" %s %.1f us (%s)", std::string(kernels::isa_name(isa)).c_str(),
                    1e6 * floors.seconds(bytes, flops, isa), memory ? "memory" : "fma");
    }
    std::printf(" |");
    for (const Cell& c : cells)
        std::printf(" %s %.1f us %.2fx |", c.what.c_str(), 1e6 * c.seconds,
                    c.seconds / floors.seconds(bytes, flops, c.isa));
    std::printf("\n");
    std::fflush(stdout);
}

void run_type(bool bf16, const Floors& floors, const std::string& only_shape,
              const std::vector<std::int64_t>& row_counts) {
    const char* dtype = bf16 ? "bf16" : "f32";
    const auto type = bf16 ? torch::kBFloat16 : torch::kFloat32;
    const std::int64_t element = bf16 ? 2 : 4;
    const kernels::KernelIsa best = kernels::best_isa();
    c10::InferenceMode inference;
    const torch::Tensor pool = (torch::randn({kPoolBytes / element}) * 0.02).to(type);
    for (const Shape& shape : kShapes) {
        if (!only_shape.empty() && only_shape != "all" && only_shape != shape.label) continue;
        const std::int64_t weights = shape.n * shape.k;
        const std::int64_t stride = (weights + 31) / 32 * 32;  // 64-byte aligned copies
        const auto copies = static_cast<std::size_t>(std::clamp<std::int64_t>(pool.numel() / stride, 1, kMaxCopies));
        auto weight = [&](std::size_t c) {
            return pool.narrow(0, static_cast<std::int64_t>(c) * stride, weights).view({shape.n, shape.k});
        };
        std::vector<torch::Tensor> views;
        for (std::size_t c = 0; c < copies; ++c) views.push_back(weight(c));
        const torch::Tensor none;
        std::vector<kernels::PackedLinearWeight> packs;  // made when first needed
        for (const std::int64_t rows : row_counts) {
            const torch::Tensor x = torch::randn({rows, shape.k}).to(type);
            const double bytes = static_cast<double>((weights + rows * (shape.k + shape.n)) * element);
            const double flops = 2.0 * static_cast<double>(rows * weights);
            std::vector<Cell> cells;
            cells.push_back({"library", best, seconds_per_product(
                                                  [&](std::size_t c) { (void)kernels::library_linear(x, views[c], none); },
                                                  copies)});
            for (const auto isa : kLevels) {
                if (!kernels::isa_supported(isa)) continue;
                cells.push_back({"row " + std::string(kernels::isa_name(isa)), isa,
                                 seconds_per_product(
                                     [&](std::size_t c) { (void)kernels::linear_rows(x, views[c], none, isa, 1 << 20); },
                                     copies)});
            }
            for (const auto isa : kLevels) {
                if (!kernels::panel_kernel_runs_on(isa) || rows < kernels::panel_rows_threshold(isa)) continue;
                if (packs.empty())
                    for (const torch::Tensor& v : views)
                        if (auto p = kernels::PackedLinearWeight::pack(v)) packs.push_back(std::move(*p));
                if (packs.size() != views.size()) break;
                cells.push_back({"panels " + std::string(kernels::isa_name(isa)), isa,
                                 seconds_per_product(
                                     [&](std::size_t c) {
                                         (void)kernels::linear_rows(x, views[c], none, isa, 1 << 20, &packs[c]);
                                     },
                                     copies)});
            }
#if defined(SONAREL_BENCH_WITH_DNNL)
            // Below AVX-512 oneDNN has no bfloat16 matmul to offer.
            try {
                DnnlProduct product(rows, shape.n, shape.k, bf16);
                torch::Tensor y = torch::empty({rows, shape.n}, x.options());
                cells.push_back({"onednn", best,
                                 seconds_per_product([&](std::size_t c) { product.run(x, views[c], y); }, copies)});
            } catch (const dnnl::error&) {
            }
#endif
            print_line(dtype, shape, rows, bytes, flops, floors, cells);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::apply_isa_cap();
    const std::string only = argc > 1 ? argv[1] : "";
    const std::string only_shape = argc > 2 ? argv[2] : "";
    std::vector<std::int64_t> row_counts(std::begin(kRowCounts), std::end(kRowCounts));
    if (argc > 3) {
        row_counts.clear();
        std::istringstream list(argv[3]);
        for (std::string count; std::getline(list, count, ',');)
            if (std::atoll(count.c_str()) > 0) row_counts.push_back(std::atoll(count.c_str()));
    }
    configure_cpu_runtime();
    const char* thread_setting = std::getenv("SONAREL_BENCH_THREADS");
    const std::unique_ptr<parallel::ComputeThreads> threads =
        thread_setting != nullptr && std::atoi(thread_setting) > 0
            ? parallel::ComputeThreads::fixed(static_cast<std::size_t>(std::atoi(thread_setting)))
            : parallel::ComputeThreads::sized_to_free_cores();
    const CpuComputeScope compute(threads.get());
    if (std::getenv("SONAREL_BENCH_BLAS_POOL") != nullptr)
        platform::set_blas_threads(static_cast<int>(at::get_num_threads()));
    Floors floors;
    floors.bandwidth = bench::read_bandwidth();
    bench::print_machine_line(floors.bandwidth);
    std::printf("kernel instruction set: %s; f32 multiply-add peak on %zu threads:",
                std::string(kernels::isa_name(kernels::best_isa())).c_str(), parallel::available_threads());
    for (const auto isa : kLevels) {
        if (!kernels::isa_supported(isa)) continue;
        floors.rate[Floors::index(isa)] = bench::multiply_add_peak(isa, parallel::available_threads());
        std::printf(" %s %.0f GFLOP/s", std::string(kernels::isa_name(isa)).c_str(),
                    floors.rate[Floors::index(isa)] / 1e9);
    }
    std::printf("\n");
    if (only.empty() || only == "both" || only == "bf16") run_type(true, floors, only_shape, row_counts);
    if (only.empty() || only == "both" || only == "f32") run_type(false, floors, only_shape, row_counts);
    return 0;
}
