#pragma once

// Compute pipelines of the shaders built into the library.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "vulkan/runtime/vulkan_headers.hpp"

namespace tessalin::vulkan {

// A SPIR-V module compiled from our GLSL at build time (see vulkan/shaders/shader_registry.hpp,
// generated: one constant per shader and variant, e.g. shaders::linear_rows_f16).
struct ShaderCode {
    std::string_view name;
    std::span<const std::uint32_t> spirv;
};

// What a shader's pipeline layout holds: storage buffers at bindings 0..storage_buffers-1 of set
// 0, and a push-constant block of push_constant_bytes (a multiple of 4, at most 128).
struct PipelineShape {
    std::uint32_t storage_buffers = 0;
    std::uint32_t push_constant_bytes = 0;
};

class Pipeline {
public:
    std::string_view name() const { return name_; }
    const PipelineShape& shape() const { return shape_; }
    VkPipeline handle() const { return pipeline_; }
    VkPipelineLayout layout() const { return layout_; }
    VkDescriptorSetLayout set_layout() const { return set_layout_; }

private:
    friend class PipelineCache;
    std::string_view name_;
    PipelineShape shape_;
    VkPipeline pipeline_ = VK_NULL_HANDLE;
    VkPipelineLayout layout_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
};

class PipelineCache;  // a device's pipelines (pipeline.cpp); Device::pipeline reaches it

}  // namespace tessalin::vulkan
