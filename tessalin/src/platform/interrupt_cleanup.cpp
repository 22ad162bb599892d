#include "platform/interrupt_cleanup.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/nul_in_path.hpp"

#ifndef _WIN32
#include "platform/ending_signals.hpp"
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tessalin::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t slot_count = 32;
constexpr std::size_t path_capacity = 4096;  // units of the native path, its terminating NUL included

// A slot goes Free -> Filling -> Ready -> Free for a registration, and Ready -> Claimed for
// the handler, which keeps it: what it claimed can no longer be released or refilled under it.
enum SlotState : int { Free, Filling, Ready, Claimed };
enum class Entry : unsigned char { File, Folder, Child };

struct Slot {
    std::atomic<int> state{Free};
    // Written while Filling, read only by whoever saw Ready.
    Entry entry = Entry::File;
    std::uint64_t order = 0;  // registration order: names go newest first
    std::intptr_t process = 0;
#ifndef _WIN32
    int folder = AT_FDCWD;  // what a relative `path` is taken from
#endif
    fs::path::value_type path[path_capacity];
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the interrupt handler works on lock-free atomics only");

Slot slots[slot_count];
std::atomic<std::uint64_t> registrations{0};

// Where the holds (HeldInterrupts) and the handler meet, in one word so that neither can slip
// past the other: how many holds the process has, the signal that came during them (POSIX: it is
// acted on as the last one ends), and whether the process is ending (a handler has begun to clean
// up, and no hold may begin any more).
std::atomic<std::uint32_t> gate{0};
constexpr std::uint32_t ending_flag = 1u << 31;
constexpr int held_signal_shift = 24;
constexpr std::uint32_t held_signal_bits = 0x7Fu << held_signal_shift;
constexpr std::uint32_t hold_count_bits = (1u << held_signal_shift) - 1;
#ifndef _WIN32
static_assert(NSIG <= 0x80, "a held signal's number fits its seven bits");
#endif
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// The first handler to end the process cleans up; one on another thread (the other signal, or a
// console event on Windows) waits for it instead of ending the process half way.
std::atomic<bool> cleaned{false};

int take_free_slot() {
    for (std::size_t i = 0; i < slot_count; ++i) {
        int expected = Free;
        if (slots[i].state.compare_exchange_strong(expected, Filling, std::memory_order_acquire))
            return static_cast<int>(i);
    }
    return -1;
}

void publish(int slot) {
    slots[slot].order = registrations.fetch_add(1, std::memory_order_relaxed);
    slots[slot].state.store(Ready, std::memory_order_release);
}

// Counts a hold in, unless the process is ending: false then.
bool begin_hold() {
    std::uint32_t state = gate.load();
    for (;;) {
        if ((state & ending_flag) != 0) return false;
        if (gate.compare_exchange_weak(state, state + 1)) return true;
    }
}

// Counts a hold out; the signal held, when that was the last hold, else 0.
int end_hold() {
    std::uint32_t state = gate.load();
    for (;;) {
        std::uint32_t next = state - 1;
        int held = 0;
        if ((next & hold_count_bits) == 0) {
            held = static_cast<int>((state & held_signal_bits) >> held_signal_shift);
            next &= ~held_signal_bits;
        }
        if (gate.compare_exchange_weak(state, next)) return held;
    }
}

// From here on only what is safe in a signal handler (or a console control handler).

// Claims every published slot; their indices newest first.
std::size_t claim_ready_slots(std::array<int, slot_count>& claimed) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < slot_count; ++i) {
        int expected = Ready;
        if (slots[i].state.compare_exchange_strong(expected, Claimed, std::memory_order_acquire))
            claimed[count++] = static_cast<int>(i);
    }
    for (std::size_t i = 1; i < count; ++i) {
        for (std::size_t j = i; j > 0 && slots[claimed[j - 1]].order < slots[claimed[j]].order; --j)
            std::swap(claimed[j - 1], claimed[j]);
    }
    return count;
}

void end_child(std::intptr_t process);
void remove_file(const Slot& slot);
void remove_folder(const Slot& slot);

// What a handler does with the signal it was called for.
enum class Verdict {
    Held,    // a hold is under way: the signal waits for its end
    End,     // this handler ends the process, once it has cleaned up
    Ending,  // another handler is ending the process
};

// What the handler of `signal` is to do. During a hold the signal is kept for the hold to act on
// (a `signal` of 0 is not kept: its handler waits for the holds to end, as on Windows).
Verdict judge(int signal) {
    std::uint32_t state = gate.load();
    for (;;) {
        if ((state & ending_flag) != 0) return Verdict::Ending;
        const bool holding = (state & hold_count_bits) != 0;
        if (holding && signal == 0) return Verdict::Held;
        std::uint32_t next = state | ending_flag;
        if (holding) {
            next = state;  // the first signal kept is the one acted on
            if ((state & held_signal_bits) == 0) next |= static_cast<std::uint32_t>(signal) << held_signal_shift;
        }
        if (gate.compare_exchange_weak(state, next)) return holding ? Verdict::Held : Verdict::End;
    }
}

void clean_up(Verdict verdict) {
    if (verdict == Verdict::Ending) {
        while (!cleaned.load(std::memory_order_acquire)) {
        }
        return;
    }
    std::array<int, slot_count> claimed{};
    const std::size_t count = claim_ready_slots(claimed);
    // The children first: one still running could create a name again once it was removed.
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[claimed[i]].entry == Entry::Child) end_child(slots[claimed[i]].process);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Slot& slot = slots[claimed[i]];
        if (slot.entry == Entry::File) remove_file(slot);
        if (slot.entry == Entry::Folder) remove_folder(slot);
    }
    cleaned.store(true, std::memory_order_release);
}

