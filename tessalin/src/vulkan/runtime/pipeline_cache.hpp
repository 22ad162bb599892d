#pragma once

// A device's compute pipelines: made on first use, keyed by shader, layout and specialization
// constants, and kept until the device goes. Shader modules and layouts are shared among them;
// a VkPipelineCache in memory serves the compilations.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "vulkan/runtime/device_functions.hpp"
#include "vulkan/runtime/owned_handle.hpp"
#include "vulkan/runtime/pipeline.hpp"

namespace tessalin::vulkan {

class PipelineCache {
public:
    PipelineCache(const DeviceFunctions& functions, VkDevice device, std::uint32_t max_push_constant_bytes);
    ~PipelineCache();
    PipelineCache(const PipelineCache&) = delete;
    PipelineCache& operator=(const PipelineCache&) = delete;

    Result<const Pipeline*> get(const ShaderCode& code, const PipelineShape& shape,
                                std::span<const std::uint32_t> specialization);

private:
    using Key = std::tuple<const std::uint32_t*, std::uint32_t, std::uint32_t, std::vector<std::uint32_t>>;

    Result<VkShaderModule> module(const ShaderCode& code);
    Result<VkDescriptorSetLayout> set_layout(std::uint32_t storage_buffers);
    Result<VkPipelineLayout> layout(const PipelineShape& shape);

    const DeviceFunctions& functions_;
    VkDevice device_;
    std::uint32_t max_push_constant_bytes_;
    std::mutex mutex_;
    OwnedHandle<VkPipelineCache> cache_;
    std::map<const std::uint32_t*, OwnedHandle<VkShaderModule>> modules_;
    std::map<std::uint32_t, OwnedHandle<VkDescriptorSetLayout>> set_layouts_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, OwnedHandle<VkPipelineLayout>> layouts_;
    std::vector<OwnedHandle<VkPipeline>> handles_;  // destroyed first
    std::map<Key, std::unique_ptr<Pipeline>> pipelines_;
};

}  // namespace tessalin::vulkan
