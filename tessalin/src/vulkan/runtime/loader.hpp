#pragma once

// The Vulkan loader (libvulkan.so.1; vulkan-1.dll on Windows), opened at run time so that the
// programs start and run on the CPU on a machine without it.

#include <memory>

#include "error/voxcpm_error.hpp"
#include "platform/shared_library.hpp"
#include "vulkan/runtime/vulkan_headers.hpp"

namespace tessalin::vulkan {

class Loader {
public:
    // Opens the system's loader. Unsupported "no Vulkan loader on this system (<reason>)" when it
    // is missing or lacks vkGetInstanceProcAddr.
    static Result<std::shared_ptr<const Loader>> open();

    PFN_vkGetInstanceProcAddr get_instance_proc_addr() const { return get_instance_proc_addr_; }

private:
    Loader(platform::SharedLibrary library, PFN_vkGetInstanceProcAddr entry)
        : library_(std::move(library)), get_instance_proc_addr_(entry) {}

    platform::SharedLibrary library_;
    PFN_vkGetInstanceProcAddr get_instance_proc_addr_;
};

}  // namespace tessalin::vulkan
