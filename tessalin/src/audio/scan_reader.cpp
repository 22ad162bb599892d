#include "audio/scan_reader.hpp"

#include <cstdio>

extern "C" {
#include <libavformat/avio.h>
}

namespace tessalin {

ScanReader::ScanReader(ByteSource& source) : source_(source) {
    const std::int64_t size = source_.seek(0, AVSEEK_SIZE);
    size_ = size > 0 ? size : 0;
}

bool ScanReader::read(std::int64_t at, std::span<std::uint8_t> into) {
    if (at < 0 || source_.seek(at, SEEK_SET) != at) return false;
    for (std::size_t done = 0; done < into.size();) {
        const int count = source_.read(into.data() + done, static_cast<int>(into.size() - done));
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::uint8_t byte : bytes) value = value << 8 | byte;
    return value;
}

std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i > 0; --i) value = value << 8 | bytes[i - 1];
    return value;
}

}  // namespace tessalin
