/*
 * Reads zip archives held in memory or read from a file, serving stored, deflated and zstd entries
 * whose sizes are checked against the central directory. Both `open` overloads build a ZipArchive
 * and hand it to `open_directory`, which finds the end record, follows a ZIP64 locator when one is
 * present, and parses every central-directory record into `entries_`. A later `read`,
 * `stored_data_offset` or `copy_range` goes through `data_offset` to check the entry's local
 * header, then through `fetch` or `copy_range`, which either view `memory_` or call `reader_`. The
 * directory must be parsed before any entry can be read, because entries come only from
 * `entries_`.
 */
#include "weights/readers/zip_archive.hpp"

#include <algorithm>
#include <cstring>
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
// With these ratios, an entry of 10 compressed bytes may announce at most 10 * 1032 + 64 = 10384
// bytes for deflate and 10 * 32768 + 64 = 327744 bytes for zstd; the extra 64 leaves room for tiny
// entries.
constexpr std::uint64_t kZstdMaxRatio = 32768;

// Little-endian reads within a bounded span; every caller checks the length first.
struct Bytes {
    std::span<const std::byte> data;
    // Assembles `width` bytes with the last byte as the most significant; the bytes 0x01 0x02 at
    // `at` give 0x0201 for width 2. There is no bounds check beyond what `span` indexing gives.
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

// Written as a subtraction rather than `offset + length <= size`, so a huge offset or length
// cannot wrap around.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset <= size && length <= size - offset;
}

struct Directory {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Applies the ZIP64 extended-information field to the sizes and offset that overflowed 32 bits.
std::expected<void, std::string> apply_zip64_extra(Bytes extra, ZipEntry& entry, bool big_uncompressed,
                                                   bool big_compressed, bool big_offset) {
    // Walks the (id, length, payload) blocks of the extra field; a block whose stated length runs
    // past the field ends the walk.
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
            // Only the values that overflowed appear in the ZIP64 block, in this fixed order, so
            // each `take` is conditional and reads the next 8 bytes.
            if ((big_uncompressed && !take(entry.uncompressed_size)) ||
                (big_compressed && !take(entry.compressed_size)) || (big_offset && !take(entry.local_header_offset)))
                return std::unexpected("zip entry `" + entry.name + "`: truncated ZIP64 field");
            return {};
        }
        at += 4 + length;
    }
    // Reached when no ZIP64 block was found; an entry with a 0xffffffff sentinel then has no real
    // value to use.
    if (big_uncompressed || big_compressed || big_offset)
        return std::unexpected("zip entry `" + entry.name + "`: missing ZIP64 field");
    return {};
}

std::expected<ZipEntryData, ReadFailure> inflate_entry(const ZipEntry& entry, std::span<const std::byte> input) {
    // This ratio check comes before the output is allocated, so a directory cannot make this
    // allocate more than the bound allows.
    if (entry.uncompressed_size > entry.compressed_size * kDeflateMaxRatio + 64)
        return std::unexpected("zip entry `" + entry.name + "`: sizes impossible for deflate");
    std::vector<std::byte> output(static_cast<std::size_t>(entry.uncompressed_size));
    z_stream stream{};
    // The negative window bits select raw deflate with no zlib header, which is how zip stores
    // deflate data.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return std::unexpected("zip entry `" + entry.name + "`: cannot start inflating");
    std::size_t in_at = 0, out_at = 0;
    int status = Z_OK;
    // zlib's `avail_in` and `avail_out` are `uInt`, so input and output are fed in slices of at
    // most 1 GiB.
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    while (status != Z_STREAM_END) {
        const std::size_t in_now = std::min(kChunk, input.size() - in_at);
        const std::size_t out_now = std::min(kChunk, output.size() - out_at);
        // One spare byte of output shows whether the stream holds more than announced.
        unsigned char spare = 0;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data() + in_at));
        stream.avail_in = static_cast<uInt>(in_now);
        // Once the announced output is full, only the one-byte `spare` is offered; any byte
        // written there means the stream holds more than the directory said.
        stream.next_out = out_now != 0 ? reinterpret_cast<Bytef*>(output.data() + out_at) : &spare;
        stream.avail_out = static_cast<uInt>(out_now != 0 ? out_now : 1);
        status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t used_in = in_now - stream.avail_in;
        const std::size_t made = (out_now != 0 ? out_now : 1) - stream.avail_out;
        in_at += used_in;
        if (out_now == 0 && made != 0) status = Z_DATA_ERROR;
        else out_at += made;
        if (status == Z_STREAM_END) break;
        // No progress on both sides with `Z_OK` would otherwise loop forever, for example when the
        // input runs out before the stream ends.
        if (status != Z_OK || (used_in == 0 && made == 0)) {
            inflateEnd(&stream);
            return std::unexpected("zip entry `" + entry.name + "`: corrupt or mis-sized deflate data");
        }
    }
    inflateEnd(&stream);
    // A stream that ends early leaves `out_at` below the announced size; this is reported here,
    // not padded.
    if (out_at != output.size())
        return std::unexpected("zip entry `" + entry.name + "`: deflate data shorter than announced");
    return ZipEntryData(std::move(output));
}

