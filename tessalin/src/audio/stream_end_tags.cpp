#include "audio/stream_end_tags.hpp"

#include <array>
#include <span>
#include <string_view>

namespace tessalin {

namespace {

constexpr std::int64_t kId3v2HeaderSize = 10;
constexpr std::int64_t kApeFooterSize = 32;  // also the header's

// An ID3v2 header: "ID3", a version that is not 0xff, a flags byte, then the size in four bytes
// of seven bits each.
bool is_id3v2_header(std::span<const std::uint8_t, kId3v2HeaderSize> header) {
    if (header[0] != 'I' || header[1] != 'D' || header[2] != '3' || header[3] == 0xff || header[4] == 0xff) return false;
    for (int i = 6; i < 10; ++i)
        if (header[i] & 0x80) return false;
    return true;
}

// The whole tag: header, body and the footer the flags may announce.
std::int64_t id3v2_length(std::span<const std::uint8_t, kId3v2HeaderSize> header) {
    std::int64_t body = 0;
    for (int i = 6; i < 10; ++i) body = body << 7 | header[i];
    const bool footer = (header[5] & 0x10) != 0;
    return kId3v2HeaderSize + body + (footer ? kId3v2HeaderSize : 0);
}

}  // namespace

std::int64_t leading_id3v2_end(ScanReader& reader) {
    std::int64_t at = 0;
    std::array<std::uint8_t, kId3v2HeaderSize> header{};
    while (reader.visit() && reader.read(at, header) && is_id3v2_header(header)) {
        const std::int64_t end = at + id3v2_length(header);
        if (end > reader.size()) break;
        at = end;
    }
    return at;
}

std::optional<std::int64_t> trailing_apev2_start(ScanReader& reader) {
    constexpr std::uint32_t kNewestVersion = 2000;
    constexpr std::uint32_t kLargestBody = 16 << 20;
    constexpr std::uint32_t kMostFields = 65536;
    constexpr std::uint32_t kHasHeader = 1u << 31;
    constexpr std::uint32_t kIsHeader = 1u << 29;

    const std::int64_t size = reader.size();
    std::array<std::uint8_t, kApeFooterSize> footer{};
    if (size < kApeFooterSize || !reader.read(size - kApeFooterSize, footer)) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(footer.data()), 8) != "APETAGEX") return std::nullopt;
    auto field = [&](int index) { return static_cast<std::uint32_t>(little_endian(std::span(footer).subspan(8 + 4 * index, 4))); };
    const std::uint32_t version = field(0);
    const std::uint32_t length = field(1);  // the items and the footer
    const std::uint32_t fields = field(2);
    const std::uint32_t flags = field(3);
    // The checks FFmpeg makes before it reads a tag (a length short of the footer wraps around).
    if (version > kNewestVersion || length - kApeFooterSize > kLargestBody || length > size - kApeFooterSize ||
        fields > kMostFields || (flags & kIsHeader) != 0)
        return std::nullopt;
    return size - length - ((flags & kHasHeader) != 0 ? kApeFooterSize : 0);
}

}  // namespace tessalin
