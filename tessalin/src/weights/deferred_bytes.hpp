#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "weights/raw_tensor.hpp"

namespace tessalin {

// Tensor bytes made only when the tensor is applied, and then straight into the memory that
// keeps them (the parameter's own storage), so that no buffer of their own is allocated, touched
// and copied once more: a conversion to the device's float type, a folded weight-norm pair, the
// parts of a fused projection one after the other. Copies share one recipe; an empty value
// (present() false) stands for none.
class DeferredBytes {
public:
    // Writes exactly `size` bytes into the span it is given (which holds that many), spreading
    // the work over oneTBB's pool in fixed chunks: the bytes never depend on the thread count.
    // Fails when its source cannot be read (a file that shrank): the span is then incomplete.
    using Writer = std::function<Result<void>(std::span<std::byte> out)>;

    DeferredBytes() = default;
    DeferredBytes(std::size_t size, Writer write);

    bool present() const { return write_ != nullptr; }
    std::size_t size() const { return size_; }

    // Makes the bytes into `out`; callers give it exactly size() bytes (nothing is written into
    // a span of another size). The writer's error when its source cannot be read.
    Result<void> write_into(std::span<std::byte> out) const;
    // Makes the bytes into a buffer of their own.
    Result<std::vector<std::byte>> materialize() const;

private:
    std::size_t size_ = 0;
    std::shared_ptr<const Writer> write_;
};

// Copies the first to.size() bytes of `from` into `to` in chunks over oneTBB's pool: into
// fresh memory, the first touch of its pages is most of the cost, and it spreads over the cores.
// The first chunk that cannot be read fails the copy (the chunks not started yet are skipped).
Result<void> copy_in_chunks(const MappedBytes& from, std::span<std::byte> to);

}  // namespace tessalin
