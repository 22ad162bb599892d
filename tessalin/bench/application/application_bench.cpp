// Weight preparation and application throughput on a full-size synthetic tensor set:
// f32 and bf16 sources are prepared for the CPU device (bfloat16) and applied to bfloat16
// parameters through the ParameterApplier, with one thread and with all of them.
// Usage: application_bench [parameters, default 2e9]. Works in slices of 256 Mi parameters
// (64 matrices of 2048 x 2048) so memory stays near 2.5 GB.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <torch/types.h>

#include "weights/float16.hpp"
#include "weights/lazy_tensor.hpp"
#include "weights/parameter_applier.hpp"
#include "weights/weight_preparation.hpp"

using namespace tessalin;

namespace {

// Each slice is 64 matrices of 2048 × 2048 = 4,194,304 values, so kSlice is 268,435,456
// parameters.
constexpr std::uint64_t kSide = 2048;
constexpr std::uint64_t kMatrices = 64;
constexpr std::uint64_t kSlice = kSide * kSide * kMatrices;

// Seconds on the steady clock; only differences between two calls are used.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Builds one matrix's bytes in the given dtype; every matrix in every slice shares this pattern.
std::vector<std::byte> source_matrix(DtypeCode dtype, std::uint64_t seed) {
    const std::uint64_t n = kSide * kSide;
    std::vector<std::byte> bytes(n * dtype_size(dtype));
    for (std::uint64_t i = 0; i < n; ++i) {
        // The index times a large constant plus the seed, taken mod 20011 and turned signed before
        // subtracting 10005, gives integers in [-10005, 10005], which the scale maps to about
        // ±1.70.
        const float v = static_cast<float>(static_cast<std::int64_t>((i * 2654435761u + seed) % 20011) - 10005) * 1.7e-4f;
        if (dtype == DtypeCode::F32) {
            std::memcpy(bytes.data() + 4 * i, &v, 4);
        } else {
            // Any dtype other than F32 is written as bf16 bits, two bytes per value.
            const std::uint16_t b = f32_to_bf16_bits(v);
            std::memcpy(bytes.data() + 2 * i, &b, 2);
        }
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    // The count is parsed with atof, so scientific notation such as 2e9 works.
    const std::uint64_t params = argc > 1 ? static_cast<std::uint64_t>(std::atof(argv[1])) : 2'000'000'000ull;
    // Rounded up to whole slices: the default of 2e9 gives 7.45, rounded up to 8 slices, so
    // 2,147,483,648 parameters are processed and printed.
    const std::uint64_t slices = (params + kSlice - 1) / kSlice;
    const int all = oneapi::tbb::info::default_concurrency();
    std::printf("parameters: %llu in %llu slices of %llu, target bf16 (CPU device)\n",
                static_cast<unsigned long long>(slices * kSlice), static_cast<unsigned long long>(slices),
                static_cast<unsigned long long>(kSlice));
    // The 64 bf16 targets are reused by every slice and run, so only one slice's worth of
    // parameters stays resident.
    std::vector<torch::Tensor> targets;
    for (std::uint64_t m = 0; m < kMatrices; ++m)
        targets.push_back(torch::empty({static_cast<std::int64_t>(kSide), static_cast<std::int64_t>(kSide)}, torch::kBFloat16));

    for (const DtypeCode source : {DtypeCode::F32, DtypeCode::BF16}) {
        const auto pattern = source_matrix(source, 17);
        // torch's thread count and the TBB arena are given the same count, for preparation and for
        // application alike.
        for (const int threads : {1, all}) {
            torch::set_num_threads(threads);
            oneapi::tbb::task_arena arena(threads);
            double prepare_s = 0, apply_s = 0;
            for (std::uint64_t s = 0; s < slices; ++s) {
                std::vector<RawTensor> raw;
                for (std::uint64_t m = 0; m < kMatrices; ++m)
                    raw.push_back(RawTensor{"m." + std::to_string(m) + ".weight", {kSide, kSide}, source, pattern});
                const double t0 = now();
                Result<PreparedTensors> prepared;
                // Only preparation, the conversion to BF16 on the arena's threads, falls between
                // t0 and t1.
                arena.execute([&] { prepared = prepare_tensors(std::move(raw), std::nullopt, {}, CompactFloat::BF16); });
                const double t1 = now();
                if (!prepared) {
                    std::fprintf(stderr, "%s\n", prepared.error().message().c_str());
                    return 1;
                }
                std::uint64_t total = 0;
                // total is the prepared byte count, passed to every lazy tensor together with one
                // shared counter and a no-op progress callback.
                for (const auto& [name, t] : *prepared) total += t.data.size();
                auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
                auto progress = std::make_shared<const std::function<void(float)>>([](float) {});
                std::vector<LazyTensor> lazy;
                for (auto& [name, t] : *prepared)
                    lazy.push_back(*raw_tensor_to_lazy(name, std::move(t), counter, progress, total, 0.22f, 0.88f));
                // Every entry's tensor has been moved into the lazy list, so the map is emptied
                // before applying.
                prepared->clear();
                std::size_t applied = 0;
                arena.execute([&] {
                    ParameterApplier applier(std::move(lazy), TorchLayoutAdapter{});
                    // The three nested scopes build the path m.<index>.weight, which matches the
                    // raw tensor's name, so map_param finds its source.
                    for (std::uint64_t m = 0; m < kMatrices; ++m) {
                        ParameterApplier::Scope a(applier, "m", "Struct:Bench");
                        ParameterApplier::Scope b(applier, std::to_string(m), "Vec");
                        ParameterApplier::Scope c(applier, "weight", "Struct:Linear");
                        applier.map_param(targets[m]);
                    }
                    applied = applier.finish().applied.size();
                });
                const double t2 = now();
                // Anything short of all 64 matrices applied ends the run with an error.
                if (applied != kMatrices) {
                    std::fprintf(stderr, "only %zu applied\n", applied);
                    return 1;
                }
                prepare_s += t1 - t0;
                apply_s += t2 - t1;
            }
            // Throughput counts the rounded-up parameters: the source's bytes per value for
            // preparation (4 for f32, 2 for bf16) and 2 output bytes per value for application.
            const double n = static_cast<double>(slices * kSlice);
            const double src_gb = n * static_cast<double>(dtype_size(source)) / 1e9;
            const double out_gb = n * 2 / 1e9;
            std::printf("%-4s source, %d thread(s): prepare %6.2f s (%6.2f GB/s of source), apply %6.2f s (%6.2f GB/s)\n",
                        std::string(dtype_name(source)).c_str(), threads, prepare_s, src_gb / prepare_s, apply_s,
                        out_gb / apply_s);
        }
    }
    return 0;
}
