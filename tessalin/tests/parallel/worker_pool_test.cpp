#include "parallel/worker_pool.hpp"

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessalin::parallel {
namespace {

// Runs counts each chunk's calls so that a test can check every chunk ran exactly once.
struct ChunkCounts {
    explicit ChunkCounts(std::int64_t chunks) : calls(static_cast<std::size_t>(chunks)) {}
    void hit(std::int64_t chunk) { calls[static_cast<std::size_t>(chunk)].fetch_add(1, std::memory_order_relaxed); }
    bool each_once() const {
        for (const auto& c : calls)
            if (c.load() != 1) return false;
        return true;
    }
    std::vector<std::atomic<int>> calls;
};

// A gate that holds every worker thread that reaches it until opened.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST(WorkerPool, RunsEveryChunkExactlyOnce) {
    struct Case {
        std::size_t workers;
        std::int64_t chunks;
        std::size_t threads;
    };
    for (const Case c : {Case{3, 1, 4}, Case{3, 2, 4}, Case{3, 1000, 4}, Case{7, 37, 8}, Case{7, 37, 3}, Case{2, 64, 100},
                         Case{0, 10, 4}, Case{3, 10, 1}, Case{3, 10, 0}}) {
        WorkerPool pool(c.workers);
        for (int repeat = 0; repeat < 50; ++repeat) {
            ChunkCounts counts(c.chunks);
            const auto task = [&](std::int64_t chunk) { counts.hit(chunk); };
            pool.run(c.chunks, c.threads, task);
            ASSERT_TRUE(counts.each_once()) << c.workers << " workers, " << c.chunks << " chunks, " << c.threads
                                            << " threads, repeat " << repeat;
        }
    }
}

TEST(WorkerPool, NoChunksRunsNothing) {
    WorkerPool pool(2);
    int calls = 0;
    const auto task = [&](std::int64_t) { ++calls; };
    pool.run(0, 3, task);
    pool.run(-4, 3, task);
    EXPECT_EQ(calls, 0);
}

// A region uses several threads when they are there: with two workers and chunks that wait for
// one another, the chunks only finish if three threads run them at once.
TEST(WorkerPool, UsesTheWorkers) {
    WorkerPool pool(2);
    std::barrier<> all_three(3);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    const auto task = [&](std::int64_t) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        all_three.arrive_and_wait();
    };
    pool.run(3, 3, task);
    EXPECT_EQ(threads.size(), 3u);
}

// Workers that never start (held before their first look at work, as the scheduler may hold a
// preempted thread) take no chunk, and the region completes without them.
TEST(WorkerPool, CompletesWithoutWorkersThatNeverRun) {
    Gate gate;
    std::atomic<int> released{0};
    {
        WorkerPool pool(3, [&](std::size_t worker) {
            if (worker != 1) {
                gate.wait();
                released.fetch_add(1);
            }
        });
        for (int repeat = 0; repeat < 20; ++repeat) {
            ChunkCounts counts(64);
            const auto task = [&](std::int64_t chunk) { counts.hit(chunk); };
            pool.run(64, 4, task);
            ASSERT_TRUE(counts.each_once()) << "repeat " << repeat;
        }
        EXPECT_EQ(released.load(), 0);
        gate.open();
    }
    EXPECT_EQ(released.load(), 2);
}

// No worker runs at all: the caller runs every chunk itself.
TEST(WorkerPool, CallerRunsEverythingWhenNoWorkerRuns) {
    Gate gate;
    WorkerPool pool(2, [&](std::size_t) { gate.wait(); });
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    ChunkCounts counts(100);
    const auto task = [&](std::int64_t chunk) {
        counts.hit(chunk);
        if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
    };
    pool.run(100, 3, task);
    EXPECT_TRUE(counts.each_once());
    EXPECT_EQ(elsewhere.load(), 0);
    gate.open();
}

