/*
 * Opens a PyTorch zip checkpoint, flattens the dict held in its pickle into named tensor entries,
 * and copies each tensor's bytes out of the archive on request. open or open_bytes builds the zip
 * archive. State::load then finds the data.pkl entry, unpickles it, and flattens nested dicts into
 * dotted keys while counting how many tensors read each storage. materialize locates a tensor's
 * storage under the archive's data/ folder, checks the view against it, and copies the view's
 * elements in row-major order; it caches a storage read whole only while further tensors still
 * need it. State lives behind a unique_ptr, so the file the archive reads through keeps its
 * address when the checkpoint is moved.
 */
#include "weights/readers/torch_checkpoint.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "platform/mapped_file.hpp"
#include "weights/readers/pickle_reader.hpp"
#include "weights/readers/zip_archive.hpp"

namespace tessalin {

namespace {

struct ElementInfo {
    TorchElementType type;
    std::string_view debug;
    std::string_view storage_class;
    std::size_t size;
};

// info indexes this table by the enum's value, so the rows must stay in the order of
// TorchElementType's values. storage_class is the name the pickle gives a storage's class, and
// size is the number of bytes per element.
constexpr std::array<ElementInfo, 21> kElements{{
    {TorchElementType::Float64, "Float64", "DoubleStorage", 8},
    {TorchElementType::Float32, "Float32", "FloatStorage", 4},
    {TorchElementType::Float16, "Float16", "HalfStorage", 2},
    {TorchElementType::BFloat16, "BFloat16", "BFloat16Storage", 2},
    {TorchElementType::Int64, "Int64", "LongStorage", 8},
    {TorchElementType::Int32, "Int32", "IntStorage", 4},
    {TorchElementType::Int16, "Int16", "ShortStorage", 2},
    {TorchElementType::Int8, "Int8", "CharStorage", 1},
    {TorchElementType::UInt64, "UInt64", "UInt64Storage", 8},
    {TorchElementType::UInt32, "UInt32", "UInt32Storage", 4},
    {TorchElementType::UInt16, "UInt16", "UInt16Storage", 2},
    {TorchElementType::UInt8, "UInt8", "ByteStorage", 1},
    {TorchElementType::Bool, "Bool", "BoolStorage", 1},
    {TorchElementType::ComplexFloat64, "ComplexFloat64", "ComplexDoubleStorage", 16},
    {TorchElementType::ComplexFloat32, "ComplexFloat32", "ComplexFloatStorage", 8},
    {TorchElementType::ComplexFloat16, "ComplexFloat16", "ComplexHalfStorage", 4},
    {TorchElementType::QInt8, "QInt8", "QInt8Storage", 1},
    {TorchElementType::QUInt8, "QUInt8", "QUInt8Storage", 1},
    {TorchElementType::QInt32, "QInt32", "QInt32Storage", 4},
    {TorchElementType::QUInt4x2, "QUInt4x2", "QUInt4x2Storage", 1},
    {TorchElementType::QUInt2x4, "QUInt2x4", "QUInt2x4Storage", 1},
}};

const ElementInfo& info(TorchElementType type) { return kElements[static_cast<std::size_t>(type)]; }

// A linear search by class name. A name not in the table gives none, which flatten turns into an
// unknown storage type error.
std::optional<TorchElementType> type_of_storage(std::string_view storage_class) {
    for (const ElementInfo& element : kElements)
        if (element.storage_class == storage_class) return element.type;
    return std::nullopt;
}

// flatten rejects dicts nested past this depth, with the root dict counted as depth 0, so a deeply
// nested pickle cannot recurse without bound.
constexpr int kMaxNesting = 64;

// Writes a * b to out and returns true only when the product fits in 64 bits; on overflow out is
// left as it was. A zero a always succeeds.
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return false;
    out = a * b;
    return true;
}

}  // namespace

std::string_view debug_name(TorchElementType type) { return info(type).debug; }
std::size_t element_size(TorchElementType type) { return info(type).size; }
bool is_quantized(TorchElementType type) {
    return type == TorchElementType::QInt8 || type == TorchElementType::QUInt8 || type == TorchElementType::QInt32 ||
           type == TorchElementType::QUInt4x2 || type == TorchElementType::QUInt2x4;
}

