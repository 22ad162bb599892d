#include "platform/large_allocation.hpp"

#include <cstdint>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tessalin::platform {

#ifdef _WIN32

void* allocate_large(std::size_t bytes) {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void release_large_allocation(void* data, std::size_t) {
    if (data != nullptr) VirtualFree(data, 0, MEM_RELEASE);
}

#else

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}
}  // namespace

void* allocate_large(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    // Map a huge page more than asked, then give back the ends so that the buffer starts on a
    // huge-page boundary; only whole huge pages inside the buffer can be backed by one.
    const std::size_t padded = bytes + kHugePage;
    void* mapped = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::size_t head = aligned - start;
    const std::size_t page = page_size();
    const std::size_t used = (bytes + page - 1) / page * page;
    if (head > 0) munmap(mapped, head);
    if (padded - head > used) munmap(reinterpret_cast<void*>(aligned + used), padded - head - used);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(aligned), used, MADV_HUGEPAGE);  // advice only; failure is harmless
#endif
    return reinterpret_cast<void*>(aligned);
}

void release_large_allocation(void* data, std::size_t bytes) {
    if (data == nullptr || bytes == 0) return;
    const std::size_t page = page_size();
    munmap(data, (bytes + page - 1) / page * page);
}

#endif

}  // namespace tessalin::platform
