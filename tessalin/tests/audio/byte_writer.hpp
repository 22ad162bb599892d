/*
 * Builds a byte buffer by appending in call order: integers of a chosen byte width in little- or
 * big-endian order, text without a terminator, raw bytes and runs of zeros. Each appending method
 * returns the writer so calls chain, and take() moves the finished bytes out.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessalin::crafted {

// Bytes written in order, numbers little- or big-endian: how the tests make files byte by byte.
class ByteWriter {
public:
    // Writes the low size bytes of value, lowest first, and drops the higher bytes: le(0x1234, 1)
    // gives 0x34.
    ByteWriter& le(std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        return *this;
    }
    ByteWriter& be(std::uint64_t value, int size) {
        for (int i = size - 1; i >= 0; --i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        return *this;
    }
    ByteWriter& text(std::string_view text) {
        for (char c : text) bytes_.push_back(static_cast<std::uint8_t>(c));
        return *this;
    }
    ByteWriter& raw(std::span<const std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    ByteWriter& zeros(std::size_t count) {
        bytes_.resize(bytes_.size() + count, 0);
        return *this;
    }
    std::size_t size() const { return bytes_.size(); }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace tessalin::crafted
