/*
 * Tables the safetensors dtypes by code and implements MappedBytes, a tensor's bytes as a sequence
 * of pieces. The pieces are either memory of the tensor's own or spans of a mapped file that are
 * read through a reader. copy_out is the one routine that walks the pieces; gather and view build
 * on it. The file also formats shapes and counts elements with a 64-bit overflow check.
 */
#include "weights/raw_tensor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tessalin {

namespace {
struct DtypeInfo {
    std::string_view name;
    std::size_t size;
};
// The table is indexed by the DtypeCode value, so its order must match the enum; at() throws
// std::out_of_range for a code past the table.
constexpr std::array<DtypeInfo, kDtypeCodeCount> kDtypes{{
    {"BOOL", 1}, {"U8", 1}, {"I8", 1}, {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2}, {"F16", 2},
    {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4}, {"F64", 8}, {"I64", 8}, {"U64", 8},
}};
}  // namespace

std::string_view dtype_name(DtypeCode code) { return kDtypes.at(static_cast<std::size_t>(code)).name; }

std::size_t dtype_size(DtypeCode code) { return kDtypes.at(static_cast<std::size_t>(code)).size; }

// A linear, case-sensitive search for an exact match; the position found is the code.
std::optional<DtypeCode> dtype_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kDtypes.size(); ++i)
        if (kDtypes[i].name == name) return static_cast<DtypeCode>(i);
    return std::nullopt;
}

std::size_t MappedBytes::size() const {
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece.size();
    return total;
}

Result<std::vector<std::byte>> MappedBytes::gather() const {
    std::vector<std::byte> out(size());
    if (auto copied = copy_out(0, out); !copied) return std::unexpected(std::move(copied).error());
    return out;
}

Result<void> MappedBytes::copy_out(std::size_t offset, std::span<std::byte> out) const {
    for (const auto& piece : pieces) {
        if (out.empty()) return {};
        // Skips the whole pieces that lie before the offset: with pieces of 4 and 6 bytes and an
        // offset of 5, copying starts at byte 1 of the second piece.
        if (offset >= piece.size()) {
            offset -= piece.size();
            continue;
        }
        // Takes as much of this piece as `out` still needs, which is at most the rest of the
        // piece.
        const std::span<const std::byte> part = piece.subspan(offset, std::min(piece.size() - offset, out.size()));
        if (reader) {
            // A piece of a mapped file: read from the file, never through the map.
            if (auto read = (*reader)(part, out.first(part.size())); !read)
                return std::unexpected(VoxCpmError(std::move(read).error()));
        } else {
            std::memcpy(out.data(), part.data(), part.size());
        }
        out = out.subspan(part.size());
        offset = 0;
    }
    return {};
}

Result<std::span<const std::byte>> MappedBytes::view(std::size_t offset, std::size_t length,
                                                     std::vector<std::byte>& scratch) const {
    // The zero-copy path applies only without a reader and only when the whole range lies inside
    // one piece; a range that straddles pieces breaks out to the copy into scratch.
    if (!reader) {
        std::size_t at = offset;
        for (const auto& piece : pieces) {
            if (at < piece.size() && length <= piece.size() - at) return piece.subspan(at, length);
            if (at < piece.size()) break;
            at -= piece.size();
        }
    }
    scratch.resize(length);
    if (auto copied = copy_out(offset, scratch); !copied) return std::unexpected(std::move(copied).error());
    return std::span<const std::byte>(scratch);
}

MappedBytes MappedBytes::owning(std::vector<std::byte> bytes) {
    auto kept = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
    return MappedBytes{{std::span<const std::byte>(*kept)}, kept};
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    text += ']';
    return text;
}

std::optional<std::uint64_t> element_count(const std::vector<std::uint64_t>& shape) {
    std::uint64_t count = 1;
    for (const std::uint64_t size : shape) {
        // The check runs before the multiplication. A zero size makes the count 0 and skips the
        // check, and an empty shape keeps the count at 1.
        if (size != 0 && count > std::numeric_limits<std::uint64_t>::max() / size) return std::nullopt;
        count *= size;
    }
    return count;
}

}  // namespace tessalin
