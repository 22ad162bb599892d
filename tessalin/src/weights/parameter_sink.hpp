#pragma once

// Where the values of a model tree on the meta device go: a device that keeps its parameters in
// its own memory takes each parameter's bytes from the load as a source of byte ranges, so that
// it can stream them through a bounded buffer and no tensor is ever whole on the host.

#include <cstddef>
#include <functional>
#include <span>

#include <torch/types.h>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// The bytes of one value: `size` of them, row-major and little-endian, in the element type of
// the tensor they are for; `write` makes any range of them, [offset, offset + out.size()) within
// size, into `out` (each call reads what it needs from the checkpoint, or computes it). Its
// error, an I/O error when the file can no longer be read, leaves `out` incomplete.
struct ByteSource {
    std::size_t size = 0;
    std::function<Result<void>(std::size_t offset, std::span<std::byte> out)> write;
};

class ParameterSink {
public:
    virtual ~ParameterSink() = default;

    // The values of `tensor`, a parameter or a constant table of the tree as the tree holds it
    // (a meta tensor: its shape and element type, no memory), to be written in full. A tensor
    // that comes again (a later checkpoint file holds it too) takes the later bytes. An error (the source's, or the device's own: its memory exhausted,
    // the device lost) ends the load, which then keeps nothing.
    virtual Result<void> take(const torch::Tensor& tensor, const ByteSource& bytes) = 0;
};

}  // namespace tessalin
