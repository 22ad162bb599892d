/*
 * Implements the host device's load and backend. factory gives each load a fresh HostDeviceMemory,
 * take copies each value through the load's staging buffer into that memory or only counts it, and
 * finish hands the same memory to a backend whose passes all fail as unsupported. Because the
 * memory is shared, what a load kept stays alive while the backend or HostDevice::last holds it.
 * Its held bytes count in the device's live total until the last owner drops it.
 */
#include "tools/host_device.hpp"

#include <algorithm>
#include <span>

namespace tessalin {

namespace {

// Names its device; runs nothing. Keeps its load's memory, as a device's backend keeps the weights.
class HostDeviceBackend final : public ModelBackend {
public:
    HostDeviceBackend(const ComputeDevice& device, std::shared_ptr<HostDeviceMemory> memory)
        : device_(device), memory_(std::move(memory)) {}

    const ComputeDevice& device() const override { return device_; }
    // Inputs are always expected on the CPU as float, whatever device this backend names.
    ComputeDevice input_device() const override { return ComputeDevice{c10::Device(c10::kCPU), c10::kFloat}; }
    Result<GenerateOutput> generate(const ModelInputs&, const GenerateSettings&, const CancelPoller&, ProgressTracker*,
                                    std::optional<std::vector<std::uint64_t>>) const override {
        return std::unexpected(none());
    }
    Result<torch::Tensor> encode_audio(std::vector<float>) const override { return std::unexpected(none()); }
    Result<std::vector<float>> decode_latents(const torch::Tensor&) const override { return std::unexpected(none()); }

private:
    static VoxCpmError none() { return VoxCpmError::unsupported("the host stand-in of a device runs no passes"); }

    ComputeDevice device_;
    std::shared_ptr<HostDeviceMemory> memory_;
};

class HostDeviceLoad final : public DeviceModelLoad {
public:
    HostDeviceLoad(const ComputeDevice& device, std::shared_ptr<HostDeviceMemory> memory, std::size_t staging_bytes,
                   bool keep_values, HostDeviceFault fault)
        : device_(device),
          memory_(std::move(memory)),
          staging_(staging_bytes),
          keep_values_(keep_values),
          fault_(std::move(fault)) {}

    Result<void> take(const torch::Tensor& tensor, const ByteSource& bytes) override {
        // taken_ counts every call, failed ones included, so the fault sees how many values were
        // offered before this one. A faulting value fails before any byte is written or counted.
        if (fault_ && fault_(tensor, taken_++)) return std::unexpected(VoxCpmError::other("the device ran out of memory"));
        std::vector<std::byte> value(keep_values_ ? bytes.size : 0);
        // The source is written one staging buffer at a time; with 64 KiB staging a 150000-byte
        // value goes in ranges of 65536, 65536 and 18928 bytes. A write error returns at once and
        // leaves taken and the kept values as they were.
        for (std::size_t at = 0; at < bytes.size; at += staging_.size()) {
            const std::size_t n = std::min(staging_.size(), bytes.size - at);
            if (auto written = bytes.write(at, std::span(staging_).first(n)); !written) return written;
            if (keep_values_) std::copy_n(staging_.begin(), n, value.begin() + static_cast<std::ptrdiff_t>(at));
        }
        memory_->taken += bytes.size;
        if (!keep_values_) return {};
        // Values are keyed by the tensor's impl pointer, so taking the same tensor again replaces
        // its bytes, and held and live move only by the size difference; e.g. 100 bytes replaced
        // by 60 gives grown -40.
        std::vector<std::byte>& kept = memory_->values[tensor.unsafeGetTensorImpl()];
        const auto grown = static_cast<std::int64_t>(value.size()) - static_cast<std::int64_t>(kept.size());
        kept = std::move(value);
        memory_->held += grown;
        *memory_->live += grown;
        return {};
    }

    Result<std::unique_ptr<ModelBackend>> finish(std::shared_ptr<const VoxCpm2Model>) override {
        // The model argument is ignored; the backend keeps only the device and the shared memory.
        return std::make_unique<HostDeviceBackend>(device_, memory_);
    }

private:
    ComputeDevice device_;
    std::shared_ptr<HostDeviceMemory> memory_;
    std::vector<std::byte> staging_;
    bool keep_values_;
    HostDeviceFault fault_;
    int taken_ = 0;
};

}  // namespace

DeviceModelFactory HostDevice::factory() {
    // The lambda captures this, so the HostDevice must outlive every call. staging_bytes,
    // keep_values and fault are read at each call, so changes to them apply to later loads. Each
    // call points its memory at this device's live counter and replaces last.
    return [this](const VoxCpm2Model&, const ComputeDevice& device) -> Result<std::unique_ptr<DeviceModelLoad>> {
        auto memory = std::make_shared<HostDeviceMemory>();
        memory->live = &live;
        last = memory;
        return std::make_unique<HostDeviceLoad>(device, memory, staging_bytes, keep_values, fault);
    };
}

}  // namespace tessalin
