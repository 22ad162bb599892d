#include "parallel/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "parallel/spin_wait.hpp"

namespace tessalin::parallel {

namespace {

// How long an idle worker spins before it sleeps: longer than the serial work between two
// regions of a model pass, so that the next region finds it awake, and short enough that a
// finished pass soon leaves the cores to other programs.
constexpr auto kWorkerSpin = std::chrono::microseconds(300);
// How long the caller spins on the chunks still under way before it sleeps.
constexpr auto kCallerSpin = std::chrono::microseconds(100);
constexpr std::uint64_t kChunkMask = 0xffff'ffffULL;
// The claim word between two regions: region 0 is never handed out, so no claim matches it.
constexpr std::uint64_t kClosedWord = 0;

thread_local bool t_inside_chunk = false;

class InsideChunk {
public:
    InsideChunk() : previous_(t_inside_chunk) { t_inside_chunk = true; }
    ~InsideChunk() { t_inside_chunk = previous_; }
    InsideChunk(const InsideChunk&) = delete;
    InsideChunk& operator=(const InsideChunk&) = delete;

private:
    bool previous_;
};

void run_serially(std::int64_t chunks, ChunkTask task) {
    InsideChunk inside;
    for (std::int64_t chunk = 0; chunk < chunks; ++chunk) task(chunk);
}

}  // namespace

WorkerPool::WorkerPool(std::size_t workers, std::function<void(std::size_t)> on_start) {
    slots_.reserve(workers);
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        slots_.push_back(std::make_unique<WorkerSlot>());
        try {
            threads_.emplace_back([this, slot = slots_.back().get(), i, on_start] { worker_main(*slot, i, on_start); });
        } catch (const std::system_error&) {
            // The system gave no more threads: the pool works with those it has.
            slots_.pop_back();
            break;
        }
    }
}

WorkerPool::~WorkerPool() {
    stopping_.store(true, std::memory_order_seq_cst);
    for (const auto& slot : slots_) {
        slot->region.fetch_add(1, std::memory_order_seq_cst);
        slot->region.notify_one();
    }
    for (std::thread& thread : threads_) thread.join();
}

bool WorkerPool::inside_chunk() { return t_inside_chunk; }

void WorkerPool::run(std::int64_t chunks, std::size_t threads, ChunkTask task) {
    if (chunks <= 0) return;
    if (t_inside_chunk || chunks == 1 || threads <= 1 || threads_.empty() || chunks > static_cast<std::int64_t>(kChunkMask))
        return run_serially(chunks, task);
    const std::size_t helpers = std::min({threads - 1, threads_.size(), static_cast<std::size_t>(chunks - 1)});
    std::unique_lock<std::mutex> lock(region_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return run_serially(chunks, task);

    if (++region_ == 0) ++region_;  // 0 is no region
    const std::uint32_t region = region_;
    // Close the last region's word before its fields change. A worker may still be in
    // take_chunks for that region (the one that ran its last chunk looks once more), holding the
    // word it read and about to claim with it. Its compare-exchange now either fails, or came
    // before this exchange in the word's order: then the exchange acquires what that claim
    // released, so the fields the worker read before it were the last region's, not these.
    claim_.exchange(kClosedWord, std::memory_order_acq_rel);
    call_.store(task.call(), std::memory_order_relaxed);
    context_.store(task.context(), std::memory_order_relaxed);
    chunks_.store(chunks, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    error_ = nullptr;
    claim_.store(static_cast<std::uint64_t>(region) << 32, std::memory_order_release);
    for (std::size_t i = 0; i < helpers; ++i) {
        WorkerSlot& slot = *slots_[i];
        slot.region.store(region, std::memory_order_seq_cst);
        if (slot.sleeping.load(std::memory_order_seq_cst)) slot.region.notify_one();
    }
    take_chunks(region);
    wait_for_chunks(chunks);
    if (failed_.load(std::memory_order_acquire)) {
        std::exception_ptr error;
        {
            std::lock_guard<std::mutex> guard(error_mutex_);
            error = std::exchange(error_, nullptr);
        }
        if (error) std::rethrow_exception(error);
    }
}

void WorkerPool::worker_main(WorkerSlot& slot, std::size_t index, const std::function<void(std::size_t)>& on_start) {
    if (on_start) on_start(index);
    std::uint32_t seen = 0;
    for (;;) {
        seen = wait_for_region(slot, seen);
        if (stopping_.load(std::memory_order_acquire)) return;
        take_chunks(seen);
    }
}

std::uint32_t WorkerPool::wait_for_region(WorkerSlot& slot, std::uint32_t seen) {
    std::uint32_t region = seen;
    const auto changed = [&] {
        region = slot.region.load(std::memory_order_acquire);
        return region != seen;
    };
    if (spin_until(changed, kWorkerSpin)) return region;
    // Announce the sleep before the last look, so that a caller either sees it and wakes this
    // worker or has already stored the region this look finds.
    slot.sleeping.store(true, std::memory_order_seq_cst);
    while ((region = slot.region.load(std::memory_order_seq_cst)) == seen) slot.region.wait(seen, std::memory_order_seq_cst);
    slot.sleeping.store(false, std::memory_order_relaxed);
    return region;
}

// Claims and runs chunks of `region` until none is left. The task and the chunk count are read
// before the claim, after the word that names the region (the caller's release of that word, or
// of a claim on it, makes the region's fields visible). A claim that succeeds proves they were
// still this region's: the caller closes the word before it writes the next region's fields, and
// a claim ordered before that close happened before those writes.
void WorkerPool::take_chunks(std::uint32_t region) {
    std::uint64_t word = claim_.load(std::memory_order_acquire);
    for (;;) {
        if (static_cast<std::uint32_t>(word >> 32) != region) return;
        const std::int64_t chunks = chunks_.load(std::memory_order_relaxed);
        const auto chunk = static_cast<std::int64_t>(word & kChunkMask);
        if (chunk >= chunks) return;
        const ChunkTask::Call call = call_.load(std::memory_order_relaxed);
        void* const context = context_.load(std::memory_order_relaxed);
        if (!claim_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        run_chunk(call, context, chunk);
        if (finished_.fetch_add(1, std::memory_order_seq_cst) + 1 == chunks &&
            caller_sleeping_.load(std::memory_order_seq_cst))
            finished_.notify_one();
        word = claim_.load(std::memory_order_acquire);
    }
}

void WorkerPool::run_chunk(ChunkTask::Call call, void* context, std::int64_t chunk) {
    if (failed_.load(std::memory_order_relaxed)) return;
    InsideChunk inside;
    try {
        call(context, chunk);
    } catch (...) {
        std::lock_guard<std::mutex> guard(error_mutex_);
        if (!error_) error_ = std::current_exception();
        failed_.store(true, std::memory_order_release);
    }
}

void WorkerPool::wait_for_chunks(std::int64_t chunks) {
    const auto target = static_cast<std::uint32_t>(chunks);
    const auto all_run = [&] { return finished_.load(std::memory_order_acquire) == target; };
    if (spin_until(all_run, kCallerSpin)) return;
    caller_sleeping_.store(true, std::memory_order_seq_cst);
    for (std::uint32_t finished; (finished = finished_.load(std::memory_order_seq_cst)) != target;)
        finished_.wait(finished, std::memory_order_seq_cst);
    caller_sleeping_.store(false, std::memory_order_relaxed);
}

}  // namespace tessalin::parallel
