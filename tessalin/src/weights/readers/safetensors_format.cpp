/*
 * Checks a safetensors file's bytes and turns its JSON header into a list of tensor entries. The
 * 8-byte length prefix is checked first (safetensors_header_length). The header text then goes
 * through UTF-8 validation, a JSON walk that builds one SafetensorsEntry per tensor name while
 * dropping __metadata__, and check_tiling, which proves the entries cover the data section back to
 * back. parse_safetensors runs both steps on a whole file held in memory; a reader working piece
 * by piece calls the two steps itself and reads the n header bytes in between. Every failure
 * becomes a SafetensorsError whose text names the offending tensor or the JSON problem.
 */
#include "weights/readers/safetensors_format.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "json/json_reader.hpp"
#include "json/utf8.hpp"

namespace tessalin {

namespace {

// Builds the value from the highest byte down, so bytes[0] ends up least significant: the bytes 2A
// 00 00 00 00 00 00 00 give 42. The caller must pass at least 8 bytes.
std::uint64_t read_le64(std::span<const std::byte> bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

// Maps a dtype name to its code. An unknown name yields a data error that lists every known name
// in code order, each in backticks and separated by commas.
JsonResult<DtypeCode> read_dtype(JsonReader& reader) {
    auto name = reader.read_string();
    if (!name) return std::unexpected(name.error());
    if (auto code = dtype_from_name(*name)) return *code;
    std::string expected;
    for (std::size_t i = 0; i < kDtypeCodeCount; ++i) {
        if (i != 0) expected += ", ";
        expected.append("`").append(dtype_name(static_cast<DtypeCode>(i))).append("`");
    }
    return std::unexpected(reader.data_error("unknown variant `" + *name + "`, expected one of " + expected));
}

// Reads a JSON array of unsigned 64-bit integers. An empty array gives an empty list, and any
// element that is not such an integer stops the read with the reader's error.
JsonResult<std::vector<std::uint64_t>> read_u64_list(JsonReader& reader) {
    if (auto begun = reader.begin_array("a sequence"); !begun) return std::unexpected(begun.error());
    std::vector<std::uint64_t> values;
    for (;;) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto value = reader.read_u64();
        if (!value) return std::unexpected(value.error());
        values.push_back(*value);
    }
    if (auto ended = reader.end_array(); !ended) return std::unexpected(ended.error());
    return values;
}

// Takes a two-element array as the entry's [begin, end) and rejects any other length. Whether
// begin ≤ end holds is left to check_tiling.
JsonResult<void> read_offsets(JsonReader& reader, SafetensorsEntry& entry) {
    auto offsets = read_u64_list(reader);
    if (!offsets) return std::unexpected(offsets.error());
    if (offsets->size() != 2)
        return std::unexpected(reader.data_error("invalid length " + std::to_string(offsets->size()) +
                                                 ", expected an array of 2 data offsets"));
    entry.begin = (*offsets)[0];
    entry.end = (*offsets)[1];
    return {};
}

// Accepts a tensor description in either of two forms: an object with the keys dtype, shape and
// data_offsets, or an array of those three values in that order.
JsonResult<void> read_entry(JsonReader& reader, SafetensorsEntry& entry) {
    auto form = reader.begin_record("struct TensorInfo");
    if (!form) return std::unexpected(form.error());
    // In the array form the positions fix the fields. An array that ends early reports how many
    // elements it had, e.g. invalid length 2 when the offsets are absent.
    if (*form == JsonReader::Form::Array) {
        for (int field = 0; field < 3; ++field) {
            auto more = reader.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more)
                return std::unexpected(reader.data_error("invalid length " + std::to_string(field) +
                                                         ", expected struct TensorInfo with 3 elements"));
            JsonResult<void> read;
            if (field == 0) {
                auto dtype = read_dtype(reader);
                if (!dtype) return std::unexpected(dtype.error());
                entry.dtype = *dtype;
            } else if (field == 1) {
                auto shape = read_u64_list(reader);
                if (!shape) return std::unexpected(shape.error());
                entry.shape = std::move(*shape);
            } else {
                read = read_offsets(reader, entry);
                if (!read) return read;
            }
        }
        return reader.end_array();
    }
    // In the object form keys may come in any order, and unknown keys are skipped together with
    // their values. A repeated known key is an error rather than an overwrite.
    bool has_dtype = false, has_shape = false, has_offsets = false;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        auto duplicate = [&](const char* name) {
            return std::unexpected(reader.data_error(std::string("duplicate field `") + name + "`"));
        };
        if (**key == "dtype") {
            if (has_dtype) return duplicate("dtype");
            auto dtype = read_dtype(reader);
            if (!dtype) return std::unexpected(dtype.error());
            entry.dtype = *dtype;
            has_dtype = true;
        } else if (**key == "shape") {
            if (has_shape) return duplicate("shape");
            auto shape = read_u64_list(reader);
            if (!shape) return std::unexpected(shape.error());
            entry.shape = std::move(*shape);
            has_shape = true;
        } else if (**key == "data_offsets") {
            if (has_offsets) return duplicate("data_offsets");
            if (auto read = read_offsets(reader, entry); !read) return read;
            has_offsets = true;
        } else if (auto skipped = reader.skip_value(); !skipped) {
            return skipped;
        }
    }
    // Missing fields are checked in the order dtype, shape, data_offsets, so only the first absent
    // one is named.
    const char* missing = !has_dtype ? "dtype" : !has_shape ? "shape" : !has_offsets ? "data_offsets" : nullptr;
    if (missing != nullptr) return std::unexpected(reader.data_error(std::string("missing field `") + missing + "`"));
    return reader.end_object();
}

