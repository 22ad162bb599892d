#pragma once

// A read-only zip container over bytes held elsewhere (a mapped file). The central directory
// gives each entry's sizes (ZIP64 included); the local header gives where its data starts.
// Entries may be stored, deflated or zstd-compressed; reading one never produces more bytes
// than the directory announces.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

class ZipArchive {
public:
    // Reads the central directory. Errors are texts that say what is wrong with the archive.
    static std::expected<ZipArchive, std::string> open(std::span<const std::byte> archive);

    const std::vector<ZipEntry>& entries() const { return entries_; }
    const ZipEntry* find(std::string_view name) const;

    // The entry's uncompressed bytes, checked against the directory's sizes.
    std::expected<ZipEntryData, std::string> read(const ZipEntry& entry) const;

private:
    explicit ZipArchive(std::span<const std::byte> archive) : archive_(archive) {}

    std::span<const std::byte> archive_;
    std::vector<ZipEntry> entries_;
};

}  // namespace tessalin
