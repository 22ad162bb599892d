/*
 * Fuzzes the zip reader: for an input that opens, each entry that reads must come back at exactly
 * the uncompressed size its directory states, or the run traps.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "weights/readers/zip_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    auto archive = tessalin::ZipArchive::open(bytes);
    if (!archive) return 0;
    for (const auto& entry : archive->entries()) {
        auto read = archive->read(entry);
        if (read && read->bytes().size() != entry.uncompressed_size) __builtin_trap();
    }
    return 0;
}