// The format's free-form metadata: null or an object of texts. Read and dropped.
JsonResult<void> read_metadata(JsonReader& reader) {
    // A null metadata value is accepted and ends the read at once.
    auto null = reader.read_null_if_present();
    if (!null) return std::unexpected(null.error());
    if (*null) return {};
    if (auto begun = reader.begin_object("a map of texts"); !begun) return begun;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto text = reader.read_string(); !text) return std::unexpected(text.error());
    }
    return reader.end_object();
}

// Walks the top-level object. The single __metadata__ key may sit anywhere among the tensors and
// is dropped; every other key is a tensor name, and the entries keep header order.
JsonResult<std::vector<SafetensorsEntry>> read_header(std::string_view text) {
    JsonReader reader(text);
    if (auto begun = reader.begin_object("a safetensors header"); !begun) return std::unexpected(begun.error());
    std::vector<SafetensorsEntry> entries;
    std::unordered_set<std::string> names;
    bool has_metadata = false;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (**key == "__metadata__") {
            if (has_metadata) return std::unexpected(reader.data_error("duplicate field `__metadata__`"));
            has_metadata = true;
            if (auto read = read_metadata(reader); !read) return std::unexpected(read.error());
            continue;
        }
        // A name given twice would leave it open which bytes belong to it.
        if (!names.insert(**key).second)
            return std::unexpected(reader.data_error("duplicate tensor name `" + **key + "`"));
        SafetensorsEntry entry;
        entry.name = std::move(**key);
        if (auto read = read_entry(reader, entry); !read) return std::unexpected(read.error());
        entries.push_back(std::move(entry));
    }
    if (auto ended = reader.end_object(); !ended) return std::unexpected(ended.error());
    if (auto finished = reader.finish(); !finished) return std::unexpected(finished.error());
    return entries;
}

