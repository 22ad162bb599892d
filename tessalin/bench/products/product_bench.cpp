// The model's bfloat16 matrix products on the path this processor takes (widened to f32 where the
// tensor library's own bfloat16 product rounds its partial sums, else the library's), at the
// shapes of the audio VAE's decoder (8 s of audio) and of a language-model prefill of 150
// positions, beside the f32 product of the same shape and the compute floor: FLOPs / the f32
// multiply-add peak of the instruction set, measured in the same run. Then the language model's
// linear layers by row count on the row kernel (the weights as stored) and on the product for many
// rows, to show where one overtakes the other on this processor.
// Usage: product_bench [decoder | prefill | rows]

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "kernels/bf16_products.hpp"
#include "kernels/f32_gemm.hpp"
#include "kernels/kernel_isa.hpp"
#include "kernels/linear_rows.hpp"
#include "parallel/parallel_loop.hpp"
#include "support/bench_support.hpp"
#include "support/multiply_add_peak.hpp"
#include "parallel/compute_threads.hpp"
#include "tensor/cpu_compute_scope.hpp"
#include "tensor/cpu_runtime.hpp"

namespace {

using namespace tessalin;

struct Shape {
    const char* label;
    std::int64_t m, k, n;
    bool accumulate;      // out += a b (the decoder's residual units)
    bool weight_as_rows;  // b is a linear layer's weight [n, k]
};

const std::vector<Shape> kDecoder{
    {"up 0", 200, 4096, 8192, false, false},      {"up 1", 1600, 2048, 3072, false, false},
    {"up 2", 9600, 1024, 1280, false, false},     {"up 3", 48000, 512, 256, false, false},
    {"up 4", 96000, 256, 128, false, false},      {"up 5", 192000, 128, 64, false, false},
    {"pw 0", 1600, 1024, 1024, true, false},      {"pw 1", 9600, 512, 512, true, false},
    {"pw 2", 48000, 256, 256, true, false},       {"pw 3", 96000, 128, 128, true, false},
    {"pw 4", 192000, 64, 64, true, false},        {"pw 5", 384000, 32, 32, true, false},
};
const std::vector<Shape> kPrefill{
    {"qkv", 150, 1024, 1280, false, true},
    {"o", 150, 1024, 1024, false, true},
    {"gate_up", 150, 1024, 8192, false, true},
    {"down", 150, 4096, 1024, false, true},
};

double run_shapes(const std::vector<Shape>& shapes, double rate) {
    c10::InferenceMode inference;
    double total_bf16 = 0, total_f32 = 0, total_floor = 0;
    std::printf("%-8s %7s %5s %5s %12s %12s %12s %8s\n", "shape", "m", "k", "n", "bf16 ms", "f32 ms", "floor ms",
                "bf16/floor");
    for (const Shape& s : shapes) {
        const torch::Tensor a = torch::randn({s.m, s.k});
        const torch::Tensor b = s.weight_as_rows ? torch::randn({s.n, s.k}) * 0.05 : torch::randn({s.k, s.n}) * 0.05;
        torch::Tensor c = torch::zeros({s.m, s.n});
        const torch::Tensor a16 = a.to(torch::kBFloat16), b16 = b.to(torch::kBFloat16);
        torch::Tensor c16 = c.to(torch::kBFloat16);
        const double bf16 = bench::best_seconds([&] {
            if (s.weight_as_rows)
                (void)kernels::library_linear(a16, b16, torch::Tensor());
            else
                kernels::matmul_into(c16, a16, b16, s.accumulate);
        });
        const double f32 = bench::best_seconds([&] {
            kernels::f32_gemm(kernels::F32GemmArgs{.a = a.data_ptr<float>(), .lda = s.k, .b = b.data_ptr<float>(),
                                                   .ldb = s.weight_as_rows ? s.k : s.n, .b_transposed = s.weight_as_rows,
                                                   .c = c.data_ptr<float>(), .ldc = s.n,
                                                   .beta = s.accumulate ? 1.0f : 0.0f, .m = s.m, .n = s.n, .k = s.k});
        });
        const double floor = 2.0 * static_cast<double>(s.m * s.k * s.n) / rate;
        total_bf16 += bf16;
        total_f32 += f32;
        total_floor += floor;
        std::printf("%-8s %7lld %5lld %5lld %12.2f %12.2f %12.2f %8.2f\n", s.label, static_cast<long long>(s.m),
                    static_cast<long long>(s.k), static_cast<long long>(s.n), bf16 * 1e3, f32 * 1e3, floor * 1e3,
                    bf16 / floor);
    }
    std::printf("%-8s %19s %12.2f %12.2f %12.2f %8.2f\n", "total", "", total_bf16 * 1e3, total_f32 * 1e3,
                total_floor * 1e3, total_bf16 / total_floor);
    return total_bf16;
}

// The row kernel against the product for many rows on the language model's layers, bf16.
void run_row_counts(double rate, double bandwidth) {
    c10::InferenceMode inference;
    const kernels::KernelIsa isa = kernels::best_isa();
    std::printf("%-8s %5s %12s %12s %12s %8s\n", "layer", "rows", "row kernel", "many rows", "floor", "faster");
    const std::vector<std::int64_t> counts{2, 4, 8, 16, 24, 32, 48, 64, 96, 128};
    for (const Shape& s : kPrefill) {
        const torch::Tensor w = (torch::randn({s.n, s.k}) * 0.05).to(torch::kBFloat16);
        std::vector<torch::Tensor> inputs;
        for (const std::int64_t rows : counts) inputs.push_back(torch::randn({rows, s.k}).to(torch::kBFloat16));
        // Each path over every row count in turn: the two run on different thread pools, and one
        // pool's threads still spinning after its region would slow the other's.
        std::vector<double> row_kernel, many;
        for (const torch::Tensor& x : inputs)
            row_kernel.push_back(bench::median_seconds(
                [&] { (void)kernels::linear_rows(x, w, torch::Tensor(), isa, std::int64_t{1} << 20); }, 5, 21));
        for (const torch::Tensor& x : inputs)
            many.push_back(bench::median_seconds([&] { (void)kernels::library_linear(x, w, torch::Tensor()); }, 5, 21));
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const double floor = std::max(2.0 * static_cast<double>(counts[i] * s.k * s.n) / rate,
                                          2.0 * static_cast<double>(s.k * s.n) / bandwidth);
            std::printf("%-8s %5lld %10.1f us %10.1f us %10.1f us %8s\n", s.label, static_cast<long long>(counts[i]),
                        row_kernel[i] * 1e6, many[i] * 1e6, floor * 1e6, row_kernel[i] <= many[i] ? "row" : "many");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::apply_isa_cap();
    configure_cpu_runtime();
    // The model's loops run on compute threads bound to the calling thread, as a call into it does.
    const std::unique_ptr<parallel::ComputeThreads> threads = parallel::ComputeThreads::sized_to_free_cores();
    const CpuComputeScope compute(threads.get());
    const std::string only = argc > 1 ? argv[1] : "";
    const double bandwidth = bench::read_bandwidth();
    bench::print_machine_line(bandwidth);
    const double rate = bench::multiply_add_peak(kernels::best_isa(), parallel::available_threads());
    std::printf("bf16 products: %s; f32 multiply-add peak %.0f GFLOP/s\n",
                kernels::library_computes_bf16_products() ? "the tensor library's (oneDNN)"
                                                                   : "widened to f32 in tiles",
                rate / 1e9);
    if (only.empty() || only == "decoder") {
        std::printf("\naudio VAE decoder, 8 s of audio\n");
        run_shapes(kDecoder, rate);
    }
    if (only.empty() || only == "prefill") {
        std::printf("\nlanguage-model prefill, 150 positions, one layer\n");
        run_shapes(kPrefill, rate);
    }
    if (only.empty() || only == "rows") {
        std::printf("\nlanguage-model layers by row count (floor: the larger of FLOPs / f32 peak and weight bytes / "
                    "bandwidth)\n");
        run_row_counts(rate, bandwidth);
    }
    return 0;
}