// Everything an open checkpoint holds: the file (absent after open_bytes), the archive read
// through it, the folder prefix of data.pkl, the flattened entries in first-seen order, and the
// use counts of the storages.
struct TorchCheckpoint::State {
    std::optional<platform::MappedFile> file;
    std::optional<ZipArchive> archive;
    std::string prefix;  // "<archive name>/"
    std::vector<std::pair<std::string, TorchTensorEntry>> entries;
    // Storages read by several tensors, kept until their last tensor is materialised.
    struct Shared {
        // The number of tensors not yet materialised that read this storage. load sets it,
        // materialize counts it down, and the record is erased at zero.
        std::size_t uses_left = 0;
        // Holds the storage's whole bytes only when a tensor read them while other tensors still
        // needed them.
        std::optional<ZipEntryData> data;
    };
    std::unordered_map<std::string, Shared> storages;

    std::expected<void, ReadFailure> load(ZipArchive opened);
    std::expected<void, std::string> flatten(const UnpickledData& pickle, PickleId dict, const std::string& prefix,
                                             int depth, std::unordered_map<std::string, std::size_t>& seen);
};

// Walks the dict's items as alternating key and value ids and drops a trailing unpaired item. Keys
// are strings or integers, and any other key is skipped. Keys of nested dicts are joined with
// dots, so {"enc": {0: t}} gives enc.0.
std::expected<void, std::string> TorchCheckpoint::State::flatten(
    const UnpickledData& pickle, PickleId dict_id, const std::string& key_prefix, int depth,
    std::unordered_map<std::string, std::size_t>& seen) {
    if (depth > kMaxNesting) return std::unexpected(std::string("data.pkl nests dicts too deep"));
    const PickleValue& dict = pickle.at(dict_id);
    for (std::size_t i = 0; i + 1 < dict.items.size(); i += 2) {
        const PickleValue& key = pickle.at(dict.items[i]);
        const PickleValue& value = pickle.at(dict.items[i + 1]);
        std::string name;
        if (key.kind == PickleValue::Kind::String) name = key.text;
        else if (key.kind == PickleValue::Kind::Int) name = std::to_string(key.integer);
        else continue;
        if (!key_prefix.empty()) name = key_prefix + "." + name;
        if (value.kind == PickleValue::Kind::Dict) {
            if (auto nested = flatten(pickle, dict.items[i + 1], name, depth + 1, seen); !nested) return nested;
            continue;
        }
        // Values that are neither dicts nor tensors are ignored.
        if (value.kind != PickleValue::Kind::Tensor) continue;
        // The tensor's first item is its storage. The storage's text is its key, the name it has
        // under data/, and its integer is its element count.
        const PickleValue& storage = pickle.at(value.items[0]);
        auto type = type_of_storage(storage.storage_class);
        if (!type) return std::unexpected("unknown storage type torch." + storage.storage_class + " for `" + name + "`");
        TorchTensorEntry entry;
        entry.dtype = *type;
        entry.storage_key = storage.text;
        entry.storage_elements = static_cast<std::uint64_t>(storage.integer);
        entry.storage_offset = value.storage_offset;
        entry.shape = value.sizes;
        entry.strides = value.strides;
        // A key set twice keeps its place and takes the later tensor, as a dict does.
        auto [found, inserted] = seen.emplace(name, entries.size());
        if (inserted) entries.emplace_back(std::move(name), std::move(entry));
        else entries[found->second].second = std::move(entry);
    }
    return {};
}

namespace {

// What to say of a file that is no zip archive: a legacy checkpoint (a bare pickle or a tar
// archive, told by its first bytes `start` of its `size`) gets its own text.
ReadFailure not_a_zip_checkpoint(ReadFailure zip_failure, std::span<const std::byte> start, std::uint64_t size) {
    // A first byte of 0x80 counts as a bare pickle, and the text ustar at offset 257 as a tar
    // archive. The size tests keep both reads inside the bytes given.
    const bool pickled = size > 0 && !start.empty() && std::to_integer<unsigned char>(start[0]) == 0x80;
    const bool tar = size > 262 && start.size() > 261 && std::memcmp(start.data() + 257, "ustar", 5) == 0;
    if (pickled || tar)
        return ReadFailure(
            "legacy (non-zip) PyTorch checkpoint format is not supported; re-save it with torch.save's default "
            "zip serialization");
    return zip_failure;
}

// The first bytes a legacy checkpoint is told by.
constexpr std::size_t kLegacyMarkBytes = 262;

}  // namespace

