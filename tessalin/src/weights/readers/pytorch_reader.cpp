/*
 * Turns a PyTorch checkpoint into RawTensor records, in the order in which the checkpoint lists
 * its entries. read_pytorch_records opens the file through TorchCheckpoint and materializes each
 * entry's bytes. It maps the entry's element type to a DtypeCode with dtype_code_of and shortens
 * its key with strip_checkpoint_prefix. The first failure stops the read, and nothing read so far
 * is returned.
 */
#include "weights/readers/pytorch_reader.hpp"

#include <algorithm>
#include <array>

namespace tessalin {

// Strips at most one leading wrapper, the first that matches: module.encoder.w gives encoder.w,
// while state_dict.module.x gives module.x. Other keys come back unchanged, and the result is a
// view into key.
std::string_view strip_checkpoint_prefix(std::string_view key) {
    constexpr std::array<std::string_view, 3> kPrefixes{"state_dict.", "model_state_dict.", "module."};
    for (std::string_view prefix : kPrefixes)
        if (key.starts_with(prefix)) return key.substr(prefix.size());
    return key;
}

// Element types without a case give nullopt, which read_pytorch_records reports as unsupported.
std::optional<DtypeCode> dtype_code_of(TorchElementType type) {
    switch (type) {
        case TorchElementType::Float64: return DtypeCode::F64;
        case TorchElementType::Float32: return DtypeCode::F32;
        case TorchElementType::Float16: return DtypeCode::F16;
        case TorchElementType::BFloat16: return DtypeCode::BF16;
        case TorchElementType::Int64: return DtypeCode::I64;
        case TorchElementType::Int32: return DtypeCode::I32;
        case TorchElementType::Int16: return DtypeCode::I16;
        case TorchElementType::Int8: return DtypeCode::I8;
        case TorchElementType::UInt64: return DtypeCode::U64;
        case TorchElementType::UInt32: return DtypeCode::U32;
        case TorchElementType::UInt16: return DtypeCode::U16;
        case TorchElementType::UInt8: return DtypeCode::U8;
        case TorchElementType::Bool: return DtypeCode::BOOL;
        default: return std::nullopt;
    }
}

namespace {

// A failure of the checkpoint reader as the load's error: the I/O error itself when the file
// could not be read, else `context` followed by what is wrong with the checkpoint.
VoxCpmError checkpoint_error(const ReadFailure& failure, const std::string& context) {
    // An I/O failure keeps its own error kind instead of being turned into text with the context.
    if (const IoError* io = failure.io_error()) return VoxCpmError(*io);
    return VoxCpmError::other(context + failure.text());
}

}  // namespace

Result<std::vector<RawTensor>> read_pytorch_records(const std::filesystem::path& path,
                                                    const ProgressFunction* progress,
                                                    const ReadingProgress& range) {
    auto checkpoint = TorchCheckpoint::open(path);
    if (!checkpoint)
        return std::unexpected(checkpoint_error(checkpoint.error(), "read pytorch file `" + path.string() + "`: "));
    const auto& entries = checkpoint->entries();
    std::vector<RawTensor> records;
    records.reserve(entries.size());
    // Progress after entry k is k divided by the entry count, e.g. 0.25, 0.5, 0.75 and 1 for four
    // entries.
    const float count = static_cast<float>(std::max<std::size_t>(entries.size(), 1));
    std::size_t k = 0;
    for (const auto& [key, entry] : entries) {
        ++k;
        auto tensor = checkpoint->materialize(entry);
        if (!tensor) return std::unexpected(checkpoint_error(tensor.error(), "materialize `" + key + "` from pth: "));
        auto code = dtype_code_of(tensor->dtype);
        if (!code)
            return std::unexpected(VoxCpmError::unsupported("element type " + std::string(debug_name(tensor->dtype)) +
                                                            " of `" + key + "` has no safetensors equivalent"));
        RawTensor record;
        // Keys that strip to the same name are both kept; nothing here checks for duplicates.
        record.name = std::string(strip_checkpoint_prefix(key));
        record.shape = std::move(tensor->shape);
        record.dtype = *code;
        // The shape and data are moved out of the materialized tensor, which is not used
        // afterwards.
        record.data = std::move(tensor->data);
        records.push_back(std::move(record));
        range.report(progress, static_cast<float>(k) / count);
    }
    return records;
}

}  // namespace tessalin