// The region takes no more threads than it is given, the caller among them.
TEST(WorkerPool, KeepsToTheThreadsItIsGiven) {
    WorkerPool pool(5);
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
        for (int repeat = 0; repeat < 20; ++repeat) {
            std::mutex mutex;
            std::set<std::thread::id> ran_on;
            const auto task = [&](std::int64_t) {
                std::lock_guard<std::mutex> lock(mutex);
                ran_on.insert(std::this_thread::get_id());
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            };
            pool.run(40, threads, task);
            EXPECT_LE(ran_on.size(), threads);
        }
    }
}

TEST(WorkerPool, RethrowsTheFirstExceptionAndStaysUsable) {
    WorkerPool pool(3);
    for (const std::int64_t failing : {0, 7, 63}) {
        std::atomic<int> ran{0};
        const auto task = [&](std::int64_t chunk) {
            ran.fetch_add(1);
            if (chunk == failing) throw std::runtime_error("chunk failed");
        };
        EXPECT_THROW(pool.run(64, 4, task), std::runtime_error);
        EXPECT_LE(ran.load(), 64);
        ChunkCounts counts(64);
        const auto counting = [&](std::int64_t chunk) { counts.hit(chunk); };
        pool.run(64, 4, counting);
        EXPECT_TRUE(counts.each_once()) << "after chunk " << failing << " failed";
    }
}

// A region opened inside a chunk runs its chunks on that chunk's thread, in order.
TEST(WorkerPool, NestedRegionsRunOnTheChunksThread) {
    WorkerPool pool(3);
    EXPECT_FALSE(WorkerPool::inside_chunk());
    ChunkCounts counts(16 * 8);
    std::atomic<bool> nested_elsewhere{false};
    std::atomic<bool> nested_out_of_order{false};
    const auto outer = [&](std::int64_t i) {
        EXPECT_TRUE(WorkerPool::inside_chunk());
        const std::thread::id here = std::this_thread::get_id();
        std::int64_t expected = 0;
        const auto inner = [&](std::int64_t j) {
            if (std::this_thread::get_id() != here) nested_elsewhere = true;
            if (j != expected++) nested_out_of_order = true;
            counts.hit(i * 8 + j);
        };
        pool.run(8, 4, inner);
    };
    pool.run(16, 4, outer);
    EXPECT_TRUE(counts.each_once());
    EXPECT_FALSE(nested_elsewhere.load());
    EXPECT_FALSE(nested_out_of_order.load());
    EXPECT_FALSE(WorkerPool::inside_chunk());
}

// Two threads opening regions on one pool at once: each region's chunks all run once (the one
// that finds the pool taken runs its own chunks).
TEST(WorkerPool, ConcurrentCallersEachGetTheirChunksRun) {
    WorkerPool pool(3);
    std::atomic<bool> all_once{true};
    const auto caller = [&] {
        for (int repeat = 0; repeat < 300; ++repeat) {
            ChunkCounts counts(33);
            const auto task = [&](std::int64_t chunk) { counts.hit(chunk); };
            pool.run(33, 4, task);
            if (!counts.each_once()) all_once = false;
        }
    };
    std::thread first(caller);
    std::thread second(caller);
    first.join();
    second.join();
    EXPECT_TRUE(all_once.load());
}

// Pools end cleanly whether their workers are spinning, asleep or were never given work.
TEST(WorkerPool, ShutsDownFromEveryState) {
    for (int repeat = 0; repeat < 20; ++repeat) { WorkerPool idle(4); }
    for (int repeat = 0; repeat < 20; ++repeat) {
        WorkerPool spinning(4);
        std::atomic<int> calls{0};
        const auto task = [&](std::int64_t) { calls.fetch_add(1); };
        spinning.run(16, 5, task);
        EXPECT_EQ(calls.load(), 16);
    }
    WorkerPool sleeping(4);
    std::atomic<int> calls{0};
    const auto task = [&](std::int64_t) { calls.fetch_add(1); };
    sleeping.run(16, 5, task);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the workers' spin
    sleeping.run(16, 5, task);
    EXPECT_EQ(calls.load(), 32);
}

}  // namespace
}  // namespace tessalin::parallel
