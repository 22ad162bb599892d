/*
 * Opens safetensors files through a read-only map and turns each checked header entry into a
 * RawTensor. read_safetensors_index reads and checks the header with positional reads.
 * map_safetensors_records builds records whose bytes are views into the map.
 * read_safetensors_records copies those views out and drops the map. The map stays alive through
 * shared ownership held by every record and by the shared piece reader.
 */
#include "weights/readers/safetensors_reader.hpp"

#include <algorithm>
#include <array>
#include <memory>

namespace tessalin {

Result<SafetensorsIndex> read_safetensors_index(const platform::MappedFile& file) {
    // The prefix goes into a fixed buffer, shortened to the file's length when the file has fewer
    // than 8 bytes, so that the length check can report the file as too small.
    std::array<std::byte, 8> start{};
    const std::span<std::byte> first = std::span<std::byte>(start).first(std::min<std::size_t>(file.size(), 8));
    if (auto read = file.read_at(0, first); !read) return std::unexpected(VoxCpmError(std::move(read).error()));
    auto n = safetensors_header_length(first, file.size());
    if (!n) return std::unexpected(VoxCpmError(std::move(n).error()));
    // The header length has already been checked against the file's length and the cap, so this
    // allocation is bounded.
    std::vector<std::byte> header(static_cast<std::size_t>(*n));
    if (auto read = file.read_at(8, header); !read) return std::unexpected(VoxCpmError(std::move(read).error()));
    auto index = parse_safetensors_header(header, file.size());
    if (!index) return std::unexpected(VoxCpmError(std::move(index).error()));
    return std::move(*index);
}

Result<std::vector<RawTensor>> map_safetensors_records(const std::filesystem::path& path,
                                                       const ProgressFunction* progress,
                                                       const ReadingProgress& range) {
    auto mapped = platform::MappedFile::open(path);
    if (!mapped) return std::unexpected(VoxCpmError(std::move(mapped.error())));
    // Shared ownership lets each record and the piece reader keep the map alive after this
    // function returns.
    auto file_map = std::make_shared<const platform::MappedFile>(std::move(*mapped));
    // The view's addresses name the pieces; their bytes are only ever read from the file.
    const std::span<const std::byte> file = file_map->bytes();
    auto index = read_safetensors_index(*file_map);
    if (!index) return std::unexpected(std::move(index).error());

    // Copies out of the pieces read the file rather than fault the map in page by page.
    const auto reader = std::make_shared<const PieceReader>(
        [file_map](std::span<const std::byte> piece, std::span<std::byte> out) { return file_map->read_range(piece, out); });
    std::vector<RawTensor> records;
    records.reserve(index->entries.size());
    // Progress counts tensor bytes against the whole file length, header included. The max(…, 1)
    // keeps the divisor above zero.
    const float total = static_cast<float>(std::max<std::size_t>(file.size(), 1));
    std::uint64_t done = 0;
    for (SafetensorsEntry& entry : index->entries) {
        RawTensor record;
        record.shape = std::move(entry.shape);
        record.dtype = entry.dtype;
        const std::size_t length = static_cast<std::size_t>(entry.end - entry.begin);
        record.mapped.pieces.push_back(file.subspan(static_cast<std::size_t>(index->data_start + entry.begin), length));
        record.mapped.keep = file_map;
        record.mapped.reader = reader;
        done += length;
        range.report(progress, std::min(static_cast<float>(done) / total, 1.0f));
        record.name = std::move(entry.name);
        records.push_back(std::move(record));
    }
    return records;
}

Result<std::vector<RawTensor>> read_safetensors_records(const std::filesystem::path& path,
                                                        const ProgressFunction* progress,
                                                        const ReadingProgress& range) {
    auto records = map_safetensors_records(path, progress, range);
    if (!records) return records;
    for (RawTensor& record : *records) {
        auto bytes = record.mapped.gather();
        if (!bytes) return std::unexpected(std::move(bytes).error());
        record.data = std::move(*bytes);
        // Resetting each record drops its hold on both the map and the reader. Once every record
        // is reset, nothing holds the map any more.
        record.mapped = MappedBytes{};  // the last record lets the map go
    }
    return records;
}

}  // namespace tessalin
