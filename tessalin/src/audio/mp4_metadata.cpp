#include "audio/mp4_metadata.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace tessalin {

namespace {

// The most of the handler and the priming item that a box keeps (each is some dozens of bytes).
constexpr std::int64_t kLargestKeptBytes = 4096;

struct Box {
    std::uint32_t type = 0;
    std::int64_t at = 0;
    std::int64_t body = 0;  // where its content starts
    std::int64_t end = 0;
};

// The boxes of a range, as FFmpeg reads them: a size of 0 runs to the end of the box around, one
// past that end stops there.
class BoxWalk {
public:
    explicit BoxWalk(ScanReader& reader) : reader_(reader) {}

    // The boxes in [from, to), each handed to `visit` in order.
    template <typename Visit>
    void each_box(std::int64_t from, std::int64_t to, Visit&& visit) {
        for (std::int64_t at = from; at + 8 <= to && reader_.visit();) {
            const std::optional<Box> box = box_at(at, to);
            if (!box) return;
            visit(*box);
            at = box->end;
        }
    }

    std::optional<std::uint32_t> word_at(std::int64_t at) {
        std::array<std::uint8_t, 4> bytes{};
        if (!reader_.read(at, bytes)) return std::nullopt;
        return static_cast<std::uint32_t>(big_endian(bytes));
    }

    ScanReader& reader() { return reader_; }

private:
    std::optional<Box> box_at(std::int64_t at, std::int64_t to) {
        std::array<std::uint8_t, 16> header{};
        if (!reader_.read(at, std::span(header).first(8))) return std::nullopt;
        std::uint64_t size = big_endian(std::span(header).first(4));
        std::int64_t body = at + 8;
        if (size == 1) {
            if (!reader_.read(at + 8, std::span(header).subspan(8))) return std::nullopt;
            size = big_endian(std::span(header).subspan(8));
            body = at + 16;
        }
        const auto room = static_cast<std::uint64_t>(to - at);
        if (size == 0) size = room;
        if (size < static_cast<std::uint64_t>(body - at)) return std::nullopt;
        const std::int64_t end = at + static_cast<std::int64_t>(std::min(size, room));
        return Box{static_cast<std::uint32_t>(big_endian(std::span(header).subspan(4, 4))), at, body, end};
    }

    ScanReader& reader_;
};

// Where a `meta` box's boxes start: with its handler, after a version and flags word in an MP4
// file and right away in a QuickTime one (FFmpeg looks for it word by word).
std::optional<std::int64_t> meta_boxes(BoxWalk& walk, const Box& meta) {
    for (std::int64_t at = meta.body; at <= meta.body + 4 && at + 8 <= meta.end; at += 4)
        if (walk.word_at(at + 4) == fourcc("hdlr")) return at;
    return std::nullopt;
}

// Whether a `----` item is the iTunes priming: its `name` box (after a version and flags word)
// says "iTunSMPB".
bool is_priming_item(BoxWalk& walk, const Box& item) {
    bool priming = false;
    walk.each_box(item.body, item.end, [&](const Box& part) {
        constexpr std::string_view kName = "iTunSMPB";
        if (part.type != fourcc("name") || part.end - part.body != 4 + static_cast<std::int64_t>(kName.size())) return;
        std::array<std::uint8_t, 8> name{};
        priming = priming || (walk.reader().read(part.body + 4, name) &&
                              std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) == kName);
    });
    return priming;
}

// The priming item of a `meta` box, with its handler; none where it has no such item or several.
struct Priming {
    std::int64_t boxes = 0;  // where the meta box's boxes start
    Box handler;
    Box item;
};
std::optional<Priming> priming_in_meta(BoxWalk& walk, const Box& meta, int& found) {
    const std::optional<std::int64_t> boxes = meta_boxes(walk, meta);
    if (!boxes) return std::nullopt;
    std::optional<Priming> priming;
    std::optional<Box> handler;
    walk.each_box(*boxes, meta.end, [&](const Box& box) {
        if (box.type == fourcc("hdlr") && !handler) handler = box;
        if (box.type != fourcc("ilst") || !handler) return;
        walk.each_box(box.body, box.end, [&](const Box& item) {
            if (item.type == fourcc("----") && is_priming_item(walk, item)) {
                ++found;
                priming = Priming{*boxes, *handler, item};
            }
        });
    });
    return priming;
}

