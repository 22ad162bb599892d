#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "weights/deferred_bytes.hpp"
#include "weights/float16.hpp"
#include "weights/raw_tensor.hpp"
#include "weights/weight_preparation.hpp"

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

IoError shrunk() { return IoError::custom(IoError::Kind::UnexpectedEof, "the file shrank"); }

// A reader over `file` as a file that now ends after its first `readable` bytes: a piece that
// reaches past them fails as a positional read of the shrunk file would, with nothing copied.
std::shared_ptr<const PieceReader> reader_of(std::shared_ptr<std::vector<std::byte>> file, std::size_t readable,
                                             int* reads = nullptr) {
    return std::make_shared<const PieceReader>(
        [file = std::move(file), readable, reads](std::span<const std::byte> piece,
                                                  std::span<std::byte> out) -> std::expected<void, IoError> {
            if (reads != nullptr) ++*reads;
            const auto at = static_cast<std::size_t>(piece.data() - file->data());
            if (at + piece.size() > readable) return std::unexpected(shrunk());
            std::memcpy(out.data(), piece.data(), piece.size());
            return {};
        });
}

// Copies out of the pieces, whole or from any offset, go through the reader (here: counting its
// calls), one call per piece touched.
TEST(MappedBytes, CopiesOutAcrossPiecesThroughTheReader) {
    Pieces p;
    int reads = 0;
    p.bytes.reader = reader_of(p.file, p.file->size(), &reads);
    EXPECT_EQ(p.bytes.gather().value(), p.expected);
    EXPECT_EQ(reads, 3);
    for (const std::size_t offset : {0u, 99u, 100u, 249u, 299u}) {
        std::vector<std::byte> out(std::min<std::size_t>(60, 300 - offset));
        ASSERT_TRUE(p.bytes.copy_out(offset, out)) << offset;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), p.expected.begin() + static_cast<std::ptrdiff_t>(offset)))
            << offset;
    }
    std::vector<std::byte> scratch;
    const auto inside = p.bytes.view(120, 20, scratch);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->data(), scratch.data()) << "with a reader, a view is read into the scratch buffer";
    EXPECT_TRUE(std::equal(inside->begin(), inside->end(), p.expected.begin() + 120));

    std::vector<std::byte> parallel(p.expected.size(), std::byte{0xAB});
    ASSERT_TRUE(copy_in_chunks(p.bytes, 0, parallel));
    EXPECT_EQ(parallel, p.expected);
}

// A read the reader cannot make (the file shrank under the map) is the copy's error: the spans
// themselves, pages of the map past the file's new end, are never read instead.
TEST(MappedBytes, AFailedReadIsTheCopysErrorNotAReadOfTheMap) {
    Pieces p;
    p.bytes.reader = reader_of(p.file, 160);  // the first piece (bytes 200..299) is gone
    const auto expect_shrunk = [](const VoxCpmError& error) {
        EXPECT_EQ(error.kind(), VoxCpmError::Kind::Io);
        EXPECT_EQ(error.message(), "I/O error: the file shrank");
    };
    auto gathered = p.bytes.gather();
    ASSERT_FALSE(gathered);
    expect_shrunk(gathered.error());
    std::vector<std::byte> out(40);
    auto copied = p.bytes.copy_out(10, out);
    ASSERT_FALSE(copied);
    expect_shrunk(copied.error());
    ASSERT_TRUE(p.bytes.copy_out(100, out)) << "bytes 0..39 of the file are still there";
    EXPECT_TRUE(std::equal(out.begin(), out.end(), p.expected.begin() + 100));
    std::vector<std::byte> scratch;
    auto viewed = p.bytes.view(90, 20, scratch);
    ASSERT_FALSE(viewed);
    expect_shrunk(viewed.error());
    std::vector<std::byte> all(p.expected.size());
    auto chunked = copy_in_chunks(p.bytes, 0, all);
    ASSERT_FALSE(chunked);
    expect_shrunk(chunked.error());
}

// Without a reader the pieces are memory of the tensor's own, and a view inside one piece is
// that piece itself.
TEST(MappedBytes, ViewsWithinOnePieceWithoutAReaderAreTheSpansThemselves) {
    Pieces p;
    std::vector<std::byte> scratch;
    const auto inside = p.bytes.view(110, 30, scratch);  // within the second piece
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->data(), p.file->data() + 10);
    const auto across = p.bytes.view(90, 30, scratch);  // over the first two pieces
    ASSERT_TRUE(across);
    EXPECT_EQ(across->data(), scratch.data());
    EXPECT_TRUE(std::equal(across->begin(), across->end(), p.expected.begin() + 90));
}

