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
// keeps them (the parameter's own storage, or a device's staging buffer a range at a time), so
// that no buffer of their own is allocated, touched and copied once more: a conversion to the
// device's float type, a folded weight-norm pair, the parts of a fused projection one after the
// other. Copies share one recipe; an empty value (present() false) stands for none.
class DeferredBytes {
public:
    // Writes the bytes [offset, offset + out.size()) of the whole into `out` (the range lies
    // within size()), spreading the work over oneTBB's pool in fixed chunks: the bytes never
    // depend on the thread count, nor on the ranges they are asked for in. Fails when its source
    // cannot be read (a file that shrank): the span is then incomplete.
    using Writer = std::function<Result<void>(std::size_t offset, std::span<std::byte> out)>;

    DeferredBytes() = default;
    DeferredBytes(std::size_t size, Writer write);

    bool present() const { return write_ != nullptr; }
    std::size_t size() const { return size_; }

    // Makes the bytes into `out`; callers give it exactly size() bytes (nothing is written into
    // a span of another size). The writer's error when its source cannot be read.
    Result<void> write_into(std::span<std::byte> out) const;
    // Makes the bytes [offset, offset + out.size()) into `out`; a range past size() writes
    // nothing and is an error.
    Result<void> write_range(std::size_t offset, std::span<std::byte> out) const;
    // Makes the bytes into a buffer of their own.
    Result<std::vector<std::byte>> materialize() const;

private:
    std::size_t size_ = 0;
    std::shared_ptr<const Writer> write_;
};

// Nothing when [offset, offset + length) lies within `size` bytes, else the error that names
// the range.
Result<void> check_byte_range(std::size_t offset, std::size_t length, std::size_t size);

// Makes the bytes [offset, offset + out.size()) of a whole cut into units of `unit` bytes (an
// element, a row) that `whole` makes only whole: whole(first, span) writes the units first,
// first + 1, ... that fill its span. A unit the range cuts into at either end is made into a
// scratch unit of its own and the part the range covers copied out.
using UnitWriter = std::function<Result<void>(std::size_t first_unit, std::span<std::byte> out)>;
Result<void> write_in_units(std::size_t unit, std::size_t offset, std::span<std::byte> out, const UnitWriter& whole);

// Copies the to.size() bytes of `from` that start at `offset` into `to` in chunks over oneTBB's
// pool: into fresh memory, the first touch of its pages is most of the cost, and it spreads over
// the cores. The first chunk that cannot be read fails the copy (the chunks not started yet are
// skipped). A range past the end of `from` copies only what is there.
Result<void> copy_in_chunks(const MappedBytes& from, std::size_t offset, std::span<std::byte> to);

}  // namespace tessalin