// Takes the first entry whose name, after its first slash, is exactly data.pkl. For example,
// archive/data.pkl sets prefix to archive/, while a/b/data.pkl does not match.
std::expected<void, ReadFailure> TorchCheckpoint::State::load(ZipArchive opened) {
    archive.emplace(std::move(opened));
    const ZipEntry* pickle_entry = nullptr;
    for (const ZipEntry& entry : archive->entries()) {
        const std::string_view name = entry.name;
        const auto slash = name.find('/');
        if (slash != std::string_view::npos && name.substr(slash + 1) == "data.pkl") {
            pickle_entry = &entry;
            prefix = std::string(name.substr(0, slash + 1));
            break;
        }
    }
    if (pickle_entry == nullptr) return std::unexpected(std::string("archive holds no data.pkl"));
    auto pickle_bytes = archive->read(*pickle_entry);
    if (!pickle_bytes) return std::unexpected(std::move(pickle_bytes).error());
    auto pickle = unpickle(pickle_bytes->bytes());
    if (!pickle) return std::unexpected(ReadFailure(std::move(pickle).error()));
    // The pickle's root must be a dict; a root of any other kind fails before flattening.
    if (pickle->at(pickle->root).kind != PickleValue::Kind::Dict)
        return std::unexpected(std::string("data.pkl does not hold a dict of tensors"));
    std::unordered_map<std::string, std::size_t> seen;
    if (auto flat = flatten(*pickle, pickle->root, "", 0, seen); !flat)
        return std::unexpected(ReadFailure(std::move(flat).error()));
    // Counting after flattening means a key overwritten by a later duplicate adds no use to the
    // storage it discarded.
    for (const auto& [key, entry] : entries) ++storages[entry.storage_key].uses_left;
    return {};
}

TorchCheckpoint::TorchCheckpoint(std::unique_ptr<State> state) : state_(std::move(state)) {}
TorchCheckpoint::TorchCheckpoint(TorchCheckpoint&&) noexcept = default;
TorchCheckpoint& TorchCheckpoint::operator=(TorchCheckpoint&&) noexcept = default;
TorchCheckpoint::~TorchCheckpoint() = default;

std::expected<TorchCheckpoint, ReadFailure> TorchCheckpoint::open(const std::filesystem::path& path) {
    auto mapped = platform::MappedFile::open(path);
    if (!mapped) return std::unexpected(ReadFailure(mapped.error().message()));
    auto state = std::make_unique<State>();
    state->file.emplace(std::move(*mapped));
    // Every byte is read from the file at its offset: the map is never touched, so a file that
    // shrinks meanwhile gives an I/O error rather than a fault. The file lives as long as the
    // state and with it the archive that reads through it.
    const platform::MappedFile* file = &*state->file;
    // The archive sees the file only through this function, which reads at an offset. file points
    // into the heap-held State, so it stays valid when the checkpoint is moved.
    auto opened = ZipArchive::open(file->size(), [file](std::uint64_t offset, std::span<std::byte> out) {
        return file->read_at(offset, out);
    });
    if (!opened) {
        // An I/O failure is passed on as it is. Only a format failure leads to reading the first
        // bytes, to tell a legacy checkpoint apart.
        if (opened.error().io_error() != nullptr) return std::unexpected(std::move(opened).error());
        // Reads at most kLegacyMarkBytes, fewer for a shorter file, so the legacy tests see only
        // bytes that exist.
        std::vector<std::byte> start(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), kLegacyMarkBytes)));
        if (auto read = file->read_at(0, start); !read) return std::unexpected(ReadFailure(std::move(read).error()));
        return std::unexpected(not_a_zip_checkpoint(std::move(opened).error(), start, file->size()));
    }
    if (auto loaded = state->load(std::move(*opened)); !loaded) return std::unexpected(std::move(loaded).error());
    return TorchCheckpoint(std::move(state));
}

