/*
 * Starts one operating-system thread through _beginthreadex or pthreads and hands it a heap State
 * holding the body, the exception that ended it, the handle and a joined flag. The Thread owns
 * that State through a unique_ptr while the new thread uses a raw pointer to it, so the State must
 * outlive the thread; the destructor joins for that reason. join records that it waited, so later
 * calls only return the stored exception.
 */
#include "platform/thread.hpp"

#include <system_error>
#include <utility>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace tessalin::platform {

struct Thread::State {
    std::function<void()> body;
    std::exception_ptr failure;
    bool joined = false;
#ifdef _WIN32
    HANDLE handle = nullptr;
#else
    pthread_t handle{};
#endif

    // Runs the body on the new thread; the only place an exception of the body lands.
    void run() noexcept {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
        // Destroys the callable and its captures on the worker thread, before join can return.
        body = nullptr;
    }
};

namespace {


#ifdef _WIN32
// The calling convention and return type _beginthreadex requires of its entry function.
unsigned __stdcall thread_entry(void* state) {
    static_cast<Thread::State*>(state)->run();
    return 0;
}
#else
void* thread_entry(void* state) {
    static_cast<Thread::State*>(state)->run();
    return nullptr;
}
#endif

}  // namespace

std::expected<Thread, IoError> Thread::start(std::size_t stack_bytes, std::function<void()> body) {
    // On the heap so its address stays fixed when the Thread is moved, since the new thread keeps
    // that address.
    auto state = std::make_unique<State>();
    state->body = std::move(body);
#ifdef _WIN32
    // STACK_SIZE_PARAM_IS_A_RESERVATION makes the size the reserved stack, as a linker
    // setting would.
    uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), &thread_entry, state.get(),
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) return std::unexpected(IoError::from_error_code(
        std::error_code(static_cast<int>(GetLastError()), std::system_category())));
    state->handle = reinterpret_cast<HANDLE>(handle);
#else
    pthread_attr_t attributes;
    // pthread functions return their error code instead of setting errno, so the code itself
    // becomes the IoError.
    if (int code = pthread_attr_init(&attributes); code != 0) return std::unexpected(IoError::from_errno(code));
    // A size the system rejects skips pthread_create; the attributes are destroyed on either path.
    int code = pthread_attr_setstacksize(&attributes, stack_bytes);
    if (code == 0) code = pthread_create(&state->handle, &attributes, &thread_entry, state.get());
    pthread_attr_destroy(&attributes);
    if (code != 0) return std::unexpected(IoError::from_errno(code));
#endif
    return Thread(std::move(state));
}

Thread::Thread(std::unique_ptr<State> state) : state_(std::move(state)) {}

Thread::Thread(Thread&& other) noexcept = default;

// A moved-from Thread holds no state and waits for nothing.
Thread::~Thread() {
    if (state_) join();
}

std::exception_ptr Thread::join() {
    if (!state_->joined) {
#ifdef _WIN32
        WaitForSingleObject(state_->handle, INFINITE);
        CloseHandle(state_->handle);
#else
        pthread_join(state_->handle, nullptr);
#endif
        // Keeps a second join, or the destructor after one, from waiting again or closing the
        // handle twice.
        state_->joined = true;
    }
    return state_->failure;
}

}  // namespace tessalin::platform