void put_box_header(std::vector<std::uint8_t>& out, std::uint64_t size, std::uint32_t type) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(type >> shift));
}

bool append_bytes(ScanReader& reader, std::vector<std::uint8_t>& out, std::int64_t from, std::int64_t to) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(to - from));
    return reader.read(from, std::span(out).subspan(at));
}

// What `box` (a `udta` or `meta`) reads as to keep only `priming`: its own header, the `meta` box
// (for a `udta`), the handler and a list holding the item; then a `free` box to its end. None where
// no `free` box fits what is left.
std::optional<std::vector<std::uint8_t>> keeping_only(BoxWalk& walk, const Box& box, const Box& meta,
                                                      const Priming& priming) {
    const std::int64_t handler_size = priming.handler.end - priming.handler.at;
    const std::int64_t item_size = priming.item.end - priming.item.at;
    if (handler_size + item_size > kLargestKeptBytes) return std::nullopt;
    std::vector<std::uint8_t> out;
    if (!append_bytes(walk.reader(), out, box.at, box.body)) return std::nullopt;
    const std::int64_t version = priming.boxes - meta.body;
    if (box.type == fourcc("udta"))
        put_box_header(out, static_cast<std::uint64_t>(8 + version + handler_size + 8 + item_size), fourcc("meta"));
    if (!append_bytes(walk.reader(), out, meta.body, priming.boxes) ||
        !append_bytes(walk.reader(), out, priming.handler.at, priming.handler.end))
        return std::nullopt;
    put_box_header(out, static_cast<std::uint64_t>(8 + item_size), fourcc("ilst"));
    if (!append_bytes(walk.reader(), out, priming.item.at, priming.item.end)) return std::nullopt;
    const std::int64_t rest = box.end - box.at - static_cast<std::int64_t>(out.size());
    if (rest < 0 || (rest > 0 && rest < 8) || rest > 0xFFFFFFFF) return std::nullopt;
    if (rest > 0) put_box_header(out, static_cast<std::uint64_t>(rest), fourcc("free"));
    return out;
}

// Hides a `udta` or `meta` box, keeping its priming item where it holds one.
void hide_box(BoxWalk& walk, const Box& box, ByteOverlay& overlay) {
    int found = 0;
    std::optional<Box> meta;
    std::optional<Priming> priming;
    if (box.type == fourcc("meta")) {
        meta = box;
        priming = priming_in_meta(walk, box, found);
    } else {
        walk.each_box(box.body, box.end, [&](const Box& child) {
            if (child.type != fourcc("meta")) return;
            if (std::optional<Priming> in_child = priming_in_meta(walk, child, found)) {
                meta = child;
                priming = in_child;
            }
        });
    }
    if (found == 0 && !walk.reader().exhausted()) {
        constexpr std::array<std::uint8_t, 4> kFree = {'f', 'r', 'e', 'e'};
        overlay.replace(box.at + 4, kFree);
        return;
    }
    // Several priming items (FFmpeg would take each in turn), or a box too large to be looked
    // through: it is left as it is.
    if (found > 1 || walk.reader().exhausted()) return;
    if (std::optional<std::vector<std::uint8_t>> kept = keeping_only(walk, box, *meta, *priming))
        overlay.replace(box.at, *kept);
}

// The boxes in [from, to) of a box of type `parent` (0 at the top), down the path to the media
// information: the metadata boxes there are hidden.
void hide_in(BoxWalk& walk, std::uint32_t parent, std::int64_t from, std::int64_t to, ByteOverlay& overlay) {
    walk.each_box(from, to, [&](const Box& box) {
        if (box.type == fourcc("udta") || box.type == fourcc("meta")) {
            hide_box(walk, box, overlay);
            return;
        }
        const bool on_the_path = (box.type == fourcc("moov") && parent == 0) ||
                                 (box.type == fourcc("trak") && parent == fourcc("moov")) ||
                                 (box.type == fourcc("mdia") && parent == fourcc("trak")) ||
                                 (box.type == fourcc("minf") && parent == fourcc("mdia"));
        if (on_the_path) hide_in(walk, box.type, box.body, box.end, overlay);
    });
}

}  // namespace

void hide_mp4_metadata(ScanReader& reader, ByteOverlay& overlay) {
    BoxWalk walk(reader);
    hide_in(walk, 0, 0, reader.size(), overlay);
}

}  // namespace tessalin
