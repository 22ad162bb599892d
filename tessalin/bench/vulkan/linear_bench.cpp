// linear_bench: the linear products on a Vulkan device, on the realistic model's shapes: the
// base LM's projections (1024 wide, FFN 4096, 16 heads of 64, 2 key/value heads) at a decode
// step's row, the estimator's doubled batch of 22 rows and a prefill of 256, and the VAE's
// point-wise 2048 x 2048 over 200 frames. Each beside its memory floor (its bytes at the rate
// the device copies a buffer, measured in the same run), with the cost of a dispatch in a chain,
// and both kernels around their switch. On llvmpipe the figures say how the path runs there,
// nothing of a GPU.
//
// SONAREL_DEVICE chooses the device as for the server (unset: the best Vulkan device, a software
// one included); SONAREL_DTYPE=float32 runs f32 weights.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "vulkan/kernels/linear.hpp"
#include "vulkan/kernels/linear_plan.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/runtime/staging.hpp"
#include "vulkan/support/bench_checks.hpp"
#include "vulkan/support/bench_device.hpp"

using namespace tessalin;
using namespace tessalin::vulkan;
using namespace tessalin::vulkan::bench;

namespace {

// A buffer of `bytes` on the device, filled with small values (f32 or f16 bits from a fixed
// sequence) through the staging buffer.
DeviceBuffer filled(CommandStream& stream, std::uint64_t bytes, bool halves) {
    DeviceBuffer buffer = check(stream.device().allocate(bytes, MemoryKind::Device), "allocating");
    Uploader uploader = check(Uploader::create(stream, std::min<std::uint64_t>(bytes, 8u << 20)), "staging");
    std::uint32_t state = static_cast<std::uint32_t>(bytes);
    check(uploader.write(buffer.view(),
                         [&](std::uint64_t, std::span<std::byte> out) -> Result<void> {
                             for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
                                 state = state * 1664525u + 1013904223u;
                                 // Values in [-1, 1): halves 0x3800 +- a mantissa, f32 likewise.
                                 const std::uint32_t word =
                                     halves ? (0x3800u | (state >> 22) | ((state >> 31) << 15)) |
                                                  ((0x3800u | ((state >> 12) & 0x3FFu)) << 16)
                                            : (0x3F000000u | (state >> 9)) ^ ((state & 1u) << 31);
                                 std::memcpy(out.data() + i, &word, 4);
                             }
                             return {};
                         }),
          "uploading");
    check(uploader.finish(), "uploading");
    return buffer;
}

struct Shape {
    const char* name;
    std::uint32_t rows;
    std::uint32_t in;
    std::uint32_t out;
    InputTransform transform = InputTransform::None;
};

struct Timing {
    double seconds = 0.0;         // per product, on the host's clock over a batch of them
    double device_seconds = 0.0;  // per product, from the device's timestamps (0: none)
};

class Bench {
public:
    Bench(std::shared_ptr<Device> device, ElementType type)
        : device_(std::move(device)), type_(type),
          stream_(check(CommandStream::create(device_), "making the command stream")) {}

    CommandStream& stream() { return *stream_; }

    // The rate at which the device copies a buffer: bytes read plus written per second.
    double copy_rate() {
        const std::uint64_t bytes = std::min<std::uint64_t>(256u << 20, device_->limits().max_memory_allocation_size / 2);
        DeviceBuffer a = check(device_->allocate(bytes, MemoryKind::Device), "allocating");
        DeviceBuffer b = check(device_->allocate(bytes, MemoryKind::Device), "allocating");
        stream_->fill(a.view(), 0x3C003C00u);
        check(stream_->wait(), "filling");
        double best = 1e30;
        for (int i = 0; i < 5; ++i) {
            const double start = now_seconds();
            stream_->copy(a.view(), b.view());
            check(stream_->wait(), "copying");
            best = std::min(best, now_seconds() - start);
        }
        return 2.0 * static_cast<double>(bytes) / best;
    }

