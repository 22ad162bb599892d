#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalin {

// Element types of checkpoint tensors. The code is the position in the safetensors
// format's dtype table; every stage of the weight path names element types by it.
enum class DtypeCode : std::uint8_t {
    BOOL = 0,
    U8 = 1,
    I8 = 2,
    F8_E5M2 = 3,
    F8_E4M3 = 4,
    I16 = 5,
    U16 = 6,
    F16 = 7,
    BF16 = 8,
    I32 = 9,
    U32 = 10,
    F32 = 11,
    F64 = 12,
    I64 = 13,
    U64 = 14,
};

inline constexpr std::size_t kDtypeCodeCount = 15;

// "BOOL", "U8", ... as the safetensors format writes them.
std::string_view dtype_name(DtypeCode code);
// Element size in bytes.
std::size_t dtype_size(DtypeCode code);
// The code for a safetensors dtype name, or none.
std::optional<DtypeCode> dtype_from_name(std::string_view name);

// A shape as its sizes in square brackets separated by ", ", e.g. "[2048, 512]".
std::string shape_text(const std::vector<std::uint64_t>& shape);
// The number of elements a shape covers (1 for a scalar); nothing when it overflows 64 bits.
std::optional<std::uint64_t> element_count(const std::vector<std::uint64_t>& shape);

// Tensor bytes left where a mapped checkpoint file holds them instead of copied out: the
// concatenation of `pieces`, readable while `keep` lives. A tensor whose bytes are in place
// has at least one piece; one that owns its bytes has none.
struct MappedBytes {
    std::vector<std::span<const std::byte>> pieces;
    std::shared_ptr<const void> keep;

    bool in_place() const { return !pieces.empty(); }
    std::size_t size() const;
    // The bytes copied out into one buffer.
    std::vector<std::byte> gather() const;

    // A buffer of its own as one piece that keeps it alive, for code that reads either kind.
    static MappedBytes owning(std::vector<std::byte> bytes);
};

// One tensor as read from a checkpoint file. Owns all of its parts, or leaves its bytes in
// the mapped file (`mapped`), in which case `data` stays empty.
struct RawTensor {
    std::string name;                  // the key as read (after a PyTorch reader's prefix rule)
    std::vector<std::uint64_t> shape;  // outermost first; empty for a scalar
    DtypeCode dtype = DtypeCode::F32;
    std::vector<std::byte> data;       // row-major, little-endian
    MappedBytes mapped{};              // the bytes in place instead of `data`, when it has pieces

    std::size_t byte_length() const { return mapped.in_place() ? mapped.size() : data.size(); }
};

}  // namespace tessalin