std::expected<ZipEntryData, ReadFailure> unzstd_entry(const ZipEntry& entry, std::span<const std::byte> input) {
    if (entry.uncompressed_size > entry.compressed_size * kZstdMaxRatio + 64)
        return std::unexpected("zip entry `" + entry.name + "`: sizes impossible for zstd");
    std::vector<std::byte> output(static_cast<std::size_t>(entry.uncompressed_size));
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == nullptr) return std::unexpected("zip entry `" + entry.name + "`: cannot start zstd");
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    std::size_t status = 1;
    std::string failure;
    // Runs until all input is consumed. A call that moves neither position means the output buffer
    // is full with input left, which is reported as too long.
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
    // `status` is 0 only when a frame has been fully decoded and flushed; a non-zero value with a
    // full buffer leaves open whether more output is pending.
    if (failure.empty() && out.pos == out.size && status != 0) {
        // Output is full but the frame has not ended: look for data beyond the announced size.
        unsigned char spare = 0;
        ZSTD_outBuffer extra{&spare, 1, 0};
        status = ZSTD_decompressStream(context, &extra, &in);
        if (ZSTD_isError(status) || extra.pos != 0) failure = "zstd data longer than announced";
    }
    ZSTD_freeDCtx(context);
    // Reached with no failure yet: either the frame is unfinished or the output was not filled, so
    // the data are shorter than announced.
    if (failure.empty() && (status != 0 || out.pos != out.size)) failure = "zstd data shorter than announced";
    if (!failure.empty()) return std::unexpected("zip entry `" + entry.name + "`: " + failure);
    return ZipEntryData(std::move(output));
}

}  // namespace

std::expected<ZipArchive, ReadFailure> ZipArchive::open(std::span<const std::byte> archive) {
    // Over memory the size is the span's own size and there is no reader, so every later `fetch`
    // is a view.
    return open_directory(ZipArchive(archive, archive.size(), {}));
}

std::expected<ZipArchive, ReadFailure> ZipArchive::open(std::uint64_t size, ArchiveFileReader reader) {
    return open_directory(ZipArchive({}, size, std::move(reader)));
}

