/*
 * Opens the system's Vulkan loader library and takes from it vkGetInstanceProcAddr, the one entry
 * point through which every other Vulkan function is later found. Either failure becomes an
 * Unsupported error that names the reason.
 */
#include "vulkan/runtime/loader.hpp"

#include <string>

namespace tessalin::vulkan {

Result<std::shared_ptr<const Loader>> Loader::open() {
    const std::string file = platform::SharedLibrary::versioned_file_name("vulkan", 1);
    // The loader's drivers start threads of their own: it stays mapped until the process ends.
    auto library = platform::SharedLibrary::open(file, platform::SharedLibrary::Unloading::AtExit);
    if (!library)
        return std::unexpected(VoxCpmError::unsupported("no Vulkan loader on this system (" + library.error() + ")"));
    // A library without this symbol cannot act as a loader, so it is reported just like a missing
    // one.
    auto entry = library->symbol("vkGetInstanceProcAddr");
    if (!entry)
        return std::unexpected(VoxCpmError::unsupported("no Vulkan loader on this system (" + file +
                                                        " has no vkGetInstanceProcAddr: " + entry.error() + ")"));
    return std::shared_ptr<const Loader>(
        new Loader(std::move(*library), reinterpret_cast<PFN_vkGetInstanceProcAddr>(*entry)));
}

}  // namespace tessalin::vulkan