    // Per product, `shape` recorded `repeats` times in one batch (each after the one before,
    // as a chain of dependent products runs; 0: as many as take about 0.2 s), the best of a few
    // batches.
    Timing time(const Shape& shape, const LinearPlan* plan, int repeats) {
        const std::uint32_t x_cols = shape.transform == InputTransform::SiluGate ? 2 * shape.in : shape.in;
        const std::uint32_t eb = element_bytes(type_);
        DeviceBuffer weight = filled(*stream_, std::uint64_t{shape.out} * shape.in * eb, type_ == ElementType::F16);
        DeviceBuffer gain = filled(*stream_, std::uint64_t{shape.in} * eb, type_ == ElementType::F16);
        DeviceBuffer x = filled(*stream_, std::uint64_t{shape.rows} * x_cols * 4, false);
        DeviceBuffer y = check(device_->allocate(std::uint64_t{shape.rows} * shape.out * 4, MemoryKind::Device),
                               "allocating");
        const WeightMatrix matrix{{{weight.view(), 0, shape.out}}, shape.out, shape.in, type_};
        LinearInput input;
        input.x = Activations::packed(x.view(), shape.rows, x_cols);
        input.transform = shape.transform;
        if (shape.transform == InputTransform::RmsNorm) {
            input.norm_gain = WeightVector{gain.view(), shape.in, type_};
            input.norm_eps = 1e-5f;
        }
        LinearOutput output;
        output.y = Activations::packed(y.view(), shape.rows, shape.out);
        const auto record = [&] {
            if (plan)
                record_linear_with_plan(*stream_, matrix, input, output, *plan);
            else
                record_linear(*stream_, matrix, input, output);
        };
        record();  // the pipeline is made, the memory touched
        check(stream_->wait(), "running");
        if (repeats == 0) {
            // As many as take about 0.2 s, at least 2 and at most 16.
            const double start = now_seconds();
            record();
            check(stream_->wait(), "running");
            repeats = static_cast<int>(std::clamp(0.2 / (now_seconds() - start), 2.0, 16.0));
        }
        // Host time over batches without timestamps, then the device's own times where it has them.
        Timing timing{1e30, 0.0};
        for (int batch = 0; batch < 3; ++batch) {
            const double start = now_seconds();
            for (int i = 0; i < repeats; ++i) record();
            check(stream_->wait(), "running");
            timing.seconds = std::min(timing.seconds, (now_seconds() - start) / repeats);
        }
        if (device_->limits().timestamps) {
            stream_->set_timing(true);
            for (int i = 0; i < repeats; ++i) record();
            check(stream_->wait(), "running");
            stream_->set_timing(false);
            std::vector<double> times;
            for (const DispatchTiming& t : stream_->take_timings()) times.push_back(t.nanoseconds);
            if (!times.empty()) {
                // The median dispatch, times the dispatches of one product.
                std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
                timing.device_seconds = times[times.size() / 2] * 1e-9 * static_cast<double>(times.size()) / repeats;
            }
        }
        return timing;
    }

    // The cost of one more dispatch in a chain: a tiny product recorded 1 and 201 times.
    double dispatch_cost() {
        const Shape tiny{"tiny", 1, 8, 8};
        const double one = time(tiny, nullptr, 1).seconds;
        const double many = time(tiny, nullptr, 201).seconds * 201;
        return (many - one) / 200;
    }

private:
    std::shared_ptr<Device> device_;
    ElementType type_;
    std::unique_ptr<CommandStream> stream_;
};

const char* kernel_name(const LinearPlan& plan) { return plan.kernel == LinearPlan::Kernel::Rows ? "rows" : "tiles"; }

