/*
 * Measures memory read throughput by summing a 1 GiB buffer of ones, split across one thread per
 * core.
 */
#include "support/read_bandwidth.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace sonarel::mcp::bench {

namespace {

// Four independent sums, so that the adds do not wait on each other.
std::uint64_t sum_of(const std::uint64_t* begin, const std::uint64_t* end) {
    std::uint64_t a = 0, b = 0, c = 0, d = 0;
    for (; begin + 4 <= end; begin += 4) {
        a += begin[0];
        b += begin[1];
        c += begin[2];
        d += begin[3];
    }
    // The one to three words left after the groups of four go into a.
    for (; begin < end; ++begin) a += *begin;
    return a + b + c + d;
}

}  // namespace

double read_bandwidth() {
    // 2^30 bytes divided into 8-byte words gives 134217728 words.
    constexpr std::size_t kWords = (std::size_t{1} << 30) / sizeof(std::uint64_t);
    std::vector<std::uint64_t> buffer(kWords, 1);
    // hardware_concurrency returns 0 when the core count is unknown, so at least one thread is
    // used.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::uint64_t> sums(threads);
    auto pass = [&] {
        // Each jthread joins when workers goes out of scope at the end of the lambda, so a pass
        // returns only after every slice has been summed.
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                // Integer division splits the buffer without gaps or overlap; with 3 threads the
                // slices are 0..44739242, 44739242..89478485 and 89478485..134217728.
                const std::size_t begin = kWords * t / threads;
                const std::size_t end = kWords * (t + 1) / threads;
                sums[t] = sum_of(buffer.data() + begin, buffer.data() + end);
            });
        }
    };
    pass();
    // Only the fastest of the eight timed passes is kept, the one least disturbed by other work.
    double best = 1e30;
    for (int i = 0; i < 8; ++i) {
        const auto start = std::chrono::steady_clock::now();
        pass();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Every word is 1: a wrong total means the compiler dropped the reads.
    std::uint64_t total = 0;
    for (std::uint64_t s : sums) total += s;
    if (total != kWords) return 0.0;
    // The result is bytes divided by seconds; a failed sum check yields 0.0.
    return static_cast<double>(kWords * sizeof(std::uint64_t)) / best;
}

}  // namespace sonarel::mcp::bench
