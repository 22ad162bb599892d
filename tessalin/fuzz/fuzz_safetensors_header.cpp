#include <cstddef>
#include <cstdint>
#include <span>

#include "weights/readers/safetensors_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
    auto index = tessalin::parse_safetensors(file);
    if (index) {
        // A header that passes must describe bytes inside the file.
        for (const auto& entry : index->entries)
            if (index->data_start + entry.end > size) __builtin_trap();
    }
    return 0;
}
