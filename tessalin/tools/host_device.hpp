#pragma once

// A stand-in, on the host, for a device that keeps a model's weights in its own memory, for the
// tests and benchmarks of loads onto a device (VoxCpm2Wrapper::load_onto): every value it takes
// goes through one staging buffer of a fixed size, a range at a time, as a device's uploads do,
// into memory of its own (or is only counted). The backend its loads finish with names the
// device and runs nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <torch/types.h>

#include "voxcpm2/wrapper/device_model_load.hpp"

namespace tessalin {

// What one load put on the host device: the values by the tensor they are for (when kept), and
// the bytes taken. Its bytes count in the device's `live` total while it lives.
struct HostDeviceMemory {
    std::unordered_map<const c10::TensorImpl*, std::vector<std::byte>> values;
    std::uint64_t taken = 0;
    std::atomic<std::int64_t>* live = nullptr;
    std::int64_t held = 0;

    HostDeviceMemory() = default;
    HostDeviceMemory(const HostDeviceMemory&) = delete;
    HostDeviceMemory& operator=(const HostDeviceMemory&) = delete;
    ~HostDeviceMemory() { *live -= held; }
};

// Whether the device fails on a value (the tensor it is for, and how many values came before it),
// with "the device ran out of memory".
using HostDeviceFault = std::function<bool(const torch::Tensor& tensor, int index)>;

class HostDevice {
public:
    explicit HostDevice(std::size_t staging_bytes = std::size_t{64} << 10, bool keep_values = true)
        : staging_bytes(staging_bytes), keep_values(keep_values) {}
    HostDevice(const HostDevice&) = delete;
    HostDevice& operator=(const HostDevice&) = delete;

    // Starts each load with memory of its own, which becomes `last`; the load and the backend it
    // finishes with share it.
    DeviceModelFactory factory();

    std::size_t staging_bytes;
    bool keep_values;
    HostDeviceFault fault;
    std::shared_ptr<HostDeviceMemory> last;
    std::atomic<std::int64_t> live{0};  // the bytes every load's memory still alive holds
};

}  // namespace tessalin
