#include "weights/readers/zip_archive.hpp"

#include <algorithm>
#include <limits>

#include <zlib.h>
#include <zstd.h>

namespace tessalin {

namespace {

constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::size_t kDirectoryEntrySize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// Upper bounds of the expansion that each method can reach; a directory that claims more
// cannot be right, and trusting it would let a tiny file ask for any amount of memory.
constexpr std::uint64_t kDeflateMaxRatio = 1032;
constexpr std::uint64_t kZstdMaxRatio = 32768;

// Little-endian reads within a bounded span; every caller checks the length first.
struct Bytes {
    std::span<const std::byte> data;
    std::uint64_t u(std::size_t at, int width) const {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = (value << 8) | std::to_integer<std::uint64_t>(data[at + static_cast<std::size_t>(i)]);
        return value;
    }
    std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(u(at, 2)); }
    std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(u(at, 4)); }
    std::uint64_t u64(std::size_t at) const { return u(at, 8); }
};

bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

std::expected<Directory, std::string> find_directory(Bytes archive) {
    const std::size_t size = archive.data.size();
    if (size < kEndOfDirectorySize) return std::unexpected(std::string("not a zip archive: file too short"));
    const std::size_t lowest = size - kEndOfDirectorySize > 0xffff ? size - kEndOfDirectorySize - 0xffff : 0;
    std::size_t at = size - kEndOfDirectorySize;
    for (;;) {
        if (archive.u32(at) == kEndOfDirectory &&
            at + kEndOfDirectorySize + archive.u16(at + 20) <= size)
            break;
        if (at == lowest) return std::unexpected(std::string("not a zip archive: no end of central directory"));
        --at;
    }
    Directory directory{archive.u32(at + 16), archive.u32(at + 12)};
    if (at >= 20 && archive.u32(at - 20) == kZip64Locator) {
        const std::uint64_t record = archive.u64(at - 20 + 8);
        if (!fits(record, 56, size) || archive.u32(static_cast<std::size_t>(record)) != kZip64EndOfDirectory)
            return std::unexpected(std::string("zip archive: invalid ZIP64 end of central directory"));
        const auto r = static_cast<std::size_t>(record);
        directory.size = archive.u64(r + 40);
        directory.offset = archive.u64(r + 48);
    }
    if (!fits(directory.offset, directory.size, size))
        return std::unexpected(std::string("zip archive: central directory lies outside the file"));
    return directory;
}

// Applies the ZIP64 extended-information field to the sizes and offset that overflowed 32 bits.
std::expected<void, std::string> apply_zip64_extra(Bytes extra, ZipEntry& entry, bool big_uncompressed,
                                                   bool big_compressed, bool big_offset) {
    std::size_t at = 0;
    while (at + 4 <= extra.data.size()) {
        const std::uint16_t id = extra.u16(at);
        const std::uint16_t length = extra.u16(at + 2);
        if (at + 4 + length > extra.data.size()) break;
        if (id == 0x0001) {
            std::size_t field = at + 4;
            const std::size_t end = field + length;
            auto take = [&](std::uint64_t& target) -> bool {
                if (field + 8 > end) return false;
                target = extra.u64(field);
                field += 8;
                return true;
            };
            if ((big_uncompressed && !take(entry.uncompressed_size)) ||
                (big_compressed && !take(entry.compressed_size)) || (big_offset && !take(entry.local_header_offset)))
                return std::unexpected("zip entry `" + entry.name + "`: truncated ZIP64 field");
            return {};
        }
        at += 4 + length;
    }
    if (big_uncompressed || big_compressed || big_offset)
        return std::unexpected("zip entry `" + entry.name + "`: missing ZIP64 field");
    return {};
}

std::expected<ZipEntryData, std::string> inflate_entry(const ZipEntry& entry, std::span<const std::byte> input) {
    if (entry.uncompressed_size > entry.compressed_size * kDeflateMaxRatio + 64)
        return std::unexpected("zip entry `" + entry.name + "`: sizes impossible for deflate");
    std::vector<std::byte> output(static_cast<std::size_t>(entry.uncompressed_size));
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return std::unexpected("zip entry `" + entry.name + "`: cannot start inflating");
    std::size_t in_at = 0, out_at = 0;
    int status = Z_OK;
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    while (status != Z_STREAM_END) {
        const std::size_t in_now = std::min(kChunk, input.size() - in_at);
        const std::size_t out_now = std::min(kChunk, output.size() - out_at);
        // One spare byte of output shows whether the stream holds more than announced.
        unsigned char spare = 0;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data() + in_at));
        stream.avail_in = static_cast<uInt>(in_now);
        stream.next_out = out_now != 0 ? reinterpret_cast<Bytef*>(output.data() + out_at) : &spare;
        stream.avail_out = static_cast<uInt>(out_now != 0 ? out_now : 1);
        status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t used_in = in_now - stream.avail_in;
        const std::size_t made = (out_now != 0 ? out_now : 1) - stream.avail_out;
        in_at += used_in;
        if (out_now == 0 && made != 0) status = Z_DATA_ERROR;
        else out_at += made;
        if (status == Z_STREAM_END) break;
        if (status != Z_OK || (used_in == 0 && made == 0)) {
            inflateEnd(&stream);
            return std::unexpected("zip entry `" + entry.name + "`: corrupt or mis-sized deflate data");
        }
    }
    inflateEnd(&stream);
    if (out_at != output.size())
        return std::unexpected("zip entry `" + entry.name + "`: deflate data shorter than announced");
    return ZipEntryData(std::move(output));
}

