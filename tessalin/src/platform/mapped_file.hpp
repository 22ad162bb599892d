#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "error/io_error.hpp"

namespace tessalin::platform {

// A whole file mapped read-only into memory. The view stays valid while the object lives;
// a zero-length file gives an empty view without a system mapping. Touching the view of a file
// that another program shortens afterwards faults (SIGBUS on POSIX systems), so its bytes are
// read with read_range / read_at, never through the view itself: the view's addresses only say
// which bytes of the file a piece holds.
class MappedFile {
public:
    static std::expected<MappedFile, IoError> open(const std::filesystem::path& path);

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() { release(); }

    std::span<const std::byte> bytes() const { return {data_, size_}; }
    std::size_t size() const { return size_; }

    // Copies `range`, a part of bytes(), into `out` (as long) by reading the file at its offset
    // rather than through the view: the system copies from its file cache without faulting the
    // view's small pages in one by one, which on some virtual machines costs several times the
    // copy, and a file that has shrunk since it was mapped gives an error instead of a fault
    // (SIGBUS) on the pages past its new end. Safe from several threads at once. On an error,
    // `out` is in no defined state: UnexpectedEof when the file now ends before the range does
    // (it shrank), the system's error when the read fails, and an error of kind Other when the
    // range lies outside the view or `out` is of another length.
    std::expected<void, IoError> read_range(std::span<const std::byte> range, std::span<std::byte> out) const;
    // The same for the out.size() bytes from `offset` of the file (as mapped) on.
    std::expected<void, IoError> read_at(std::uint64_t offset, std::span<std::byte> out) const;

    // Unmaps the view (and closes the file) before the object ends.
    void release();

private:
    bool within(std::span<const std::byte> range) const;

    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
#ifdef _WIN32
    void* file_ = nullptr;     // HANDLE
    void* mapping_ = nullptr;  // HANDLE
#else
    int fd_ = -1;
#endif
};

// Reads a whole regular file into memory; a folder, pipe or device is refused as
// open_regular_file refuses it.
std::expected<std::vector<std::byte>, IoError> read_whole_file(const std::filesystem::path& path);

}  // namespace tessalin::platform
