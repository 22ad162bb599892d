#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <algorithm>
#include <vector>

#include "weights/deferred_bytes.hpp"
#include "weights/raw_tensor.hpp"

namespace tessalin {
namespace {

// Bytes 0, 1, 2, ... in one buffer, seen as three pieces out of order (as a fused tensor's parts).
struct Pieces {
    std::shared_ptr<std::vector<std::byte>> file = std::make_shared<std::vector<std::byte>>(300);
    MappedBytes bytes;
    std::vector<std::byte> expected;

    Pieces() {
        for (std::size_t i = 0; i < file->size(); ++i) (*file)[i] = static_cast<std::byte>(i);
        const std::span<const std::byte> all(*file);
        bytes = MappedBytes{{all.subspan(200, 100), all.subspan(0, 150), all.subspan(150, 50)}, file};
        for (const auto& piece : bytes.pieces) expected.insert(expected.end(), piece.begin(), piece.end());
    }
};

// Copies out of the pieces, whole or from any offset, through a reader that reads each piece's
// bytes (here: counting its calls) or, when it fails, from the spans themselves.
TEST(MappedBytes, CopiesOutAcrossPiecesThroughTheReaderOrTheSpans) {
    for (const bool reader_works : {true, false}) {
        Pieces p;
        int reads = 0;
        const PieceReader counting = [&](std::span<const std::byte> piece, std::span<std::byte> out) {
            ++reads;
            if (!reader_works) return false;
            std::memcpy(out.data(), piece.data(), piece.size());
            return true;
        };
        p.bytes.reader = std::make_shared<const PieceReader>(counting);
        EXPECT_EQ(p.bytes.gather(), p.expected);
        EXPECT_EQ(reads, 3);
        for (const std::size_t offset : {0u, 99u, 100u, 249u, 299u}) {
            std::vector<std::byte> out(std::min<std::size_t>(60, 300 - offset));
            p.bytes.copy_out(offset, out);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), p.expected.begin() + static_cast<std::ptrdiff_t>(offset)))
                << offset << (reader_works ? "" : ", reader failing");
        }
        std::vector<std::byte> scratch;
        const auto inside = p.bytes.view(120, 20, scratch);
        EXPECT_EQ(inside.data(), scratch.data()) << "with a reader, a view is read into the scratch buffer";
        EXPECT_TRUE(std::equal(inside.begin(), inside.end(), p.expected.begin() + 120));

        std::vector<std::byte> parallel(p.expected.size(), std::byte{0xAB});
        copy_in_chunks(p.bytes, parallel);
        EXPECT_EQ(parallel, p.expected);
    }
}

TEST(MappedBytes, ViewsWithinOnePieceWithoutAReaderAreTheSpansThemselves) {
    Pieces p;
    std::vector<std::byte> scratch;
    const auto inside = p.bytes.view(110, 30, scratch);  // within the second piece
    EXPECT_EQ(inside.data(), p.file->data() + 10);
    const auto across = p.bytes.view(90, 30, scratch);  // over the first two pieces
    EXPECT_EQ(across.data(), scratch.data());
    EXPECT_TRUE(std::equal(across.begin(), across.end(), p.expected.begin() + 90));
}

}  // namespace
}  // namespace tessalin
