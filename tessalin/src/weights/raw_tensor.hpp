#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/voxcpm_error.hpp"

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

// Copies the bytes of a piece (a span inside a mapped file) into `out` by reading the file
// itself at the piece's offset, never through the map: that is much cheaper than faulting the
// map's pages in, and a file that has shrunk gives an error instead of a fault.
using PieceReader = std::function<std::expected<void, IoError>(std::span<const std::byte> piece, std::span<std::byte> out)>;

// Tensor bytes left where a mapped checkpoint file holds them instead of copied out: the
// concatenation of `pieces`, readable while `keep` lives. A tensor whose bytes are in place
// has at least one piece; one that owns its bytes has none. With a `reader` the pieces lie in a
// mapped file and every copy out of them goes through it: their memory is never touched, and a
// failed read is the copy's error. Without one they are memory of the tensor's own.
struct MappedBytes {
    std::vector<std::span<const std::byte>> pieces;
    std::shared_ptr<const void> keep;
    std::shared_ptr<const PieceReader> reader{};

    bool in_place() const { return !pieces.empty(); }
    // In place in a mapped file, read only through `reader`.
    bool in_file() const { return in_place() && reader != nullptr; }
    std::size_t size() const;
    // The bytes copied out into one buffer.
    Result<std::vector<std::byte>> gather() const;
    // Copies out.size() bytes of the concatenation, from `offset` on, into `out`; the reader's
    // error when it fails (`out` then holds no defined bytes).
    Result<void> copy_out(std::size_t offset, std::span<std::byte> out) const;
    // Bytes [offset, offset + length) of the concatenation: their span itself when they lie in
    // one piece and there is no reader, else copied into `scratch`.
    Result<std::span<const std::byte>> view(std::size_t offset, std::size_t length,
                                            std::vector<std::byte>& scratch) const;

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