std::expected<ZipEntryData, std::string> unzstd_entry(const ZipEntry& entry, std::span<const std::byte> input) {
    if (entry.uncompressed_size > entry.compressed_size * kZstdMaxRatio + 64)
        return std::unexpected("zip entry `" + entry.name + "`: sizes impossible for zstd");
    std::vector<std::byte> output(static_cast<std::size_t>(entry.uncompressed_size));
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == nullptr) return std::unexpected("zip entry `" + entry.name + "`: cannot start zstd");
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    std::size_t status = 1;
    std::string failure;
    while (in.pos < in.size) {
        const std::size_t in_before = in.pos, out_before = out.pos;
        status = ZSTD_decompressStream(context, &out, &in);
        if (ZSTD_isError(status)) {
            failure = std::string("corrupt zstd data (") + ZSTD_getErrorName(status) + ")";
            break;
        }
        if (in.pos == in_before && out.pos == out_before) {
            failure = "zstd data longer than announced";
            break;
        }
    }
    if (failure.empty() && out.pos == out.size && status != 0) {
        // Output is full but the frame has not ended: look for data beyond the announced size.
        unsigned char spare = 0;
        ZSTD_outBuffer extra{&spare, 1, 0};
        status = ZSTD_decompressStream(context, &extra, &in);
        if (ZSTD_isError(status) || extra.pos != 0) failure = "zstd data longer than announced";
    }
    ZSTD_freeDCtx(context);
    if (failure.empty() && (status != 0 || out.pos != out.size)) failure = "zstd data shorter than announced";
    if (!failure.empty()) return std::unexpected("zip entry `" + entry.name + "`: " + failure);
    return ZipEntryData(std::move(output));
}

}  // namespace

std::expected<ZipArchive, std::string> ZipArchive::open(std::span<const std::byte> bytes) {
    Bytes archive{bytes};
    auto directory = find_directory(archive);
    if (!directory) return std::unexpected(directory.error());
    ZipArchive result(bytes);
    auto at = static_cast<std::size_t>(directory->offset);
    const auto end = static_cast<std::size_t>(directory->offset + directory->size);
    while (at < end) {
        if (end - at < kDirectoryEntrySize || archive.u32(at) != kDirectoryEntry)
            return std::unexpected(std::string("zip archive: malformed central directory"));
        ZipEntry entry;
        entry.flags = archive.u16(at + 8);
        entry.method = archive.u16(at + 10);
        const std::uint32_t compressed = archive.u32(at + 20);
        const std::uint32_t uncompressed = archive.u32(at + 24);
        const std::size_t name_length = archive.u16(at + 28);
        const std::size_t extra_length = archive.u16(at + 30);
        const std::size_t comment_length = archive.u16(at + 32);
        const std::uint32_t offset = archive.u32(at + 42);
        const std::size_t record = kDirectoryEntrySize + name_length + extra_length + comment_length;
        if (end - at < record) return std::unexpected(std::string("zip archive: malformed central directory"));
        entry.name.assign(reinterpret_cast<const char*>(bytes.data() + at + kDirectoryEntrySize), name_length);
        entry.compressed_size = compressed;
        entry.uncompressed_size = uncompressed;
        entry.local_header_offset = offset;
        auto extra = apply_zip64_extra(Bytes{bytes.subspan(at + kDirectoryEntrySize + name_length, extra_length)},
                                       entry, uncompressed == 0xffffffffu, compressed == 0xffffffffu,
                                       offset == 0xffffffffu);
        if (!extra) return std::unexpected(extra.error());
        result.entries_.push_back(std::move(entry));
        at += record;
    }
    return result;
}

const ZipEntry* ZipArchive::find(std::string_view name) const {
    for (const ZipEntry& entry : entries_)
        if (entry.name == name) return &entry;
    return nullptr;
}

std::expected<ZipEntryData, std::string> ZipArchive::read(const ZipEntry& entry) const {
    Bytes archive{archive_};
    const std::uint64_t size = archive_.size();
    if (!fits(entry.local_header_offset, kLocalHeaderSize, size) ||
        archive.u32(static_cast<std::size_t>(entry.local_header_offset)) != kLocalHeader)
        return std::unexpected("zip entry `" + entry.name + "`: local header missing");
    const auto local = static_cast<std::size_t>(entry.local_header_offset);
    const std::uint64_t data = entry.local_header_offset + kLocalHeaderSize + archive.u16(local + 26) +
                               archive.u16(local + 28);
    if (!fits(data, entry.compressed_size, size))
        return std::unexpected("zip entry `" + entry.name + "`: data lies outside the file");
    if ((entry.flags & 0x1) != 0) return std::unexpected("zip entry `" + entry.name + "`: encrypted");
    const auto input = archive_.subspan(static_cast<std::size_t>(data), static_cast<std::size_t>(entry.compressed_size));
    switch (entry.method) {
        case 0:
            if (entry.compressed_size != entry.uncompressed_size)
                return std::unexpected("zip entry `" + entry.name + "`: stored sizes differ");
            return ZipEntryData(input);
        case 8: return inflate_entry(entry, input);
        case 93: return unzstd_entry(entry, input);
        default:
            return std::unexpected("zip entry `" + entry.name + "`: unsupported compression method " +
                                   std::to_string(entry.method));
    }
}

}  // namespace tessalin
