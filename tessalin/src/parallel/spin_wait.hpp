#pragma once

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <immintrin.h>
#endif
#include <chrono>
#include <thread>

namespace tessalin::parallel {

// One beat of a busy wait: tells the processor the thread is spinning (so a sibling hardware
// thread gets the core and the exit from the loop is not mispredicted).
inline void spin_pause() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

// Spins until done() holds or `limit` has passed, and says whether done() held. The one busy
// wait of the compute threads: what a caller does when the spin runs out (sleep on a futex word,
// give the processor up) is its own choice.
template <typename Done>
bool spin_until(Done done, std::chrono::steady_clock::duration limit) {
    // The clock is read once per this many beats.
    constexpr int kBeatsPerClockRead = 32;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int beat = 0; beat < kBeatsPerClockRead; ++beat) {
            if (done()) return true;
            spin_pause();
        }
        if (std::chrono::steady_clock::now() >= end) return done();
    }
}

}  // namespace tessalin::parallel
