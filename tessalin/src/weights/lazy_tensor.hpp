#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "weights/deferred_bytes.hpp"
#include "weights/progress.hpp"
#include "weights/raw_tensor.hpp"
#include "weights/weight_preparation.hpp"

namespace tessalin {

// Tensor data as a producer hands it out. The bytes are shared, read-only: producing the
// same tensor twice shares one buffer instead of copying it. Bytes left in a mapped file come
// as `mapped` instead, and bytes made on demand as `deferred`, with `bytes` null.
struct TensorData {
    std::shared_ptr<const std::vector<std::byte>> bytes;
    std::vector<std::uint64_t> shape;
    DtypeCode dtype = DtypeCode::F16;
    MappedBytes mapped{};
    DeferredBytes deferred{};

    std::size_t byte_length() const;
    // Writes the bytes [offset, offset + out.size()) into `out`, whichever form they have (read
    // from the file for pieces of a mapped one, made for deferred ones); a range past
    // byte_length() writes nothing and is an error, and so is a file that can no longer be read.
    Result<void> write_range(std::size_t offset, std::span<std::byte> out) const;
    // The bytes as one shared buffer: `bytes` itself, or the pieces gathered or the deferred
    // bytes made into a new one (an I/O error when their file can no longer be read).
    Result<std::shared_ptr<const std::vector<std::byte>>> owned_bytes() const;
};

// A deferred producer of tensor data; may be called more than once.
using TensorProducer = std::shared_ptr<const std::function<Result<TensorData>()>>;

// A prepared tensor as handed to the parameter applier.
struct LazyTensor {
    std::uint64_t param_id = 0;                // fresh, random; 0 means none
    DtypeCode dtype = DtypeCode::F16;          // only element types the tensor library has
    std::vector<std::string> path;             // the name cut at every "." (empty pieces kept)
    std::vector<std::string> container_types;  // empty as made; the applier fills them in
    std::vector<std::uint64_t> shape;
    TensorProducer producer;

    // The path joined with ".".
    std::string name() const;
};

// The name cut at every "."; joining the pieces with "." gives it back.
std::vector<std::string> split_tensor_path(const std::string& name);

// A fresh random parameter id (never 0).
std::uint64_t fresh_param_id();

// Whether the tensor library can hold this element type (BOOL and the 8-bit floats it cannot).
bool has_tensor_element_type(DtypeCode dtype);

// Wraps one prepared tensor. Its producer shares the file's byte counter and, when there
// is a progress callback, reports lo + (hi - lo) * min(done / total, 1) each time it runs.
// Unsupported for an element type the tensor library lacks (the tensor is released).
Result<LazyTensor> raw_tensor_to_lazy(std::string name, PreparedTensor tensor, ByteCounter counter,
                                      ProgressCallback progress, std::uint64_t total, float lo, float hi);

// All prepared tensors of one file as deferred tensors sharing one fresh byte counter, whose
// total is the sum of their byte lengths; progress runs over [lo, hi] as they are produced.
// The first element type the tensor library lacks fails the whole file (Unsupported), and
// nothing is returned. The table is consumed.
Result<std::vector<LazyTensor>> lazy_tensors_of_file(PreparedTensors tensors, ProgressCallback progress, float lo,
                                                     float hi);

// Transposes a row-major [rows, cols] matrix of `width`-byte elements into [cols, rows].
// Widths 2, 4 and 8 go through 64 x 64 tiles, chunks of 64 output rows spread over
// oneTBB's pool; width 1 is an element loop on the calling thread.
std::vector<std::byte> transpose_matrix(const std::vector<std::byte>& source, std::uint64_t rows,
                                        std::uint64_t cols, std::size_t width);

// The [cols, rows] view of a 2-D tensor [rows, cols]; nothing is computed until its
// producer runs, which then transposes the wrapped producer's data.
LazyTensor transposed_view(const LazyTensor& tensor);

// Adapts checkpoint tensors to the layers of the module tree. Our Linear layers keep their
// weight as [out, in], the checkpoints' own layout, so a Linear weight is handed on as it is;
// norm layers that name their parameters gamma/beta get them under those names.
class TorchLayoutAdapter {
public:
    LazyTensor adapt(const LazyTensor& tensor) const;
    std::optional<std::string> alternative_param_name(std::string_view param_name,
                                                       std::string_view container_type) const;
    TorchLayoutAdapter clone() const { return *this; }
};

}  // namespace tessalin
