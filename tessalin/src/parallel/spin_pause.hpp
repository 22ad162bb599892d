#pragma once

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <immintrin.h>
#endif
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

// Waits until done() holds: spins a little, then gives the processor up between looks, so that
// a thread this one waits for gets to run even when both share a processor.
template <typename Done>
void spin_wait(Done done) {
    constexpr int kSpinBeats = 2048;
    for (int beat = 0; beat < kSpinBeats; ++beat) {
        if (done()) return;
        spin_pause();
    }
    while (!done()) std::this_thread::yield();
}

}  // namespace tessalin::parallel
