// The hand-over from one region to the next, hammered: regions of alternating small and large
// chunk counts, teams of every size, nested and throwing regions, more workers than cores. A
// worker still claiming in the region that just ended must never take a chunk of the next one.

#include "parallel/worker_pool.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessalin::parallel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMaxChunks = 3 * 64;  // a nested region holds three chunks per outer chunk

// What one region's chunks did. Records outlive their regions (they are reused round a ring), so
// that a chunk run late, twice or under another region's task is seen as such instead of
// writing into a dead stack frame.
struct RegionRecord {
    std::array<std::atomic<int>, kMaxChunks> calls{};
    std::atomic<std::int64_t> chunks{0};
    std::atomic<bool> returned{false};  // run() has returned
    std::atomic<int> late{0};           // chunks that started after that
    std::atomic<int> foreign{0};        // chunk numbers past this region's count

    void open(std::int64_t count) {
        for (auto& c : calls) c.store(0, std::memory_order_relaxed);
        late.store(0, std::memory_order_relaxed);
        foreign.store(0, std::memory_order_relaxed);
        chunks.store(count, std::memory_order_relaxed);
        returned.store(false, std::memory_order_seq_cst);
    }
    void hit(std::int64_t chunk) {
        if (returned.load(std::memory_order_seq_cst)) late.fetch_add(1, std::memory_order_relaxed);
        if (chunk < 0 || chunk >= chunks.load(std::memory_order_relaxed)) {
            foreign.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        calls[static_cast<std::size_t>(chunk)].fetch_add(1, std::memory_order_relaxed);
    }
};

// Ends the process with a message when the loop it watches stops making progress: a pool that
// hangs would otherwise only meet the test runner's time limit.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds patience)
        : thread_([this, patience] {
              std::unique_lock<std::mutex> lock(mutex_);
              std::uint64_t seen = progress_.load();
              auto deadline = Clock::now() + patience;
              while (!done_) {
                  changed_.wait_for(lock, std::chrono::milliseconds(50));
                  const std::uint64_t now = progress_.load();
                  if (now != seen) {
                      seen = now;
                      deadline = Clock::now() + patience;
                  } else if (Clock::now() > deadline) {
                      std::fprintf(stderr, "the worker pool made no progress for %lld s after %llu regions\n",
                                   static_cast<long long>(patience.count()), static_cast<unsigned long long>(now));
                      std::abort();
                  }
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    void step() { progress_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::atomic<std::uint64_t> progress_{0};
    std::thread thread_;
};

struct Fault {
    std::string what;
    std::uint64_t region;
};

TEST(WorkerPoolHandover, NoChunkCrossesIntoAnotherRegion) {
    constexpr std::size_t kRing = 256;
    for (const std::size_t workers : {std::size_t{2}, std::size_t{7}}) {
        WorkerPool pool(workers);
        std::vector<RegionRecord> ring(kRing);
        std::vector<RegionRecord> nested_ring(kRing);
        std::minstd_rand random(static_cast<unsigned>(workers));
        std::vector<Fault> faults;
        Watchdog watchdog(std::chrono::seconds(20));

        const auto end = Clock::now() + std::chrono::milliseconds(500);
        std::uint64_t region = 0;
        for (; Clock::now() < end && faults.empty(); ++region) {
            RegionRecord& record = ring[region % kRing];
            if (record.late.load() != 0 || record.foreign.load() != 0)
                faults.push_back({"a chunk ran after its region returned", region - kRing});

            // Small and larger regions alternate, so that a stale claim on a small region's word
            // finds chunk numbers the next region has.
            const std::int64_t chunks = region % 2 == 0 ? std::int64_t{2} + random() % 3 : std::int64_t{16} + random() % 48;
            const std::size_t threads = 1 + random() % 16;
            const bool nests = region % 7 == 3;
            const std::int64_t throws_at = region % 11 == 5 ? static_cast<std::int64_t>(random() % chunks) : -1;
            record.open(chunks);
            RegionRecord& nested = nested_ring[region % kRing];
            nested.open(nests ? chunks * 3 : 0);

            const auto task = [&record, &nested, &pool, nests, throws_at](std::int64_t chunk) {
                record.hit(chunk);
                if (nests) {
                    const auto inner = [&nested, chunk](std::int64_t j) { nested.hit(chunk * 3 + j); };
                    pool.run(3, 4, inner);
                }
                if (chunk == throws_at) throw std::runtime_error("chunk failed");
            };
            bool threw = false;
            try {
                pool.run(chunks, threads, task);
            } catch (const std::runtime_error&) {
                threw = true;
            }
            record.returned.store(true, std::memory_order_seq_cst);
            nested.returned.store(true, std::memory_order_seq_cst);
            watchdog.step();

            if (threw != (throws_at >= 0)) faults.push_back({"the region's exception was lost or invented", region});
            for (std::int64_t c = 0; c < chunks; ++c) {
                const int calls = record.calls[static_cast<std::size_t>(c)].load();
                // After a throw, chunks not yet started are skipped; none may run twice.
                const bool right = throws_at >= 0 ? calls <= 1 && (c != throws_at || calls == 1) : calls == 1;
                if (!right) faults.push_back({"chunk " + std::to_string(c) + " ran " + std::to_string(calls) + " times", region});
                if (nests && throws_at < 0)
                    for (std::int64_t j = 0; j < 3; ++j)
                        if (nested.calls[static_cast<std::size_t>(c * 3 + j)].load() != 1)
                            faults.push_back({"a nested chunk did not run exactly once", region});
            }
            if (record.foreign.load() != 0) faults.push_back({"a chunk number past the region's count ran", region});
        }
        for (std::uint64_t r = region > kRing ? region - kRing : 0; r < region; ++r)
            if (ring[r % kRing].late.load() != 0) faults.push_back({"a chunk ran after its region returned", r});

        ASSERT_TRUE(faults.empty()) << workers << " workers: region " << faults.front().region << ": "
                                    << faults.front().what << " (of " << region << " regions)";
        EXPECT_GT(region, 100u);
    }
}

}  // namespace
}  // namespace tessalin::parallel