void print_row(const Shape& shape, const char* kernel, const Timing& t, ElementType type, double copy_rate) {
    const double weight_bytes = double{1} * shape.out * shape.in * element_bytes(type);
    const std::uint32_t x_cols = shape.transform == InputTransform::SiluGate ? 2 * shape.in : shape.in;
    const double moved = weight_bytes + 4.0 * shape.rows * (x_cols + shape.out);
    const double flops = 2.0 * shape.rows * shape.in * shape.out;
    const double seconds = t.device_seconds > 0 ? t.device_seconds : t.seconds;
    std::printf("%-28s %5u %5u->%-5u %-5s %10.1f %10.1f %9.2f %9.2f %10.1f\n", shape.name, shape.rows, shape.in,
                shape.out, kernel, t.seconds * 1e6, t.device_seconds * 1e6, weight_bytes / seconds * 1e-9,
                flops / seconds * 1e-9, moved / copy_rate * 1e6);
}

}  // namespace

int main() {
    std::shared_ptr<Device> device = check(open_bench_device(), "opening the Vulkan device");
    const ElementType type = platform::environment_text("SONAREL_DTYPE") == "float32" ? ElementType::F32
                                                                                       : ElementType::F16;
    std::printf("%s; weights %s\n", device_and_cores_line(device->info()).c_str(),
                type == ElementType::F16 ? "f16" : "f32");
    Bench bench(std::move(device), type);
    const double copy_rate = bench.copy_rate();
    std::printf("buffer copy (floor): %.2f GB/s read and written; a dispatch in a chain: %.1f us\n\n",
                copy_rate * 1e-9, bench.dispatch_cost() * 1e6);

    std::printf("%-28s %5s %11s %-5s %10s %10s %9s %9s %10s\n", "product", "rows", "in->out", "kern", "us (host)",
                "us (dev)", "weight GB/s", "GFLOP/s", "floor us");
    const std::vector<Shape> shapes = {
        {"LM qkv, decode", 1, 1024, 1280, InputTransform::RmsNorm},
        {"LM o, decode", 1, 1024, 1024},
        {"LM gate_up, decode", 1, 1024, 8192, InputTransform::RmsNorm},
        {"LM down, decode", 1, 4096, 1024, InputTransform::SiluGate},
        {"estimator qkv, 22 rows", 22, 1024, 1280, InputTransform::RmsNorm},
        {"estimator o, 22 rows", 22, 1024, 1024},
        {"estimator gate_up, 22 rows", 22, 1024, 8192, InputTransform::RmsNorm},
        {"estimator down, 22 rows", 22, 4096, 1024, InputTransform::SiluGate},
        {"LM gate_up, prefill 256", 256, 1024, 8192, InputTransform::RmsNorm},
        {"LM down, prefill 256", 256, 4096, 1024, InputTransform::SiluGate},
        {"VAE point-wise, 200 frames", 200, 2048, 2048},
    };
    for (const Shape& shape : shapes) {
        const LinearPlan plan = plan_linear(bench.stream().device().limits(), shape.rows, shape.in, shape.out, type);
        print_row(shape, kernel_name(plan), bench.time(shape, nullptr, 0), type, copy_rate);
    }

    std::printf("\nthe switch between the kernels (now at %u rows), LM o 1024 -> 1024:\n", kRowsKernelMaxRows);
    for (std::uint32_t rows : {1u, 2u, 4u, 8u, 12u, 16u, 22u}) {
        const Shape shape{"LM o", rows, 1024, 1024};
        const DeviceLimits& limits = bench.stream().device().limits();
        if (rows <= 16) {
            const LinearPlan rows_plan = plan_rows_kernel(limits, std::min(rows, kRowsKernelMaxRows), 1024, type);
            print_row(shape, "rows", bench.time(shape, &rows_plan, 0), type, copy_rate);
        }
        const LinearPlan tiles_plan = plan_tiles_kernel(limits, rows, 1024, 1024, type);
        print_row(shape, "tiles", bench.time(shape, &tiles_plan, 0), type, copy_rate);
    }
    return 0;
}
