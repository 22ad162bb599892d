#include "platform/ending_signals.hpp"

#ifndef _WIN32
#include <algorithm>
#include <vector>

namespace tessalin::platform {

namespace {

std::vector<int> make_list() {
    std::vector<int> list = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGPIPE,
                             SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF};
#ifdef __linux__
    // Their default action ends the process on Linux; elsewhere SIGIO (SIGPOLL) is ignored, and
    // the others do not exist.
    list.insert(list.end(), {SIGSTKFLT, SIGPOLL, SIGPWR});
#endif
#ifdef SIGRTMIN
    // Known only at run time: the C library keeps the first few real-time signals for its own threads.
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) list.push_back(number);
#endif
    std::sort(list.begin(), list.end());
    return list;
}

}  // namespace

std::span<const int> ending_signals() {
    static const std::vector<int> list = make_list();
    return list;
}

sigset_t ending_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : ending_signals()) sigaddset(&set, number);
    return set;
}

}  // namespace tessalin::platform
#endif
