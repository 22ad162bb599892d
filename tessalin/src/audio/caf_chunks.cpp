#include "audio/caf_chunks.hpp"

#include <array>

namespace tessalin {

void hide_caf_chunks(ScanReader& reader, ByteOverlay& overlay) {
    constexpr std::array<std::uint8_t, 4> kFree = {'f', 'r', 'e', 'e'};
    // The file header (type, version, flags), then chunks of a type and a signed 64-bit size; the
    // first is the description, of 32 bytes.
    std::int64_t at = 8;
    for (bool first = true; reader.visit(); first = false) {
        std::array<std::uint8_t, 12> header{};
        if (!reader.read(at, header)) return;
        const auto type = static_cast<std::uint32_t>(big_endian(std::span(header).first(4)));
        const auto size = static_cast<std::int64_t>(big_endian(std::span(header).subspan(4)));
        const std::int64_t body = at + 12;
        if (first && (type != fourcc("desc") || size != 32)) return;
        if (size < 0 || size > reader.size() - body) return;
        if (type == fourcc("info")) overlay.replace(at, kFree);
        at = body + size;
    }
}

}  // namespace tessalin
