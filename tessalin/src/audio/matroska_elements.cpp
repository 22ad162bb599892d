#include "audio/matroska_elements.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace tessalin {

namespace {

constexpr std::uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kVoid = 0xEC;
constexpr std::uint32_t kTags = 0x1254C367;
constexpr std::uint32_t kChapters = 0x1043A770;
constexpr std::uint32_t kAttachments = 0x1941A469;
// A level-1 ID that Matroska does not define, four bytes long like the three it stands for.
constexpr std::array<std::uint8_t, 4> kUnknownId = {0x1F, 0x00, 0x00, 0x00};

struct Element {
    std::uint32_t id = 0;
    std::int64_t at = 0;
    std::int64_t body = 0;
    std::optional<std::int64_t> end;  // none for an unknown size
};

// An EBML number's length from its first byte: the position of the first set bit (1 to `longest`).
std::optional<int> vint_length(std::uint8_t first, int longest) {
    for (int length = 1; length <= longest; ++length)
        if (first & (0x80 >> (length - 1))) return length;
    return std::nullopt;
}

// The element whose header is at `at`, ending by `limit`: its ID (up to four bytes, marker kept)
// and its size (up to eight, marker dropped; all ones is an unknown size).
std::optional<Element> element_at(ScanReader& reader, std::int64_t at, std::int64_t limit) {
    std::array<std::uint8_t, 12> header{};
    const auto known = static_cast<std::size_t>(std::min<std::int64_t>(header.size(), std::min(limit, reader.size()) - at));
    if (known < 2 || !reader.read(at, std::span(header).first(known))) return std::nullopt;
    const std::optional<int> id_length = vint_length(header[0], 4);
    if (!id_length) return std::nullopt;
    const auto size_at = static_cast<std::size_t>(*id_length);
    if (size_at >= known) return std::nullopt;
    const std::optional<int> size_length = vint_length(header[size_at], 8);
    if (!size_length || size_at + static_cast<std::size_t>(*size_length) > known) return std::nullopt;
    std::uint64_t size = header[size_at] & (0xFF >> *size_length);
    bool unknown = size == (0xFFu >> *size_length);
    for (int i = 1; i < *size_length; ++i) {
        size = size << 8 | header[size_at + static_cast<std::size_t>(i)];
        unknown = unknown && header[size_at + static_cast<std::size_t>(i)] == 0xFF;
    }
    Element element;
    element.id = static_cast<std::uint32_t>(big_endian(std::span(header).first(size_at)));
    element.at = at;
    element.body = at + *id_length + *size_length;
    if (unknown) return element;
    if (size > static_cast<std::uint64_t>(limit - element.body)) return std::nullopt;
    element.end = element.body + static_cast<std::int64_t>(size);
    return element;
}

}  // namespace

void hide_matroska_elements(ScanReader& reader, ByteOverlay& overlay) {
    const std::int64_t size = reader.size();
    if (!reader.visit()) return;
    const std::optional<Element> header = element_at(reader, 0, size);
    if (!header || header->id != kEbmlHeader || !header->end) return;
    // The Segment, after the EBML header and any Void.
    std::optional<Element> segment;
    for (std::int64_t at = *header->end; reader.visit();) {
        segment = element_at(reader, at, std::numeric_limits<std::int64_t>::max() / 2);
        if (!segment || segment->id != kVoid || !segment->end) break;
        at = *segment->end;
    }
    if (!segment || segment->id != kSegment) return;
    // A file cut short (a recording that was not finished) ends its Segment early.
    const std::int64_t segment_end = std::min(segment->end.value_or(size), size);
    for (std::int64_t at = segment->body; at < segment_end && reader.visit();) {
        const std::optional<Element> element = element_at(reader, at, segment_end);
        if (!element || !element->end) return;
        if (element->id == kTags || element->id == kChapters || element->id == kAttachments)
            overlay.replace(element->at, kUnknownId);
        at = *element->end;
    }
}

}  // namespace tessalin
