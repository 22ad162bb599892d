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

// The same checks in two steps, for a file read piece by piece: the first three, given the
// file's first bytes (at most 8 are looked at) and its length, give the header length n; the
// others, given the n header bytes that follow them, give the index.
std::expected<std::uint64_t, SafetensorsError> safetensors_header_length(std::span<const std::byte> start,
                                                                         std::uint64_t file_length);
std::expected<SafetensorsIndex, SafetensorsError> parse_safetensors_header(std::span<const std::byte> header,
                                                                           std::uint64_t file_length);

}  // namespace tessalin
