/*
 * Builds the compute thread set and keeps a per-thread pointer to the set bound to each thread.
 * The pool gets one worker fewer than the requested thread count, because the calling thread runs
 * chunks as well. team_size asks the free-core gauge under a mutex, since reading the gauge
 * updates its state, and clamps the answer to between 1 and capacity.
 */
#include "parallel/compute_threads.hpp"

#include <algorithm>

#include "platform/cpu_features.hpp"

namespace tessalin::parallel {

namespace {

// Because this is thread_local, each driving thread sees only its own binding. Scopes nest by
// saving and restoring the previous value.
thread_local ComputeThreads* t_bound = nullptr;

}  // namespace

std::unique_ptr<ComputeThreads> ComputeThreads::sized_to_free_cores() {
    const std::size_t cores = platform::usable_core_count();
    return std::unique_ptr<ComputeThreads>(new ComputeThreads(cores, FreeCoreGauge(cores)));
}

std::unique_ptr<ComputeThreads> ComputeThreads::fixed(std::size_t threads) {
    return std::unique_ptr<ComputeThreads>(new ComputeThreads(threads, std::nullopt));
}

ComputeThreads::ComputeThreads(std::size_t threads, std::optional<FreeCoreGauge> gauge)
    : pool_(std::max<std::size_t>(1, threads) - 1), gauge_(std::move(gauge)) {}

std::size_t ComputeThreads::team_size() {
    if (!gauge_) return capacity();
    std::lock_guard<std::mutex> lock(gauge_mutex_);
    return std::clamp<std::size_t>(gauge_->free_cores(), 1, capacity());
}

ComputeThreadsScope::ComputeThreadsScope(ComputeThreads* threads) : previous_(t_bound) { t_bound = threads; }

ComputeThreadsScope::~ComputeThreadsScope() { t_bound = previous_; }

ComputeThreads* bound_compute_threads() { return t_bound; }

}  // namespace tessalin::parallel
