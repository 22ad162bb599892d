#pragma once

// A pickle reader that interprets the opcodes of protocols 2 to 5 without executing anything.
// Globals are only named: the few callables a PyTorch state dict uses (OrderedDict, the tensor
// and parameter rebuilders) are recognised, every other global gives an opaque value, and the
// storages of tensors come from persistent ids. Values live in one arena and refer to each
// other by index, so self-referencing pickles cannot build ownership cycles.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tessalin {

using PickleId = std::uint32_t;

struct PickleValue {
    enum class Kind {
        None,
        Bool,
        Int,
        BigInt,   // an integer wider than 64 bits (its bytes are dropped)
        Float,
        String,   // text or bytes
        Tuple,
        List,
        Dict,     // keys and values in insertion order
        Global,   // a named global that is not called
        Opaque,   // the result of calling an unknown global
        Storage,  // a tensor storage named by a persistent id
        Tensor,
    };
    Kind kind = Kind::None;
    std::int64_t integer = 0;  // Bool, Int; for Storage the element count
    double real = 0.0;
    std::string text;            // String; Global "module.name"; Storage its key
    std::string storage_class;   // Storage: e.g. "FloatStorage"
    std::vector<PickleId> items; // Tuple, List; Dict as key, value, key, value ...; Tensor: its storage
    // Tensor: storage offset, then sizes, then strides (elements).
    std::uint64_t storage_offset = 0;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> strides;
};

struct PickleLimits {
    std::size_t max_stack = std::size_t{1} << 20;
    std::size_t max_memo = std::size_t{1} << 22;
    std::size_t max_values = std::size_t{1} << 24;
    std::size_t max_text = std::size_t{1} << 28;
};

struct UnpickledData {
    std::vector<PickleValue> values;
    PickleId root = 0;
    const PickleValue& at(PickleId id) const { return values[id]; }
};

// Interprets one pickle up to its STOP opcode. Errors are texts naming the fault and offset.
std::expected<UnpickledData, std::string> unpickle(std::span<const std::byte> bytes, const PickleLimits& limits = {});

}  // namespace tessalin
