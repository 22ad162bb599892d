#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

namespace tessalin::parallel {

// A borrowed callable taking a chunk number: what a parallel region runs for each of its chunks.
// It refers to the callable, which must outlive every call.
class ChunkTask {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, ChunkTask> && std::is_invocable_v<F&, std::int64_t>)
    ChunkTask(F& f)  // NOLINT(google-explicit-constructor): a lambda passes where a task is asked for
        : context_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* context, std::int64_t chunk) { (*static_cast<F*>(context))(chunk); }) {}

    void operator()(std::int64_t chunk) const { call_(context_, chunk); }

    using Call = void (*)(void*, std::int64_t);
    void* context() const { return context_; }
    Call call() const { return call_; }

private:
    void* context_;
    Call call_;
};

}  // namespace tessalin::parallel
