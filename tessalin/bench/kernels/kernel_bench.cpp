// The small-row products of decoding on the linear layers of the realistic-size model
// (qkv 1024->1280, o 1024->1024, gate/up 1024->8192, down 4096->1024) at 1 to 32 rows (and 90,
// a prefill), each streaming weights from memory (enough copies to overflow the caches, used in
// turn), in bfloat16 and float32: the tensor library's linear (oneDNN for bfloat16, OpenBLAS
// for float32), our row kernel per instruction set, and, where built with them, oneDNN's
// matmul called directly and libxsmm (float32, on a transposed copy of the weights). Prints the
// weight bytes read per second beside the read bandwidth measured in this run.
// Usage: kernel_bench [bf16 | f32, default both]

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/torch.h>

#include "kernels/kernel_isa.hpp"
#include "kernels/linear_rows.hpp"
#include "platform/blas_threads.hpp"
#include "support/bench_support.hpp"

#if defined(SONAREL_BENCH_WITH_DNNL)
#include <dnnl.hpp>
#endif
#if defined(SONAREL_BENCH_WITH_XSMM)
#include <libxsmm.h>
#endif

namespace {

using namespace tessalin;

struct Shape {
    const char* label;
    std::int64_t n;
    std::int64_t k;
};

constexpr Shape kShapes[] = {{"qkv", 1280, 1024}, {"o", 1024, 1024}, {"gate_up", 8192, 1024}, {"down", 1024, 4096}};
constexpr std::int64_t kRowCounts[] = {1, 2, 5, 8, 22, 32, 90};
constexpr std::int64_t kStreamBytes = 512ll << 20;

using Product = std::function<void(const torch::Tensor& x, std::size_t copy)>;

// Weight bytes per second of `product` over every copy in turn (the best of a few sweeps).
double throughput(const Product& product, const torch::Tensor& x, std::size_t copies, std::int64_t bytes_per_copy) {
    auto sweep = [&] {
        for (std::size_t c = 0; c < copies; ++c) product(x, c);
    };
    const double seconds = bench::best_seconds(sweep, 3);
    return static_cast<double>(bytes_per_copy) * static_cast<double>(copies) / seconds;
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

void report(const char* dtype, const Shape& shape, std::int64_t rows, const char* what, double bytes_per_second,
            double bandwidth) {
    std::printf("%-5s %-8s rows %3lld  %-22s %6.1f GB/s  (%3.0f%% of read bandwidth)\n", dtype, shape.label,
                static_cast<long long>(rows), what, bytes_per_second / 1e9, 100.0 * bytes_per_second / bandwidth);
    std::fflush(stdout);
}

void run_type(bool bf16, double bandwidth) {
    const char* dtype = bf16 ? "bf16" : "f32";
    const auto type = bf16 ? torch::kBFloat16 : torch::kFloat32;
    c10::InferenceMode inference;
    for (const Shape& shape : kShapes) {
        const std::int64_t bytes = shape.n * shape.k * (bf16 ? 2 : 4);
        const std::size_t copies = static_cast<std::size_t>(std::max<std::int64_t>(2, kStreamBytes / bytes));
        std::vector<torch::Tensor> weights;
        for (std::size_t c = 0; c < copies; ++c) weights.push_back(torch::randn({shape.n, shape.k}).to(type) * 0.02);
        const torch::Tensor none;
        for (std::int64_t rows : kRowCounts) {
            const torch::Tensor x = torch::randn({rows, shape.k}).to(type);
            report(dtype, shape, rows, "libtorch linear",
                   throughput([&](const torch::Tensor& in, std::size_t c) { (void)torch::linear(in, weights[c]); }, x,
                              copies, bytes),
                   bandwidth);
            for (auto isa : {kernels::KernelIsa::Avx512, kernels::KernelIsa::Avx2, kernels::KernelIsa::Portable}) {
                if (!kernels::isa_supported(isa, bf16)) continue;
                if (isa == kernels::KernelIsa::Portable && rows > 8) continue;
                const std::string what = "row kernel " + std::string(kernels::isa_name(isa));
                report(dtype, shape, rows, what.c_str(),
                       throughput(
                           [&](const torch::Tensor& in, std::size_t c) {
                               (void)kernels::linear_rows(in, weights[c], none, isa, 1 << 20);
                           },
                           x, copies, bytes),
                       bandwidth);
            }
#if defined(SONAREL_BENCH_WITH_DNNL)
            {
                DnnlProduct product(rows, shape.n, shape.k, bf16);
                torch::Tensor y = torch::empty({rows, shape.n}, x.options());
                report(dtype, shape, rows, "oneDNN matmul",
                       throughput([&](const torch::Tensor& in, std::size_t c) { product.run(in, weights[c], y); }, x,
                                  copies, bytes),
                       bandwidth);
            }
#endif
#if defined(SONAREL_BENCH_WITH_XSMM)
            if (!bf16) {
                // libxsmm computes column-major C = A B: here y^T [N, rows] = W^T' [N, K] x^T, with the
                // weights transposed once to [K, N]; the outputs are split over the threads in blocks.
                static std::vector<torch::Tensor> transposed;
                static const Shape* transposed_for = nullptr;
                if (transposed_for != &shape) {
                    transposed.clear();
                    for (const auto& w : weights) transposed.push_back(w.t().contiguous());
                    transposed_for = &shape;
                }
                torch::Tensor y = torch::empty({rows, shape.n}, x.options());
                const std::int64_t block = 256;
                const libxsmm_blasint m = block, n = rows, k = shape.k, lda = shape.n, ldb = shape.k, ldc = shape.n;
                const float alpha = 1.0f, beta = 0.0f;
                const libxsmm_smmfunction kernel =
                    libxsmm_smmdispatch(m, n, k, &lda, &ldb, &ldc, &alpha, &beta, nullptr, nullptr);
                if (kernel != nullptr && shape.n % block == 0) {
                    report(dtype, shape, rows, "libxsmm (transposed W)",
                           throughput(
                               [&](const torch::Tensor& in, std::size_t c) {
                                   const float* a = transposed[c].data_ptr<float>();
                                   const float* b = in.data_ptr<float>();
                                   float* out = y.data_ptr<float>();
                                   at::parallel_for(0, shape.n / block, 1, [&](std::int64_t begin, std::int64_t end) {
                                       for (std::int64_t i = begin; i < end; ++i) kernel(a + i * block, b, out + i * block);
                                   });
                               },
                               x, copies, bytes),
                           bandwidth);
                }
            }
#endif
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    at::set_num_threads(static_cast<int>(std::max(1, at::get_num_threads())));
    if (const char* threads = std::getenv("SONAREL_BENCH_THREADS")) at::set_num_threads(std::atoi(threads));
    if (std::getenv("SONAREL_BENCH_BLAS_POOL") == nullptr) platform::set_blas_threads(1);
#if defined(SONAREL_BENCH_WITH_XSMM)
    libxsmm_init();
#endif
    const double bandwidth = bench::read_bandwidth();
    bench::print_machine_line(bandwidth);
    if (only.empty() || only == "bf16") run_type(true, bandwidth);
    if (only.empty() || only == "f32") run_type(false, bandwidth);
    return 0;
}
