#pragma once

// The loader's notice that it adds the layers VK_INSTANCE_LAYERS names: the tests ask for the
// validation layer that way, so this one message is what they expect rather than a fault.

#include <string_view>

namespace tessalin::vulkan::testing {

inline bool is_requested_layers_notice(std::string_view message) {
    return message.starts_with("env var 'VK_INSTANCE_LAYERS' defined and adding layers");
}

}  // namespace tessalin::vulkan::testing
