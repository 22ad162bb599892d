#pragma once

// A pool of worker threads for data-parallel loops on a machine that other programs share.
//
// A region is a number of chunks. The caller publishes it, wakes the workers it may use, and
// takes chunks itself; every thread claims the next unclaimed chunk from one atomic counter, so a
// worker that is not running (asleep, or preempted by the scheduler) simply takes none. The region
// is complete when all its chunks have run, whichever threads ran them: the caller never waits for
// a thread that has not started work, only for chunks already under way. Between regions a worker
// spins for a short while, then sleeps on its own futex word until it is given work again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "parallel/chunk_task.hpp"

namespace tessalin::parallel {

class WorkerPool {
public:
    // Starts `workers` threads beside the callers of run(). Each runs `on_start` (with its number)
    // before it takes any work: tests hold a worker there to stand for one the scheduler never runs.
    explicit WorkerPool(std::size_t workers, std::function<void(std::size_t)> on_start = {});
    // Stops and joins every worker.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t workers() const { return threads_.size(); }

    // Runs task(chunk) exactly once for every chunk in [0, chunks), on the calling thread and on
    // at most `threads` - 1 of the workers, and returns once all have run. The first exception a
    // chunk throws is rethrown here after the region has ended; the chunks not yet started then
    // are skipped. A call from inside a chunk, or while another thread's region holds the pool,
    // runs its chunks on the calling thread in order.
    void run(std::int64_t chunks, std::size_t threads, ChunkTask task);

    // True on a thread that is running a chunk of some pool's region.
    static bool inside_chunk();

private:
    struct alignas(64) WorkerSlot {
        std::atomic<std::uint32_t> region{0};  // the last region this worker was given
        std::atomic<bool> sleeping{false};
    };

    void worker_main(WorkerSlot& slot, std::size_t index, const std::function<void(std::size_t)>& on_start);
    std::uint32_t wait_for_region(WorkerSlot& slot, std::uint32_t seen);
    void take_chunks(std::uint32_t region);
    void run_chunk(ChunkTask::Call call, void* context, std::int64_t chunk);
    void wait_for_chunks(std::int64_t chunks);

    // The current region and its next unclaimed chunk, as region << 32 | chunk; 0 while the
    // caller hands over from one region to the next.
    alignas(64) std::atomic<std::uint64_t> claim_{0};
    alignas(64) std::atomic<std::uint32_t> finished_{0};  // chunks of the current region that have run
    std::atomic<bool> caller_sleeping_{false};
    // The current region's task and size, written while claim_ is closed, before it publishes
    // the region.
    alignas(64) std::atomic<ChunkTask::Call> call_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<std::int64_t> chunks_{0};
    std::atomic<bool> failed_{false};
    std::mutex error_mutex_;
    std::exception_ptr error_;

    std::mutex region_mutex_;  // held by the caller of the running region
    std::uint32_t region_ = 0;  // the last region number handed out (under region_mutex_)
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<WorkerSlot>> slots_;
    std::vector<std::thread> threads_;
};

}  // namespace tessalin::parallel
