// Weight preparation throughput: converts a full-size synthetic tensor set (f32 and bf16
// sources) to the 16-bit compute types, with one worker thread and with all of them.
// Usage: weights_bench [parameters, default 2e9]. Converts tensor by tensor (2048 x 2048 each)
// so memory stays bounded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include "weights/float16.hpp"
#include "weights/weight_preparation.hpp"

using namespace tessalin;

namespace {

// 2^22 = 4,194,304 elements, which is 16 MB as f32 and 8 MB as bf16. Both source slices are built
// once and reused for every chunk.
constexpr std::uint64_t kSliceElements = 1ull << 22;  // one 2048 x 2048 matrix, a typical tensor

std::vector<std::byte> f32_slice(std::uint64_t count) {
    std::vector<std::byte> bytes(count * 4);
    for (std::uint64_t i = 0; i < count; ++i) {
        // i % 20011 runs from 0 to 20010, so v spans about -1.70 to +1.70 in steps of 1.7e-4 and
        // repeats every 20011 elements. The source is therefore not one repeated value.
        const float v = static_cast<float>(static_cast<std::int64_t>(i % 20011) - 10005) * 1.7e-4f;
        std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
    return bytes;
}

std::vector<std::byte> bf16_of(const std::vector<std::byte>& f32) {
    // Half the byte count, since each 4-byte float becomes 2 bytes.
    std::vector<std::byte> out(f32.size() / 2);
    for (std::size_t i = 0; i < f32.size() / 4; ++i) {
        float v;
        std::memcpy(&v, f32.data() + 4 * i, 4);
        const std::uint16_t b = f32_to_bf16_bits(v);
        std::memcpy(out.data() + 2 * i, &b, 2);
    }
    return out;
}

template <class F>
double seconds(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    // Read with atof so that counts like 2e9 work; the double is then truncated to an integer.
    const std::uint64_t params = argc > 1 ? static_cast<std::uint64_t>(std::atof(argv[1])) : 2'000'000'000ull;
    // On a machine where TBB's default concurrency is 1, both passes below run with one thread.
    const int all = oneapi::tbb::info::default_concurrency();
    std::printf("parameters: %llu, slices of %llu, F16C: %s\n", static_cast<unsigned long long>(params),
                static_cast<unsigned long long>(kSliceElements),
                best_conversion_path() == ConversionPath::F16c ? "yes" : "no");
    std::fflush(stdout);
    const auto f32 = f32_slice(kSliceElements);
    const auto bf16 = bf16_of(f32);
    struct Job {
        const char* what;
        const std::vector<std::byte>* source;
        std::vector<std::byte> (*run)(const std::vector<std::byte>&);
    };
    const Job jobs[] = {
        {"f32 -> f16 (best path)", &f32, [](const std::vector<std::byte>& s) { return convert_f32_to_f16(s); }},
        {"f32 -> f16 (software)", &f32,
         [](const std::vector<std::byte>& s) { return convert_f32_to_f16(s, ConversionPath::Software); }},
        {"bf16 -> f16 (best path)", &bf16, [](const std::vector<std::byte>& s) { return convert_bf16_to_f16(s); }},
        {"f32 -> bf16", &f32, [](const std::vector<std::byte>& s) { return convert_f32_to_bf16(s); }},
    };
    for (const Job& job : jobs) {
        for (const int threads : {1, all}) {
            // The arena limits the conversion run inside execute to `threads` workers.
            oneapi::tbb::task_arena arena(threads);
            double total = 0;
            std::uint64_t done = 0;
            while (done < params) {
                // The last chunk is shorter when params is not a multiple of kSliceElements. For
                // 2e9, that is 476 full slices of 4,194,304 (1,996,488,704 elements) plus
                // 3,511,296.
                const std::uint64_t n = std::min(kSliceElements, params - done);
                // Element size follows which source the job points at: 4 bytes for f32, 2 for
                // bf16.
                const std::span<const std::byte> src(job.source->data(), n * (job.source == &f32 ? 4 : 2));
                // The copy is made outside the timed call, so only the conversion and its output's
                // allocation and release are timed.
                std::vector<std::byte> copy(src.begin(), src.end());
                total += seconds([&] { arena.execute([&] { auto out = job.run(copy); (void)out; }); });
                done += n;
            }
            // Throughput counts source bytes, so 2e9 f32 parameters are 8 GB.
            const double in_gb = static_cast<double>(params) * (job.source == &f32 ? 4 : 2) / 1e9;
            std::printf("%-26s %2d thread(s): %7.2f s, %6.2f GB/s of source\n", job.what, threads, total, in_gb / total);
            std::fflush(stdout);
        }
    }
    return 0;
}
