/*
 * Checks that parallel_for cuts a half-open range into contiguous pieces on whatever compute
 * threads a ComputeThreadsScope binds. pieces_of gathers every piece the loop reports and sorts
 * them, so that tiles can walk them as one chain from begin to end. With nothing bound, or when
 * called from inside a running piece, the whole range comes back as one piece. Scopes nest, and
 * each gives back on leaving the binding it replaced.
 */
#include "parallel/parallel_loop.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/compute_threads.hpp"

namespace tessalin::parallel {
namespace {

using Piece = std::pair<std::int64_t, std::int64_t>;

std::vector<Piece> pieces_of(std::int64_t begin, std::int64_t end, std::int64_t grain) {
    // The callback may run on several threads at once, so each append is made under this mutex.
    std::mutex mutex;
    std::vector<Piece> pieces;
    parallel_for(begin, end, grain, [&](std::int64_t first, std::int64_t last) {
        std::lock_guard<std::mutex> lock(mutex);
        pieces.emplace_back(first, last);
    });
    // Pieces arrive in the order threads finish them; sorting by start gives tiles the order it
    // walks.
    std::sort(pieces.begin(), pieces.end());
    return pieces;
}

// The pieces cover [begin, end) once, in order, and only the last is shorter than the grain.
::testing::AssertionResult tiles(const std::vector<Piece>& pieces, std::int64_t begin, std::int64_t end,
                                 std::int64_t grain) {
    std::int64_t at = begin;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto [first, last] = pieces[i];
        // A gap, an overlap or an empty piece shows as a start that differs from the previous end;
        // for example [0, 7), [7, 10) passes, but [0, 7), [6, 10) fails at piece 1.
        if (first != at || last <= first) return ::testing::AssertionFailure() << "piece " << i << " is [" << first << ", " << last << ")";
        if (i + 1 < pieces.size() && last - first < grain)
            return ::testing::AssertionFailure() << "piece " << i << " is shorter than the grain";
        at = last;
    }
    if (at != end) return ::testing::AssertionFailure() << "the pieces end at " << at;
    return ::testing::AssertionSuccess();
}

TEST(ParallelFor, PiecesCoverTheRangeOnceWhateverTheThreads) {
    struct Case {
        std::int64_t begin, end, grain;
    };
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{8}}) {
        const auto compute = ComputeThreads::fixed(threads);
        const ComputeThreadsScope bound(compute.get());
        for (const Case c : {Case{0, 1, 1}, Case{0, 1000, 1}, Case{3, 1000, 7}, Case{0, 64, 64}, Case{0, 65, 64},
                             Case{-50, 50, 3}, Case{0, 100000, 0}, Case{10, 10, 1}}) {
            const auto pieces = pieces_of(c.begin, c.end, c.grain);
            // An empty range must call nothing, and a grain of 0 is checked as a grain of 1.
            EXPECT_TRUE(c.begin == c.end ? pieces.empty() : tiles(pieces, c.begin, c.end, std::max<std::int64_t>(1, c.grain)))
                << threads << " threads, [" << c.begin << ", " << c.end << ") grain " << c.grain;
            // No more pieces than the threads can share out.
            EXPECT_LE(pieces.size(), threads * static_cast<std::size_t>(kChunksPerThread));
        }
    }
}

TEST(ParallelFor, RunsOnTheCallingThreadWithNothingBoundOrInsideAChunk) {
    // Nothing is bound yet, so the loop has only the calling thread.
    EXPECT_EQ(available_threads(), 1u);
    EXPECT_EQ(pieces_of(0, 1000, 1), (std::vector<Piece>{{0, 1000}}));

    const auto compute = ComputeThreads::fixed(4);
    const ComputeThreadsScope bound(compute.get());
    EXPECT_EQ(available_threads(), 4u);
    std::mutex mutex;
    std::vector<std::vector<Piece>> nested;
    // Each outer piece runs a whole inner loop, which must come back as the single piece [0,
    // 1000).
    parallel_for(0, 4, 1, [&](std::int64_t, std::int64_t) {
        const auto inner = pieces_of(0, 1000, 1);
        std::lock_guard<std::mutex> lock(mutex);
        nested.push_back(inner);
    });
    for (const auto& inner : nested) EXPECT_EQ(inner, (std::vector<Piece>{{0, 1000}}));
}

TEST(ComputeThreadsScope, RestoresTheOuterBinding) {
    const auto outer = ComputeThreads::fixed(2);
    const auto inner = ComputeThreads::fixed(3);
    EXPECT_EQ(bound_compute_threads(), nullptr);
    {
        const ComputeThreadsScope first(outer.get());
        {
            const ComputeThreadsScope second(inner.get());
            EXPECT_EQ(bound_compute_threads(), inner.get());
            // A null binding hides the ones beneath it rather than falling back to them.
            const ComputeThreadsScope none(nullptr);
            EXPECT_EQ(bound_compute_threads(), nullptr);
        }
        EXPECT_EQ(bound_compute_threads(), outer.get());
    }
    EXPECT_EQ(bound_compute_threads(), nullptr);
}

}  // namespace
}  // namespace tessalin::parallel
