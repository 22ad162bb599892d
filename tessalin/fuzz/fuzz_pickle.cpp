#include <cstddef>
#include <cstdint>
#include <span>

#include "weights/readers/pickle_reader.hpp"
#include "weights/readers/torch_checkpoint.hpp"

// The first byte picks the layer: the bare pickle reader, or a whole checkpoint archive (zip
// directory, data.pkl, flattening and the materialisation of every tensor).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
    tessalin::PickleLimits limits;
    limits.max_stack = 1 << 12;
    limits.max_memo = 1 << 12;
    limits.max_values = 1 << 16;
    if (data[0] & 1) {
        auto checkpoint = tessalin::TorchCheckpoint::open_bytes(bytes);
        if (!checkpoint) return 0;
        for (const auto& [key, entry] : checkpoint->entries()) (void)checkpoint->materialize(entry);
    } else {
        (void)tessalin::unpickle(bytes, limits);
    }
    return 0;
}