// A copy of many chunks over oneTBB's pool: a chunk that cannot be read fails the whole copy
// with its error value, and one whose reader throws becomes an error too; no exception leaves
// the pool, and the chunks that had not started when a chunk failed are not read at all.
TEST(MappedBytes, AChunkedCopyFailsWholeOnItsFirstFailedChunk) {
    constexpr std::size_t kSize = std::size_t{24} << 20;  // twelve chunks of 2 MiB
    auto file = std::make_shared<std::vector<std::byte>>(kSize, std::byte{7});
    MappedBytes bytes{{std::span<const std::byte>(*file)}, file};
    std::vector<std::byte> out(kSize);

    bytes.reader = reader_of(file, kSize / 3);
    auto shrunk_copy = copy_in_chunks(bytes, 0, out);
    ASSERT_FALSE(shrunk_copy);
    EXPECT_EQ(shrunk_copy.error().kind(), VoxCpmError::Kind::Io);

    std::atomic<int> throwing_reads{0};
    bytes.reader = std::make_shared<const PieceReader>(
        [&](std::span<const std::byte>, std::span<std::byte>) -> std::expected<void, IoError> {
            ++throwing_reads;
            throw std::runtime_error("the reader broke");
        });
    auto thrown = copy_in_chunks(bytes, 0, out);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().kind(), VoxCpmError::Kind::Other);
    EXPECT_EQ(thrown.error().message(), "a chunk of the weights: the reader broke");
    EXPECT_LE(throwing_reads.load(), 12);

    // A copy of one chunk runs on the calling thread and stops at its failed read.
    int reads = 0;
    std::vector<std::byte> small(1 << 20);
    MappedBytes one{{std::span<const std::byte>(*file).first(small.size())}, file, reader_of(file, 100, &reads)};
    ASSERT_FALSE(copy_in_chunks(one, 0, small));
    EXPECT_EQ(reads, 1);
}

// The deferred bytes of weight preparation (a conversion, a weight-norm fold, a fusion of parts
// in place and of parts that are not) read their sources when they are written: a source that
// can no longer be read fails the write with the I/O error. A magnitude half is read while
// preparing, and fails the preparation.
TEST(MappedBytes, DeferredWritersFailWithTheReadError) {
    // One "file" of F32 values 1, 2, 3, ...: a [4, 4] weight, a weight-norm pair (g [4], v [4, 4])
    // and q/k/v parts of [2, 4] each, one after the other.
    std::vector<float> values(4 * 4 + 4 + 4 * 4 + 3 * 2 * 4);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
    auto file = std::make_shared<std::vector<std::byte>>(values.size() * 4);
    std::memcpy(file->data(), values.data(), file->size());
    const std::span<const std::byte> all(*file);

    const auto records = [&](std::size_t readable) {
        const auto reader = reader_of(file, readable);
        std::size_t at = 0;
        const auto tensor = [&](std::string name, std::vector<std::uint64_t> shape) {
            const std::size_t length = static_cast<std::size_t>(*element_count(shape)) * 4;
            RawTensor t{std::move(name), std::move(shape), DtypeCode::F32, {}, {{all.subspan(at, length)}, file, reader}};
            at += length;
            return t;
        };
        std::vector<RawTensor> list;
        list.push_back(tensor("w.weight", {4, 4}));
        list.push_back(tensor("c.weight_g", {4}));
        list.push_back(tensor("c.weight_v", {4, 4}));
        list.push_back(tensor("a.q_proj.weight", {2, 4}));
        list.push_back(tensor("a.k_proj.weight", {2, 4}));
        list.push_back(tensor("a.v_proj.weight", {2, 4}));
        return list;
    };

    // All readable: every tensor is made.
    for (const CompactFloat target : {CompactFloat::BF16, CompactFloat::F32}) {
        auto prepared = prepare_tensors(records(file->size()), std::nullopt, {}, target);
        ASSERT_TRUE(prepared) << prepared.error().message();
        for (const auto& [name, tensor] : *prepared) EXPECT_TRUE(tensor.bytes()) << name;
    }

    // The file ends within the direction half: the magnitude was read, every writer that reads
    // past the end fails, the weight before it is still made.
    for (const CompactFloat target : {CompactFloat::BF16, CompactFloat::F32}) {
        auto prepared = prepare_tensors(records(4 * (16 + 4 + 8)), std::nullopt, {}, target);
        ASSERT_TRUE(prepared) << prepared.error().message();
        EXPECT_TRUE(prepared->at("w.weight").bytes());
        for (const char* name : {"c.weight", "a.qkv_proj.weight"}) {
            const PreparedTensor& tensor = prepared->at(name);
            auto made = tensor.bytes();
            ASSERT_FALSE(made) << name;
            EXPECT_EQ(made.error().kind(), VoxCpmError::Kind::Io) << name;
            if (tensor.deferred.present()) {
                std::vector<std::byte> out(tensor.byte_length());
                auto written = tensor.deferred.write_into(out);
                ASSERT_FALSE(written) << name;
                EXPECT_EQ(written.error().message(), "I/O error: the file shrank") << name;
            }
        }
    }

    // The file ends before the magnitude half: preparing reads it, and fails.
    auto unprepared = prepare_tensors(records(4 * 16), std::nullopt, {}, CompactFloat::BF16);
    ASSERT_FALSE(unprepared);
    EXPECT_EQ(unprepared.error().kind(), VoxCpmError::Kind::Io);
}

}  // namespace
}  // namespace tessalin