std::expected<ZipEntryData, ReadFailure> ZipArchive::fetch(std::uint64_t offset, std::uint64_t length) const {
    // Over memory this is a view into the caller's bytes, so the result is valid only while they
    // live.
    if (!reader_) return ZipEntryData(memory_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    std::vector<std::byte> owned(static_cast<std::size_t>(length));
    if (auto read = reader_(offset, owned); !read) return std::unexpected(ReadFailure(std::move(read).error()));
    return ZipEntryData(std::move(owned));
}

std::expected<ZipArchive, ReadFailure> ZipArchive::open_directory(ZipArchive result) {
    const std::uint64_t size = result.size_;
    // 22 bytes is the smallest possible end record, one with an empty comment.
    if (size < kEndOfDirectorySize) return std::unexpected(ReadFailure("not a zip archive: file too short"));
    // The end record starts in the last 22 + 0xffff bytes (its comment is at most 0xffff long),
    // and a ZIP64 locator lies in the 20 bytes before it: both are looked for in that tail.
    const std::uint64_t lowest = size - kEndOfDirectorySize > 0xffff ? size - kEndOfDirectorySize - 0xffff : 0;
    const std::uint64_t tail_start = lowest >= 20 ? lowest - 20 : 0;
    auto tail_bytes = result.fetch(tail_start, size - tail_start);
    if (!tail_bytes) return std::unexpected(std::move(tail_bytes).error());
    const Bytes tail{tail_bytes->bytes()};
    std::uint64_t at = size - kEndOfDirectorySize;  // offsets in the archive; in the tail less tail_start
    // Scans backwards from the latest possible start. A signature is accepted only if its comment
    // length (at +20) ends within the file, so a chance match inside a long comment is less likely
    // to be taken.
    for (;;) {
        const auto t = static_cast<std::size_t>(at - tail_start);
        if (tail.u32(t) == kEndOfDirectory && at + kEndOfDirectorySize + tail.u16(t + 20) <= size) break;
        if (at == lowest) return std::unexpected(ReadFailure("not a zip archive: no end of central directory"));
        --at;
    }
    const auto t = static_cast<std::size_t>(at - tail_start);
    Directory directory{tail.u32(t + 16), tail.u32(t + 12)};
    // `t - 20` stays inside the tail, because the tail begins 20 bytes before `lowest` or at the
    // start of the file.
    if (at >= 20 && tail.u32(t - 20) == kZip64Locator) {
        // The ZIP64 record's offset is read from +8 in the locator. When a ZIP64 record is found,
        // its 64-bit directory size (+40) and offset (+48) replace the 32-bit values read from the
        // end record.
        const std::uint64_t record = tail.u64(t - 20 + 8);
        const ReadFailure invalid("zip archive: invalid ZIP64 end of central directory");
        if (!fits(record, 56, size)) return std::unexpected(invalid);
        auto record_bytes = result.fetch(record, 56);
        if (!record_bytes) return std::unexpected(std::move(record_bytes).error());
        const Bytes r{record_bytes->bytes()};
        if (r.u32(0) != kZip64EndOfDirectory) return std::unexpected(invalid);
        directory.size = r.u64(40);
        directory.offset = r.u64(48);
    }
    if (!fits(directory.offset, directory.size, size))
        return std::unexpected(ReadFailure("zip archive: central directory lies outside the file"));

    // The whole directory is fetched in one read. Over a file this is one buffer of
    // `directory.size` bytes, and that size was checked to lie within the file.
    auto listing_bytes = result.fetch(directory.offset, directory.size);
    if (!listing_bytes) return std::unexpected(std::move(listing_bytes).error());
    const std::span<const std::byte> bytes = listing_bytes->bytes();
    const Bytes listing{bytes};
    std::size_t next = 0;
    const std::size_t end = bytes.size();
    while (next < end) {
        if (end - next < kDirectoryEntrySize || listing.u32(next) != kDirectoryEntry)
            return std::unexpected(ReadFailure("zip archive: malformed central directory"));
        ZipEntry entry;
        entry.flags = listing.u16(next + 8);
        entry.method = listing.u16(next + 10);
        const std::uint32_t compressed = listing.u32(next + 20);
        const std::uint32_t uncompressed = listing.u32(next + 24);
        const std::size_t name_length = listing.u16(next + 28);
        const std::size_t extra_length = listing.u16(next + 30);
        const std::size_t comment_length = listing.u16(next + 32);
        const std::uint32_t offset = listing.u32(next + 42);
        // A record is the fixed 46 bytes plus its name, extra field and comment. Its full length
        // is checked before the name is copied, so a short directory fails instead of reading past
        // its end.
        const std::size_t record = kDirectoryEntrySize + name_length + extra_length + comment_length;
        if (end - next < record) return std::unexpected(ReadFailure("zip archive: malformed central directory"));
        entry.name.assign(reinterpret_cast<const char*>(bytes.data() + next + kDirectoryEntrySize), name_length);
        entry.compressed_size = compressed;
        entry.uncompressed_size = uncompressed;
        entry.local_header_offset = offset;
        // A 32-bit field of 0xffffffff marks a value that lives in the ZIP64 extra field.
        auto extra = apply_zip64_extra(Bytes{bytes.subspan(next + kDirectoryEntrySize + name_length, extra_length)},
                                       entry, uncompressed == 0xffffffffu, compressed == 0xffffffffu,
                                       offset == 0xffffffffu);
        if (!extra) return std::unexpected(ReadFailure(std::move(extra).error()));
        result.entries_.push_back(std::move(entry));
        next += record;
    }
    return result;
}

// A linear search; when names repeat, the first entry in directory order wins.
const ZipEntry* ZipArchive::find(std::string_view name) const {
    for (const ZipEntry& entry : entries_)
        if (entry.name == name) return &entry;
    return nullptr;
}

std::expected<std::uint64_t, ReadFailure> ZipArchive::data_offset(const ZipEntry& entry) const {
    const ReadFailure missing("zip entry `" + entry.name + "`: local header missing");
    if (!fits(entry.local_header_offset, kLocalHeaderSize, size_)) return std::unexpected(missing);
    auto header_bytes = fetch(entry.local_header_offset, kLocalHeaderSize);
    if (!header_bytes) return std::unexpected(std::move(header_bytes).error());
    const Bytes header{header_bytes->bytes()};
    if (header.u32(0) != kLocalHeader) return std::unexpected(missing);
    // The data start after the local header's own name and extra field (lengths at +26 and +28).
    // These can differ from the central record's, so they are read here and not taken from the
    // directory.
    const std::uint64_t data = entry.local_header_offset + kLocalHeaderSize + header.u16(26) + header.u16(28);
    if (!fits(data, entry.compressed_size, size_))
        return std::unexpected(ReadFailure("zip entry `" + entry.name + "`: data lies outside the file"));
    // The encryption bit is checked only after the header and data range are known to be valid, so
    // a malformed entry reports that fault first.
    if ((entry.flags & 0x1) != 0) return std::unexpected(ReadFailure("zip entry `" + entry.name + "`: encrypted"));
    return data;
}

std::expected<std::uint64_t, ReadFailure> ZipArchive::stored_data_offset(const ZipEntry& entry) const {
    // Runs the local-header checks first, so their errors take precedence over the method and size
    // checks.
    auto data = data_offset(entry);
    if (!data) return data;
    if (entry.method != 0) return std::unexpected(ReadFailure("zip entry `" + entry.name + "`: not stored"));
    if (entry.compressed_size != entry.uncompressed_size)
        return std::unexpected(ReadFailure("zip entry `" + entry.name + "`: stored sizes differ"));
    return data;
}

std::expected<void, ReadFailure> ZipArchive::copy_range(std::uint64_t offset, std::span<std::byte> out) const {
    if (!fits(offset, out.size(), size_)) return std::unexpected(ReadFailure("zip archive: a read past its end"));
    // An empty range returns before any reader call, so the reader never sees a zero-length read.
    if (out.empty()) return {};
    if (reader_) {
        if (auto read = reader_(offset, out); !read) return std::unexpected(ReadFailure(std::move(read).error()));
        return {};
    }
    std::memcpy(out.data(), memory_.data() + offset, out.size());
    return {};
}

std::expected<ZipEntryData, ReadFailure> ZipArchive::read(const ZipEntry& entry) const {
    if (entry.method == 0) {
        auto stored = stored_data_offset(entry);
        if (!stored) return std::unexpected(std::move(stored).error());
        // For stored entries the compressed size equals the uncompressed size (checked above).
        // Over memory the result is therefore a view with no copy.
        return fetch(*stored, entry.compressed_size);
    }
    auto data = data_offset(entry);
    if (!data) return std::unexpected(std::move(data).error());
    switch (entry.method) {
        case 8:
        case 93: {
            // The compressed bytes are fetched whole, and then decoded into a buffer sized from
            // the directory's uncompressed size.
            auto input = fetch(*data, entry.compressed_size);
            if (!input) return input;
            return entry.method == 8 ? inflate_entry(entry, input->bytes()) : unzstd_entry(entry, input->bytes());
        }
        default:
            return std::unexpected(ReadFailure("zip entry `" + entry.name + "`: unsupported compression method " +
                                               std::to_string(entry.method)));
    }
}

}  // namespace tessalin
