/*
 * Builds and caches a device's compute pipelines. `get` is the only entry point and holds the
 * mutex for the whole lookup or build, so `module`, `set_layout` and `layout` run only under that
 * lock. On a miss, `get` checks the push-constant size, then gets or makes the shader module, the
 * pipeline layout and, inside that, the descriptor set layout, then compiles the pipeline. Every
 * Vulkan object made here is owned by the cache, and each returned `Pipeline*` points into a map
 * node that stays put until the cache is destroyed.
 */
#include "vulkan/runtime/pipeline_cache.hpp"

#include <fmt/format.h>

#include "vulkan/runtime/vk_result.hpp"

namespace tessalin::vulkan {

PipelineCache::PipelineCache(const DeviceFunctions& functions, VkDevice device, std::uint32_t max_push_constant_bytes)
    : functions_(functions), device_(device), max_push_constant_bytes_(max_push_constant_bytes) {
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    VkPipelineCache cache = VK_NULL_HANDLE;
    // Without a cache the pipelines are still made, each compiled on its own.
    if (functions_.vkCreatePipelineCache(device_, &info, nullptr, &cache) == VK_SUCCESS)
        cache_ = OwnedHandle<VkPipelineCache>(device_, cache, functions_.vkDestroyPipelineCache);
}

// Pipelines are destroyed here, before the layouts and shader modules they were built from, which
// are only released after this body as members.
PipelineCache::~PipelineCache() {
    pipelines_.clear();
    handles_.clear();
}

Result<VkShaderModule> PipelineCache::module(const ShaderCode& code) {
    // Modules are keyed by the address of the SPIR-V words, not their content. Two `ShaderCode`
    // values over the same array share one module, whatever their names.
    if (auto it = modules_.find(code.spirv.data()); it != modules_.end()) return it->second.get();
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = code.spirv.size_bytes();
    info.pCode = code.spirv.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (const VkResult result = functions_.vkCreateShaderModule(device_, &info, nullptr, &module); result != VK_SUCCESS)
        return std::unexpected(vulkan_error(fmt::format("loading the shader {}", code.name), result));
    // The module is stored only after it was created successfully, so a failed load is attempted
    // again on the next call.
    modules_.emplace(code.spirv.data(), OwnedHandle<VkShaderModule>(device_, module, functions_.vkDestroyShaderModule));
    return module;
}

Result<VkDescriptorSetLayout> PipelineCache::set_layout(std::uint32_t storage_buffers) {
    // One layout per count of storage buffers. A count of 0 gives a layout with no bindings.
    if (auto it = set_layouts_.find(storage_buffers); it != set_layouts_.end()) return it->second.get();
    std::vector<VkDescriptorSetLayoutBinding> bindings(storage_buffers);
    for (std::uint32_t i = 0; i < storage_buffers; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = storage_buffers;
    info.pBindings = bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (const VkResult result = functions_.vkCreateDescriptorSetLayout(device_, &info, nullptr, &layout);
        result != VK_SUCCESS)
        return std::unexpected(vulkan_error("making a descriptor set layout", result));
    set_layouts_.emplace(storage_buffers,
                         OwnedHandle<VkDescriptorSetLayout>(device_, layout, functions_.vkDestroyDescriptorSetLayout));
    return layout;
}

Result<VkPipelineLayout> PipelineCache::layout(const PipelineShape& shape) {
    // Pipelines with equal buffer counts and push sizes share one layout, e.g. shapes {3, 16} from
    // two different shaders.
    const auto key = std::make_pair(shape.storage_buffers, shape.push_constant_bytes);
    if (auto it = layouts_.find(key); it != layouts_.end()) return it->second.get();
    auto set = set_layout(shape.storage_buffers);
    if (!set) return std::unexpected(set.error());
    VkPushConstantRange push{};
    push.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    push.offset = 0;
    push.size = shape.push_constant_bytes;
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = 1;
    info.pSetLayouts = &*set;
    // A size of 0 declares no range, so `push` is ignored even though its address is still passed.
    info.pushConstantRangeCount = shape.push_constant_bytes > 0 ? 1 : 0;
    info.pPushConstantRanges = &push;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (const VkResult result = functions_.vkCreatePipelineLayout(device_, &info, nullptr, &layout); result != VK_SUCCESS)
        return std::unexpected(vulkan_error("making a pipeline layout", result));
    layouts_.emplace(key, OwnedHandle<VkPipelineLayout>(device_, layout, functions_.vkDestroyPipelineLayout));
    return layout;
}

Result<const Pipeline*> PipelineCache::get(const ShaderCode& code, const PipelineShape& shape,
                                           std::span<const std::uint32_t> specialization) {
    std::lock_guard lock(mutex_);
    // The specialization values are copied into the key, so the caller's span need not outlive the
    // call.
    Key key{code.spirv.data(), shape.storage_buffers, shape.push_constant_bytes,
            std::vector<std::uint32_t>(specialization.begin(), specialization.end())};
    if (auto it = pipelines_.find(key); it != pipelines_.end()) return it->second.get();

    // This check runs only on a miss, because a key already in the map passed it when it was
    // built. For example, 18 bytes is rejected as not a multiple of 4, and 20 passes if the device
    // allows at least 20.
    if (shape.push_constant_bytes % 4 != 0 || shape.push_constant_bytes > max_push_constant_bytes_)
        return std::unexpected(VoxCpmError::other(
            fmt::format("the shader {} takes {} bytes of push constants; the Vulkan device allows {} (a multiple of 4)",
                        code.name, shape.push_constant_bytes, max_push_constant_bytes_)));
    auto shader = module(code);
    if (!shader) return std::unexpected(shader.error());
    auto pipeline_layout = layout(shape);
    if (!pipeline_layout) return std::unexpected(pipeline_layout.error());

    std::vector<VkSpecializationMapEntry> entries(specialization.size());
    // Constant i is read from byte offset i*4 with 4 bytes. For example, {64, 8} gives entries
    // {0,0,4} and {1,4,4} with dataSize 8, which the shader sees as constant_id 0 and 1.
    for (std::uint32_t i = 0; i < entries.size(); ++i) entries[i] = {i, i * 4, 4};
    VkSpecializationInfo constants{};
    constants.mapEntryCount = static_cast<std::uint32_t>(entries.size());
    constants.pMapEntries = entries.data();
    constants.dataSize = specialization.size_bytes();
    constants.pData = specialization.data();

    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = *shader;
    info.stage.pName = "main";
    info.stage.pSpecializationInfo = specialization.empty() ? nullptr : &constants;
    info.layout = *pipeline_layout;
    VkPipeline handle = VK_NULL_HANDLE;
    if (const VkResult result = functions_.vkCreateComputePipelines(device_, cache_.get(), 1, &info, nullptr, &handle);
        result != VK_SUCCESS)
        return std::unexpected(vulkan_error(fmt::format("making the pipeline of {}", code.name), result));
    // The handle is owned by `handles_` as soon as it exists, before the `Pipeline` record is
    // made.
    handles_.emplace_back(device_, handle, functions_.vkDestroyPipeline);

    auto pipeline = std::make_unique<Pipeline>();
    pipeline->name_ = code.name;
    pipeline->shape_ = shape;
    pipeline->pipeline_ = handle;
    pipeline->layout_ = *pipeline_layout;
    // The entry must exist here, because `layout(shape)` succeeded, which needs `set_layout` for
    // this count to have stored one either now or on an earlier call.
    pipeline->set_layout_ = set_layouts_.at(shape.storage_buffers).get();
    const Pipeline* made = pipeline.get();
    pipelines_.emplace(std::move(key), std::move(pipeline));
    return made;
}

}  // namespace tessalin::vulkan
