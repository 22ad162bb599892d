#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "audio/metadata_scan.hpp"

// Whatever the bytes, the scans for a clip's metadata end, and FFmpeg is shown a stretch of the
// clip, read to its end at the size it is told.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessalin::ByteSource source = tessalin::ByteSource::from_bytes(std::span(data, size));
    tessalin::hide_metadata(source);
    const std::int64_t shown = source.seek(0, SEEK_END);
    if (shown < 0 || shown > static_cast<std::int64_t>(size) || source.seek(0, SEEK_SET) != 0) __builtin_trap();
    std::uint8_t buffer[4096];
    std::int64_t read = 0;
    for (int count; (count = source.read(buffer, sizeof buffer)) > 0;) read += count;
    if (read != shown) __builtin_trap();
    return 0;
}
