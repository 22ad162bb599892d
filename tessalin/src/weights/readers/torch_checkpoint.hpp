#pragma once

// A PyTorch checkpoint as torch.save writes it: a zip archive holding <name>/data.pkl (the
// pickled object) and one <name>/data/<key> entry per storage. Nested dicts of the pickle are
// flattened into dotted keys; every tensor found becomes an entry that can be materialised
// into contiguous bytes. Nothing of the pickle is ever executed. A checkpoint file is read at
// offsets (never through a memory map), so one that shrinks while it is read fails with the
// I/O error (ReadFailure::io_error) instead of faulting.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "weights/readers/read_failure.hpp"

namespace tessalin {

// Element types of PyTorch storages.
enum class TorchElementType {
    Float64,
    Float32,
    Float16,
    BFloat16,
    Int64,
    Int32,
    Int16,
    Int8,
    UInt64,
    UInt32,
    UInt16,
    UInt8,
    Bool,
    ComplexFloat64,
    ComplexFloat32,
    ComplexFloat16,
    QInt8,
    QUInt8,
    QInt32,
    QUInt4x2,
    QUInt2x4,
};

// The element type's name in its debug form, e.g. "BFloat16".
std::string_view debug_name(TorchElementType type);
std::size_t element_size(TorchElementType type);
bool is_quantized(TorchElementType type);

struct TorchTensorEntry {
    TorchElementType dtype = TorchElementType::Float32;
    std::string storage_key;
    std::uint64_t storage_elements = 0;  // as the pickle announces it
    std::uint64_t storage_offset = 0;    // in elements
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> strides;  // in elements
};

struct MaterializedTensor {
    TorchElementType dtype = TorchElementType::Float32;
    std::vector<std::uint64_t> shape;
    std::vector<std::byte> data;  // row-major contiguous
};

class TorchCheckpoint {
public:
    // Opens a checkpoint file: reads its zip directory and its pickle.
    static std::expected<TorchCheckpoint, ReadFailure> open(const std::filesystem::path& path);
    // Opens a checkpoint held in memory; the bytes must outlive the object.
    static std::expected<TorchCheckpoint, ReadFailure> open_bytes(std::span<const std::byte> bytes);

    TorchCheckpoint(TorchCheckpoint&&) noexcept;
    TorchCheckpoint& operator=(TorchCheckpoint&&) noexcept;
    ~TorchCheckpoint();

    // (key, entry) pairs in the pickle's order.
    const std::vector<std::pair<std::string, TorchTensorEntry>>& entries() const;

    // The entry's elements gathered into contiguous row-major bytes, after checking that the
    // view lies inside its storage. A contiguous view of a stored storage read by this tensor
    // alone is read from the file straight into the result.
    std::expected<MaterializedTensor, ReadFailure> materialize(const TorchTensorEntry& entry);

private:
    struct State;
    explicit TorchCheckpoint(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tessalin