// The same steps over bytes already in memory; the resulting state has no file.
std::expected<TorchCheckpoint, ReadFailure> TorchCheckpoint::open_bytes(std::span<const std::byte> bytes) {
    auto opened = ZipArchive::open(bytes);
    if (!opened) return std::unexpected(not_a_zip_checkpoint(std::move(opened).error(), bytes, bytes.size()));
    auto state = std::make_unique<State>();
    if (auto loaded = state->load(std::move(*opened)); !loaded) return std::unexpected(std::move(loaded).error());
    return TorchCheckpoint(std::move(state));
}

const std::vector<std::pair<std::string, TorchTensorEntry>>& TorchCheckpoint::entries() const {
    return state_->entries;
}

// Copies one tensor's elements out of its storage into a fresh row-major buffer. The storage comes
// from one of three places: the cached copy of a shared storage; the file itself, for a stored
// (method 0) entry that no other tensor still needs; or a whole read of the entry, cached when
// later tensors need it too.
std::expected<MaterializedTensor, ReadFailure> TorchCheckpoint::materialize(const TorchTensorEntry& entry) {
    const std::string storage_name = "storage `" + entry.storage_key + "`";
    // Storages live at <prefix>data/<storage key>, e.g. archive/data/0 for the key 0.
    const ZipEntry* zip_entry = state_->archive->find(state_->prefix + "data/" + entry.storage_key);
    if (zip_entry == nullptr) return std::unexpected(ReadFailure(storage_name + " is missing from the archive"));

    auto shared = state_->storages.find(entry.storage_key);
    // More than one use left means a later tensor will read this storage again, so a whole read
    // must be kept.
    const bool kept_for_others = shared != state_->storages.end() && shared->second.uses_left > 1;
    std::optional<ZipEntryData> own;
    const ZipEntryData* data = nullptr;
    // A stored storage that no other tensor reads is not read whole: only the bytes of the view,
    // and those of a contiguous view straight into the tensor (below).
    std::optional<std::uint64_t> stored_at;
    std::uint64_t storage_length = 0;
    // A cached whole copy from an earlier tensor is used first, whatever the entry's method.
    if (shared != state_->storages.end() && shared->second.data) {
        data = &*shared->second.data;
    } else if (zip_entry->method == 0 && !kept_for_others) {
        auto located = state_->archive->stored_data_offset(*zip_entry);
        if (!located) return std::unexpected(std::move(located).error());
        stored_at = *located;
        storage_length = zip_entry->uncompressed_size;
    } else {
        auto read = state_->archive->read(*zip_entry);
        if (!read) return std::unexpected(std::move(read).error());
        if (kept_for_others) {
            shared->second.data.emplace(std::move(*read));
            data = &*shared->second.data;
        } else {
            own.emplace(std::move(*read));
            data = &*own;
        }
    }
    if (data != nullptr) storage_length = data->bytes().size();

    const std::size_t size = element_size(entry.dtype);
    std::uint64_t storage_bytes = 0;
    // The storage must hold all its declared elements. For example, 10 Float32 elements need 40
    // bytes, so a 36-byte entry fails.
    if (!multiply(entry.storage_elements, size, storage_bytes) || storage_bytes > storage_length)
        return std::unexpected(storage_name + " holds " + std::to_string(storage_length) + " bytes, fewer than its " +
                               std::to_string(entry.storage_elements) + " elements need");
    if (entry.shape.size() != entry.strides.size()) return std::unexpected(std::string("sizes and strides differ in rank"));

    std::uint64_t count = 1;
    for (std::uint64_t dim : entry.shape)
        if (!multiply(count, dim, count)) return std::unexpected(std::string("element count overflows"));
    std::uint64_t byte_count = 0;
    if (!multiply(count, size, byte_count) || byte_count > std::numeric_limits<std::size_t>::max() / 2)
        return std::unexpected(std::string("tensor too large"));

    MaterializedTensor tensor;
    tensor.dtype = entry.dtype;
    tensor.shape = entry.shape;
    // An empty tensor, one with a zero dimension, skips the bounds check (where shape[d] - 1 would
    // wrap) and gets no data.
    if (count != 0) {
        // The furthest element the view reaches must lie inside the storage.
        std::uint64_t last = entry.storage_offset;
        for (std::size_t d = 0; d < entry.shape.size(); ++d) {
            std::uint64_t reach = 0;
            if (!multiply(entry.shape[d] - 1, entry.strides[d], reach) ||
                last > std::numeric_limits<std::uint64_t>::max() - reach)
                return std::unexpected(std::string("view reaches past its storage"));
            last += reach;
        }
        if (last >= entry.storage_elements)
            return std::unexpected("view reaches element " + std::to_string(last) + " of " + storage_name + ", which holds " +
                                   std::to_string(entry.storage_elements));

        // Row-major contiguity: going from the innermost dimension out, each stride must equal the
        // product of the sizes inside it, while size-1 dimensions may carry any stride. Strides
        // [3, 1] for shape [2, 3] pass; the transposed [1, 2] does not.
        bool contiguous = true;
        std::uint64_t expected_stride = 1;
        for (std::size_t d = entry.shape.size(); d-- > 0;) {
            if (entry.shape[d] != 1 && entry.strides[d] != expected_stride) contiguous = false;
            expected_stride *= entry.shape[d];
        }
        if (stored_at && contiguous) {
            // A contiguous view of a stored storage: read from the file straight into the tensor.
            tensor.data.resize(static_cast<std::size_t>(byte_count));
            // Reads only the view's bytes, starting storage_offset elements into the stored entry,
            // so the rest of the storage is never read.
            if (auto read = state_->archive->copy_range(*stored_at + entry.storage_offset * size, tensor.data); !read)
                return std::unexpected(std::move(read).error());
        } else {
            // A stored storage with a non-contiguous view is read whole after all, because the
            // gather below needs random access to it.
            if (stored_at) {
                auto read = state_->archive->read(*zip_entry);
                if (!read) return std::unexpected(std::move(read).error());
                own.emplace(std::move(*read));
                data = &*own;
            }
            const std::byte* base = data->bytes().data() + entry.storage_offset * size;
            if (contiguous) {
                tensor.data.assign(base, base + byte_count);
            } else {
                tensor.data.resize(static_cast<std::size_t>(byte_count));
                const std::size_t rank = entry.shape.size();
                std::vector<std::uint64_t> index(rank, 0);
                std::byte* out = tensor.data.data();
                // Reaching this branch implies rank ≥ 1, since a rank-0 view counts as contiguous,
                // so shape[rank - 1] exists.
                const std::uint64_t inner = entry.shape[rank - 1];
                const std::uint64_t inner_stride = entry.strides[rank - 1] * size;
                // The gather steps the outer indices like an odometer, last outer dimension
                // fastest, and copies each innermost row element by element at its stride. Shape
                // [2, 3] with strides [1, 2] copies storage elements 0, 2, 4 and then 1, 3, 5.
                for (std::uint64_t row = 0; row < count / inner; ++row) {
                    std::uint64_t offset = 0;
                    for (std::size_t d = 0; d + 1 < rank; ++d) offset += index[d] * entry.strides[d];
                    const std::byte* source = base + offset * size;
                    for (std::uint64_t k = 0; k < inner; ++k) {
                        std::memcpy(out, source + k * inner_stride, size);
                        out += size;
                    }
                    for (std::size_t d = rank - 1; d-- > 0;) {
                        if (++index[d] < entry.shape[d]) break;
                        index[d] = 0;
                    }
                }
            }
        }
    }
    // The count goes down only after a successful copy, and at zero the storage's record, with any
    // cached bytes, is erased. The uses_left > 0 test keeps repeated calls for the same entry from
    // wrapping the count.
    if (shared != state_->storages.end() && shared->second.uses_left > 0 && --shared->second.uses_left == 0)
        state_->storages.erase(shared);
    return tensor;
}

}  // namespace tessalin
