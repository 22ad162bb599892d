#include "audio/mp4_covers.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

namespace tessalin {

namespace {

// A real file's metadata is a few dozen boxes; a crafted one of millions is not followed to its end.
constexpr int kMostBoxes = 4096;
// As deep as the cover sits in a track's metadata (trak, udta, meta, ilst, covr, data), and then some.
constexpr int kDeepest = 8;

constexpr std::uint32_t fourcc(std::string_view name) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[3]));
}

std::uint64_t big_endian(const std::uint8_t* bytes, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value = value << 8 | bytes[i];
    return value;
}

struct Box {
    std::uint32_t type = 0;
    std::int64_t body = 0;  // where its content starts
    std::int64_t end = 0;
};

class BoxWalk {
public:
    explicit BoxWalk(ByteSource& source) : source_(source) {}

    // The boxes in [from, to), each handed to `visit` in order.
    template <typename Visit>
    void each_box(std::int64_t from, std::int64_t to, Visit&& visit) {
        for (std::int64_t at = from; at + 8 <= to && boxes_left_ > 0; --boxes_left_) {
            const std::optional<Box> box = box_at(at, to);
            if (!box) return;
            visit(*box);
            at = box->end;
        }
    }

    // The 4-byte word at `at`.
    std::optional<std::uint32_t> word_at(std::int64_t at) {
        std::array<std::uint8_t, 4> bytes{};
        if (!read_at(at, bytes.data(), 4)) return std::nullopt;
        return static_cast<std::uint32_t>(big_endian(bytes.data(), 4));
    }

private:
    bool read_at(std::int64_t at, std::uint8_t* buffer, int size) {
        if (source_.seek(at, SEEK_SET) != at) return false;
        for (int done = 0; done < size;) {
            const int count = source_.read(buffer + done, size - done);
            if (count <= 0) return false;
            done += count;
        }
        return true;
    }

    // The box whose header is at `at`, ending by `to`; as FFmpeg reads it, a size of 0 runs to the
    // end of the box around it, and one past that end stops there.
    std::optional<Box> box_at(std::int64_t at, std::int64_t to) {
        std::array<std::uint8_t, 16> header{};
        if (!read_at(at, header.data(), 8)) return std::nullopt;
        std::uint64_t size = big_endian(header.data(), 4);
        std::int64_t body = at + 8;
        if (size == 1) {
            if (!read_at(at + 8, header.data() + 8, 8)) return std::nullopt;
            size = big_endian(header.data() + 8, 8);
            body = at + 16;
        }
        const auto room = static_cast<std::uint64_t>(to - at);
        if (size == 0) size = room;
        if (size < static_cast<std::uint64_t>(body - at)) return std::nullopt;
        const std::int64_t end = at + static_cast<std::int64_t>(std::min(size, room));
        return Box{static_cast<std::uint32_t>(big_endian(header.data() + 4, 4)), body, end};
    }

    ByteSource& source_;
    int boxes_left_ = kMostBoxes;
};

// Collects the type fields of the covers among the boxes in [from, to) of a box of type `parent`.
void find_covers(BoxWalk& walk, std::uint32_t parent, std::int64_t from, std::int64_t to, int depth,
                 std::vector<std::int64_t>& fields) {
    if (depth > kDeepest) return;
    walk.each_box(from, to, [&](const Box& box) {
        if (parent == fourcc("covr")) {
            // A `data` box: its version and flags (the picture's type), a locale, the picture.
            if (box.type == fourcc("data") && box.end - box.body >= 8) fields.push_back(box.body);
            return;
        }
        switch (box.type) {
            case fourcc("moov"):
                if (parent == 0) find_covers(walk, box.type, box.body, box.end, depth + 1, fields);
                break;
            case fourcc("trak"):
                if (parent == fourcc("moov")) find_covers(walk, box.type, box.body, box.end, depth + 1, fields);
                break;
            case fourcc("udta"):
                if (parent == fourcc("moov") || parent == fourcc("trak"))
                    find_covers(walk, box.type, box.body, box.end, depth + 1, fields);
                break;
            case fourcc("meta"):
                // Its boxes start with the handler, after a version and flags word in an MP4 file
                // and right away in a QuickTime one (FFmpeg looks for it word by word).
                for (std::int64_t at = box.body; at <= box.body + 4 && at + 8 <= box.end; at += 4) {
                    const std::optional<std::uint32_t> word = walk.word_at(at + 4);
                    if (!word) break;
                    if (*word == fourcc("hdlr")) {
                        find_covers(walk, box.type, at, box.end, depth + 1, fields);
                        break;
                    }
                }
                break;
            case fourcc("ilst"):
                if (parent == fourcc("meta")) find_covers(walk, box.type, box.body, box.end, depth + 1, fields);
                break;
            case fourcc("covr"):
                if (parent == fourcc("ilst")) find_covers(walk, box.type, box.body, box.end, depth + 1, fields);
                break;
            default: break;
        }
    });
}

// Whether a file starting with a box of `type` is one of the MP4 family.
bool starts_an_mp4_file(std::uint32_t type) {
    for (std::string_view name : {"ftyp", "moov", "mdat", "free", "skip", "wide"})
        if (type == fourcc(name)) return true;
    return false;
}

}  // namespace

std::vector<std::int64_t> mp4_cover_type_fields(ByteSource& source) {
    std::vector<std::int64_t> fields;
    const std::int64_t size = source.seek(0, SEEK_END);
    BoxWalk walk(source);
    if (size > 0)
        if (const std::optional<std::uint32_t> first = walk.word_at(4); first && starts_an_mp4_file(*first))
            find_covers(walk, 0, 0, size, 0, fields);
    source.seek(0, SEEK_SET);
    return fields;
}

}  // namespace tessalin
