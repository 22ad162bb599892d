/*
 * Wraps a device-level Vulkan handle together with the device and the destroy function needed to
 * free it, and calls that function once when the owner is reset, assigned over or destroyed. Moves
 * transfer the handle and leave the source null.
 */
#pragma once

// A device-level Vulkan handle owned by one object and destroyed with it.

#include <utility>

#include "vulkan/runtime/vulkan_headers.hpp"

namespace tessalin::vulkan {

template <class Handle>
class OwnedHandle {
public:
    // vkDestroyBuffer, vkFreeMemory, vkDestroyFence ... all take (device, handle, allocator).
    using Destroy = void(VKAPI_PTR*)(VkDevice, Handle, const VkAllocationCallbacks*);

    OwnedHandle() = default;
    OwnedHandle(VkDevice device, Handle handle, Destroy destroy) : device_(device), handle_(handle), destroy_(destroy) {}
    // The source keeps its device and destroy function but gets a null handle, so its reset and
    // destructor do nothing.
    OwnedHandle(OwnedHandle&& other) noexcept
        : device_(other.device_), handle_(std::exchange(other.handle_, VK_NULL_HANDLE)), destroy_(other.destroy_) {}
    // Destroys the currently held handle before taking the other's.
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            device_ = other.device_;
            handle_ = std::exchange(other.handle_, VK_NULL_HANDLE);
            destroy_ = other.destroy_;
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != VK_NULL_HANDLE; }
    void reset() {
        // Passes a null allocator, so handles wrapped here must have been created without
        // allocation callbacks.
        if (handle_ != VK_NULL_HANDLE) destroy_(device_, handle_, nullptr);
        handle_ = VK_NULL_HANDLE;
    }

private:
    VkDevice device_ = VK_NULL_HANDLE;
    Handle handle_ = VK_NULL_HANDLE;
    Destroy destroy_ = nullptr;
};

}  // namespace tessalin::vulkan