#ifdef _WIN32

void end_child(std::intptr_t process) {
    const HANDLE handle = reinterpret_cast<HANDLE>(process);
    TerminateProcess(handle, 1);
    WaitForSingleObject(handle, INFINITE);
}

void remove_file(const Slot& slot) { DeleteFileW(slot.path); }

void remove_folder(const Slot& slot) { RemoveDirectoryW(slot.path); }

// Runs on a thread of its own that the system starts for the event; returning FALSE passes the
// event on, in the end to the system's handler, which ends the process.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            // This thread of the system's holds nothing the hold's thread may need: it can wait.
            Verdict verdict = judge(0);
            for (; verdict == Verdict::Held; verdict = judge(0)) Sleep(1);
            clean_up(verdict);
            break;
        }
        default:
            break;
    }
    return FALSE;
}

// A process started with Ctrl-C ignored is not called for it, so there is nothing to check.
void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] { SetConsoleCtrlHandler(on_console_event, TRUE); });
}

#else

void end_child(std::intptr_t process) {
    const pid_t pid = static_cast<pid_t>(process);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void remove_file(const Slot& slot) { ::unlinkat(slot.folder, slot.path, 0); }

void remove_folder(const Slot& slot) { ::unlinkat(slot.folder, slot.path, AT_REMOVEDIR); }

void on_interrupt(int signal) {
    const int saved_errno = errno;
    const Verdict verdict = judge(signal);
    if (verdict == Verdict::Held) {
        // Any thread may take the signal, this one perhaps in the middle of an allocation, so it
        // cannot wait here for the hold to end: it goes on, and the hold acts on the signal.
        errno = saved_errno;
        return;
    }
    clean_up(verdict);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    // Blocked while the handler runs, so it ends the process as the handler returns.
    ::raise(signal);
    errno = saved_errno;
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signal : ending_signals()) {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) != 0) continue;
            // Ignored (a background job's SIGINT, nohup's SIGHUP, whatever the program was
            // started with ignored) stays ignored; a handler of the program's own stays too.
            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction action {};
            action.sa_handler = on_interrupt;
            // A second interrupt waits while the first one cleans up.
            action.sa_mask = ending_signal_set();
            // A signal held over returns to what the thread was doing, which goes on.
            action.sa_flags = SA_RESTART;
            ::sigaction(signal, &action, nullptr);
        }
    });
}

#endif

// The slot now holding `name`, which is absolute or (POSIX) taken from the folder `folder`, or -1.
int register_slot(const fs::path::string_type& name, Entry entry, [[maybe_unused]] int folder) {
    if (name.size() >= path_capacity) return -1;
    install_handlers();
    const int slot = take_free_slot();
    if (slot < 0) return -1;
    std::copy(name.begin(), name.end(), slots[slot].path);
    slots[slot].path[name.size()] = 0;
    slots[slot].entry = entry;
#ifndef _WIN32
    slots[slot].folder = folder;
#endif
    publish(slot);
    return slot;
}

// The slot now holding `path`, or -1.
int register_name(const fs::path& path, Entry entry) {
    if (path.empty() || holds_nul(path)) return -1;
    // Absolute, so that a later change of the current folder cannot point it elsewhere.
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
#ifdef _WIN32
    constexpr int from_current = 0;
#else
    constexpr int from_current = AT_FDCWD;
#endif
    return register_slot(error ? path.native() : absolute.native(), entry, from_current);
}

}  // namespace

InterruptCleanup InterruptCleanup::file(const fs::path& path) { return InterruptCleanup(register_name(path, Entry::File)); }

InterruptCleanup InterruptCleanup::file_in(const FolderHandle& folder, const fs::path& name) {
#ifdef _WIN32
    return file(folder.path() / name);
#else
    if (name.empty() || holds_nul(name)) return {};
    return InterruptCleanup(register_slot(name.native(), Entry::File, folder.descriptor()));
#endif
}

InterruptCleanup InterruptCleanup::folder(const fs::path& path) {
    return InterruptCleanup(register_name(path, Entry::Folder));
}

InterruptCleanup InterruptCleanup::child(std::intptr_t process) {
    install_handlers();
    const int slot = take_free_slot();
    if (slot < 0) return {};
    slots[slot].entry = Entry::Child;
    slots[slot].process = process;
    publish(slot);
    return InterruptCleanup(slot);
}

InterruptCleanup& InterruptCleanup::operator=(InterruptCleanup&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

#ifdef _WIN32

HeldInterrupts::HeldInterrupts() {
    install_handlers();
    // The process is ending: what was to be done under the hold must not begin.
    if (!begin_hold()) Sleep(INFINITE);
}

HeldInterrupts::~HeldInterrupts() { end_hold(); }

#else

HeldInterrupts::HeldInterrupts() {
    // Where no handler is in place yet, one must be for the signal to be held on other threads.
    install_handlers();
    const sigset_t interrupts = ending_signal_set();
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous_);
    if (!begin_hold()) {
        // The process is ending: what was to be done under the hold must not begin.
        for (;;) ::pause();
    }
}

HeldInterrupts::~HeldInterrupts() {
    const int held = end_hold();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    // Taken on this thread, it ends the process, unless another hold has begun meanwhile.
    if (held != 0) ::raise(held);
}

#endif

void InterruptCleanup::release() noexcept {
    if (slot_ < 0) return;
    // A slot the handler has claimed stays its own: the process is ending.
    int expected = Ready;
    slots[slot_].state.compare_exchange_strong(expected, Free, std::memory_order_acq_rel);
    slot_ = -1;
}

}  // namespace tessalin::platform
