#pragma once

// The safetensors layout: an 8-byte little-endian header length n, n bytes of JSON header, then
// the data section that the header's tensors tile exactly, in offset order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "error/library_errors.hpp"
#include "weights/raw_tensor.hpp"

namespace tessalin {

inline constexpr std::uint64_t kSafetensorsMaxHeaderLength = 100000000;

struct SafetensorsEntry {
    std::string name;
    DtypeCode dtype = DtypeCode::F32;
    std::vector<std::uint64_t> shape;
    std::uint64_t begin = 0;  // data-section offsets, end exclusive
    std::uint64_t end = 0;
};

// The checked header of one file: its tensors in header order and where the data section starts.
struct SafetensorsIndex {
    std::vector<SafetensorsEntry> entries;
    std::uint64_t data_start = 0;
};

// Checks the header and the data layout of a whole file's bytes, in this order: header too
// small, header too large, header length past the end, header not UTF-8, header not the
// required JSON form, tensors not tiling the data section, data section not fully covered.
std::expected<SafetensorsIndex, SafetensorsError> parse_safetensors(std::span<const std::byte> file);

}  // namespace tessalin