// Walks the tensors in offset order; returns the end of the last one.
std::expected<std::uint64_t, SafetensorsError> check_tiling(const std::vector<SafetensorsEntry>& entries) {
    // Sorting indices instead of the entries leaves the header order of the returned entries
    // untouched. Ties on begin go to the smaller end, so a zero-length tensor at an offset is
    // checked before the tensor that starts there.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].begin != entries[b].begin) return entries[a].begin < entries[b].begin;
        return entries[a].end < entries[b].end;
    });
    // offset is where the next tensor must start: the first at 0, and each later one exactly where
    // the previous ended, so any gap or overlap fails. Zero-length tensors (begin == end) fit at
    // any point of this chain.
    std::uint64_t offset = 0;
    for (std::size_t index : order) {
        const SafetensorsEntry& entry = entries[index];
        if (entry.begin != offset || entry.end < entry.begin)
            return std::unexpected(SafetensorsError("invalid offset for tensor `" + entry.name + "`"));
        // An empty shape gives count 1, a scalar. A zero dimension gives 0, and the size != 0 test
        // keeps the overflow check from dividing by it.
        std::uint64_t count = 1;
        for (std::uint64_t size : entry.shape) {
            if (size != 0 && count > std::numeric_limits<std::uint64_t>::max() / size)
                return std::unexpected(
                    SafetensorsError("size overflow in the element count of tensor `" + entry.name + "`"));
            count *= size;
        }
        const std::uint64_t element = dtype_size(entry.dtype);
        if (count > std::numeric_limits<std::uint64_t>::max() / element)
            return std::unexpected(SafetensorsError("size overflow in the byte size of tensor `" + entry.name + "`"));
        // The byte span must equal the element count times the element size. For example, an F32
        // tensor of shape [2, 3] needs end - begin == 24.
        if (entry.end - entry.begin != count * element)
            return std::unexpected(SafetensorsError("invalid tensor information for `" + entry.name + "`: " +
                                                    std::to_string(entry.end - entry.begin) +
                                                    " bytes for " + std::to_string(count) + " elements of " +
                                                    std::string(dtype_name(entry.dtype))));
        offset = entry.end;
    }
    // The caller compares this end with the data section's length; with no entries it is 0.
    return offset;
}

SafetensorsError header_does_not_fit(std::uint64_t n, std::uint64_t file_length) {
    return SafetensorsError("invalid header length: " + std::to_string(n) + " header bytes do not fit a file of " +
                            std::to_string(file_length) + " bytes");
}

}  // namespace

// A file or prefix shorter than 8 bytes fails as header too small. n is capped at
// kSafetensorsMaxHeaderLength before 8 + n is formed, so that sum cannot overflow.
std::expected<std::uint64_t, SafetensorsError> safetensors_header_length(std::span<const std::byte> start,
                                                                         std::uint64_t file_length) {
    if (file_length < 8 || start.size() < 8) return std::unexpected(SafetensorsError("header too small"));
    const std::uint64_t n = read_le64(start.first(8));
    if (n > kSafetensorsMaxHeaderLength)
        return std::unexpected(SafetensorsError("header too large: " + std::to_string(n) +
                                                " bytes, the limit is 100000000"));
    if (8 + n > file_length) return std::unexpected(header_does_not_fit(n, file_length));
    return n;
}

std::expected<SafetensorsIndex, SafetensorsError> parse_safetensors_header(std::span<const std::byte> header,
                                                                           std::uint64_t file_length) {
    const std::uint64_t n = header.size();
    // Here n is the span's size and is not capped. Testing n > file_length - 8 only after
    // file_length ≥ 8 is known avoids the overflow that 8 + n could reach.
    if (file_length < 8 || n > file_length - 8) return std::unexpected(header_does_not_fit(n, file_length));
    const std::string_view text(reinterpret_cast<const char*>(header.data()), header.size());
    if (!is_valid_utf8(text)) return std::unexpected(SafetensorsError("invalid header: not valid UTF-8"));
    auto entries = read_header(text);
    if (!entries)
        return std::unexpected(SafetensorsError("invalid header deserialization: " + entries.error().message()));
    auto covered = check_tiling(*entries);
    if (!covered) return std::unexpected(covered.error());
    // The tensors must cover the data section exactly. A 100-byte file with a 20-byte header has a
    // 72-byte data section, and a tiling that ends at 64 fails as incomplete.
    const std::uint64_t data_length = file_length - 8 - n;
    if (*covered != data_length)
        return std::unexpected(SafetensorsError("incomplete data section: the tensors cover " +
                                                std::to_string(*covered) + " of its " +
                                                std::to_string(data_length) + " bytes"));
    // data_start is the file offset of the data section, so a tensor's bytes begin at data_start +
    // begin.
    return SafetensorsIndex{std::move(*entries), 8 + n};
}

std::expected<SafetensorsIndex, SafetensorsError> parse_safetensors(std::span<const std::byte> file) {
    // At most 8 bytes are handed over. On a file shorter than 8 bytes the length check fails
    // before subspan(8, …), which would be out of range, is reached.
    auto n = safetensors_header_length(file.first(std::min<std::size_t>(file.size(), 8)), file.size());
    if (!n) return std::unexpected(std::move(n).error());
    return parse_safetensors_header(file.subspan(8, static_cast<std::size_t>(*n)), file.size());
}

}  // namespace tessalin
