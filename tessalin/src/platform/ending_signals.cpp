#include "platform/ending_signals.hpp"

#ifndef _WIN32
#include <algorithm>
#include <array>

namespace tessalin::platform {

namespace {

// SIGRTMIN and SIGRTMAX are known only at run time (the C library keeps the first few real-time
// signals for its own threads); no system has more than this many signals in all.
constexpr std::size_t most_signals = 128;

struct SignalList {
    std::array<int, most_signals> numbers{};
    std::size_t count = 0;

    void add(int number) {
        if (number > 0 && count < numbers.size()) numbers[count++] = number;
    }
};

SignalList make_list() {
    SignalList list;
    for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF})
        list.add(number);
#ifdef __linux__
    // Their default action ends the process on Linux; elsewhere SIGIO (SIGPOLL) is ignored, and
    // the others do not exist.
    for (int number : {SIGSTKFLT, SIGPOLL, SIGPWR}) list.add(number);
#endif
#ifdef SIGRTMIN
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) list.add(number);
#endif
    std::sort(list.numbers.begin(), list.numbers.begin() + static_cast<std::ptrdiff_t>(list.count));
    return list;
}

}  // namespace

std::span<const int> ending_signals() {
    static const SignalList list = make_list();
    return std::span<const int>(list.numbers.data(), list.count);
}

sigset_t ending_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : ending_signals()) sigaddset(&set, number);
    return set;
}

}  // namespace tessalin::platform
#endif
