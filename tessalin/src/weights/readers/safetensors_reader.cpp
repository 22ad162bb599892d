#include "weights/readers/safetensors_reader.hpp"

#include <algorithm>

#include "platform/mapped_file.hpp"
#include "weights/readers/safetensors_format.hpp"

namespace tessalin {

Result<std::vector<RawTensor>> read_safetensors_records(const std::filesystem::path& path,
                                                        const ProgressFunction* progress,
                                                        const ReadingProgress& range) {
    auto mapped = platform::MappedFile::open(path);
    if (!mapped) return std::unexpected(VoxCpmError(std::move(mapped.error())));
    const std::span<const std::byte> file = mapped->bytes();
    auto index = parse_safetensors(file);
    if (!index) return std::unexpected(VoxCpmError(std::move(index.error())));

    std::vector<RawTensor> records;
    records.reserve(index->entries.size());
    const float total = static_cast<float>(std::max<std::size_t>(file.size(), 1));
    std::uint64_t done = 0;
    for (SafetensorsEntry& entry : index->entries) {
        RawTensor record;
        record.shape = std::move(entry.shape);
        record.dtype = entry.dtype;
        const std::size_t length = static_cast<std::size_t>(entry.end - entry.begin);
        const std::byte* source = file.data() + index->data_start + entry.begin;
        record.data.assign(source, source + length);
        done += length;
        range.report(progress, std::min(static_cast<float>(done) / total, 1.0f));
        record.name = std::move(entry.name);
        records.push_back(std::move(record));
    }
    index.value().entries.clear();
    mapped->release();
    return records;
}

}  // namespace tessalin
