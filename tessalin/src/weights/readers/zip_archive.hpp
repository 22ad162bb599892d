#pragma once

// A read-only zip container over bytes in memory or in a file read at offsets. The central
// directory gives each entry's sizes (ZIP64 included); the local header gives where its data
// starts. Entries may be stored, deflated or zstd-compressed; reading one never produces more
// bytes than the directory announces. Over a file, every byte is read positionally into a
// buffer of the archive's own (the directory, a local header, an entry's data), never through a
// map: a file that shrinks while it is read gives an I/O error, not a fault.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/io_error.hpp"
#include "weights/readers/read_failure.hpp"

namespace tessalin {

struct ZipEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;  // 0 stored, 8 deflate, 93 zstd
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
};

// The bytes of one entry: a view into the archive for stored entries, an owned buffer otherwise.
class ZipEntryData {
public:
    ZipEntryData() = default;
    explicit ZipEntryData(std::span<const std::byte> view) : view_(view) {}
    explicit ZipEntryData(std::vector<std::byte> owned) : owned_(std::move(owned)), view_(owned_) {}
    ZipEntryData(ZipEntryData&& other) noexcept { *this = std::move(other); }
    ZipEntryData& operator=(ZipEntryData&& other) noexcept {
        const bool owns = other.view_.data() == other.owned_.data() && !other.owned_.empty();
        owned_ = std::move(other.owned_);
        view_ = owns ? std::span<const std::byte>(owned_) : other.view_;
        other.view_ = {};
        return *this;
    }
    ZipEntryData(const ZipEntryData&) = delete;
    ZipEntryData& operator=(const ZipEntryData&) = delete;

    std::span<const std::byte> bytes() const { return view_; }

private:
    std::vector<std::byte> owned_;
    std::span<const std::byte> view_;
};

// Reads out.size() bytes of a file from `offset` on (a positional read); the I/O error when
// the read fails or the file ends first.
using ArchiveFileReader = std::function<std::expected<void, IoError>(std::uint64_t offset, std::span<std::byte> out)>;

class ZipArchive {
public:
    // Reads the central directory of an archive held in memory; the bytes must outlive the
    // object. Errors are texts that say what is wrong with the archive.
    static std::expected<ZipArchive, ReadFailure> open(std::span<const std::byte> archive);
    // Reads the central directory of an archive file of `size` bytes through `reader`; every
    // later read goes through it too. A failed read is the reader's I/O error.
    static std::expected<ZipArchive, ReadFailure> open(std::uint64_t size, ArchiveFileReader reader);

    const std::vector<ZipEntry>& entries() const { return entries_; }
    const ZipEntry* find(std::string_view name) const;

    // The entry's uncompressed bytes, checked against the directory's sizes: over memory, a
    // stored entry is a view into the archive; over a file, always a buffer of their own.
    std::expected<ZipEntryData, ReadFailure> read(const ZipEntry& entry) const;

    // Where a stored entry's data start in the archive, after the checks `read` makes of its
    // local header and sizes (the same errors); an entry of another method is no stored one.
    std::expected<std::uint64_t, ReadFailure> stored_data_offset(const ZipEntry& entry) const;
    // Copies out.size() bytes of the archive from `offset` on (a stored entry's bytes, say) into
    // `out`: from a file, a positional read straight into it. The range must lie in the archive.
    std::expected<void, ReadFailure> copy_range(std::uint64_t offset, std::span<std::byte> out) const;

private:
    ZipArchive(std::span<const std::byte> memory, std::uint64_t size, ArchiveFileReader reader)
        : memory_(memory), size_(size), reader_(std::move(reader)) {}

    static std::expected<ZipArchive, ReadFailure> open_directory(ZipArchive archive);
    // The `length` bytes from `offset` on, which lie in the archive: a view of memory, or read
    // from the file into a buffer.
    std::expected<ZipEntryData, ReadFailure> fetch(std::uint64_t offset, std::uint64_t length) const;
    // Where an entry's data start, with the checks of its local header.
    std::expected<std::uint64_t, ReadFailure> data_offset(const ZipEntry& entry) const;

    std::span<const std::byte> memory_;  // the archive, when it is held in memory
    std::uint64_t size_ = 0;
    ArchiveFileReader reader_;           // the file's reader, when it is read from a file
    std::vector<ZipEntry> entries_;
};

}  // namespace tessalin
