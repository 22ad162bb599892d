#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>

#include "error/io_error.hpp"

namespace tessalin::platform {

// One operating-system thread with a stack of a chosen size. The body runs exactly once;
// an exception that leaves it is caught on that thread and handed to join(), so nothing
// escapes the thread. Destroying a thread that was not joined waits for it.
class Thread {
public:
    // Starts `body` on a new unnamed thread with a stack of `stack_bytes`. Failing to
    // create the thread is an I/O error carrying the system's description.
    static std::expected<Thread, IoError> start(std::size_t stack_bytes, std::function<void()> body);

    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) = delete;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // Waits, without a time limit, for the body to end. Returns the exception that ended
    // it, or null when it returned normally. Only the first call waits.
    std::exception_ptr join();

    struct State;

private:
    explicit Thread(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tessalin::platform
