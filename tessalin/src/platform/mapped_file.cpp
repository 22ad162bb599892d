/*
 * Maps a whole file read-only, then copies pieces of it by reading the file at an offset rather
 * than through the mapping, so that a file shortened after it was opened gives an error instead of
 * a fault. Once open has stored a handle in the object it is building, any early return destroys
 * that object, and release closes whatever was acquired up to then. read_range turns an address
 * inside bytes() into a file offset and hands it to read_at, which loops until partial reads add
 * up to the whole request. read_whole_file stands apart: it reads a regular file into a vector
 * through the C stream library.
 */
#include "platform/mapped_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "platform/c_file.hpp"
#include "platform/regular_file.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/checked_open.hpp"
#endif

namespace tessalin::platform {

namespace {
IoError too_large_to_map() {
    return IoError::custom(IoError::Kind::InvalidData, "file length is too large to map into memory");
}

IoError outside_the_view() {
    return IoError::custom(IoError::Kind::Other, "a read outside the mapped file or into a buffer of another length");
}

// The read at `offset` found the end of the file: it is shorter now than when it was mapped.
IoError shrunk_file(std::uint64_t offset, std::size_t mapped_size) {
    // `offset` is the position the failing read started from, which may lie past the start of the
    // range that was asked for.
    return IoError::custom(IoError::Kind::UnexpectedEof,
                           "the file shrank while it was read: it ends before byte " + std::to_string(offset) +
                               " of the " + std::to_string(mapped_size) + " it held when it was opened");
}
}  // namespace

// The length check comes first, so an `out` of another length is refused even when the range is
// empty. An empty `out` returns before within, so an empty range is accepted whatever its address.
std::expected<void, IoError> MappedFile::read_range(std::span<const std::byte> range, std::span<std::byte> out) const {
    if (out.size() != range.size()) return std::unexpected(outside_the_view());
    if (out.empty()) return {};
    if (!within(range)) return std::unexpected(outside_the_view());
    return read_at(static_cast<std::uint64_t>(range.data() - data_), out);
}

// The subtraction order never wraps. begin - start is checked against size_ before size_ - (begin
// - start) is computed. For example, with size_ 100 and a range of 20 bytes at offset 90, 20 > 10
// refuses it. A default or empty object has a null data_ and refuses every non-empty range.
bool MappedFile::within(std::span<const std::byte> range) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(range.data());
    const auto start = reinterpret_cast<std::uintptr_t>(data_);
    return data_ != nullptr && begin >= start && begin - start <= size_ && range.size() <= size_ - (begin - start);
}

// The source is left empty, so its destructor releases nothing that this object now owns.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {
#ifdef _WIN32
    file_ = std::exchange(other.file_, nullptr);
    mapping_ = std::exchange(other.mapping_, nullptr);
#else
    fd_ = std::exchange(other.fd_, -1);
#endif
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // The current view and handles are freed before the other's are taken; without this they
        // would leak.
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
#ifdef _WIN32
        file_ = std::exchange(other.file_, nullptr);
        mapping_ = std::exchange(other.mapping_, nullptr);
#else
        fd_ = std::exchange(other.fd_, -1);
#endif
    }
    return *this;
}

#ifdef _WIN32

std::expected<MappedFile, IoError> MappedFile::open(const std::filesystem::path& path) {
    MappedFile mapped;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(IoError::from_errno(static_cast<int>(GetLastError())));
    mapped.file_ = file;
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file, &length)) return std::unexpected(IoError::from_errno(static_cast<int>(GetLastError())));
    // A negative length, or one beyond size_t (a 32-bit build), cannot be mapped whole.
    if (length.QuadPart < 0 ||
        static_cast<std::uint64_t>(length.QuadPart) > std::numeric_limits<std::size_t>::max())
        return std::unexpected(too_large_to_map());
    // An empty file keeps only its file handle: data_ stays null, so read_at refuses any non-empty
    // read.
    if (length.QuadPart == 0) return mapped;
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return std::unexpected(IoError::from_errno(static_cast<int>(GetLastError())));
    mapped.mapping_ = mapping;
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) return std::unexpected(IoError::from_errno(static_cast<int>(GetLastError())));
    mapped.data_ = static_cast<const std::byte*>(view);
    mapped.size_ = static_cast<std::size_t>(length.QuadPart);
    return mapped;
}

std::expected<void, IoError> MappedFile::read_at(std::uint64_t offset, std::span<std::byte> out) const {
    if (out.empty()) return {};
    if (offset > size_ || out.size() > size_ - offset) return std::unexpected(outside_the_view());
    std::size_t done = 0;
    while (done < out.size()) {
        // ReadFile takes a DWORD count, so at most 1 GiB goes in each call. A 3 GiB read, for
        // example, takes three calls.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, std::size_t{1} << 30));
        // The offset travels in the OVERLAPPED, so no separate seek is needed before each read.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(file_, out.data() + done, want, &got, &at)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) return std::unexpected(shrunk_file(offset, size_));
            return std::unexpected(IoError::from_errno(static_cast<int>(error)));
        }
        // A successful read of zero bytes while more are wanted means the file ends early, just as
        // ERROR_HANDLE_EOF does.
        if (got == 0) return std::unexpected(shrunk_file(offset, size_));
        done += got;
        offset += got;
    }
    return {};
}

// Frees in the reverse order of acquisition and clears every field, so a later call (the
// destructor after an explicit release) does nothing.
void MappedFile::release() {
    if (data_ != nullptr) UnmapViewOfFile(data_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
    if (file_ != nullptr) CloseHandle(file_);
    data_ = nullptr;
    size_ = 0;
    mapping_ = nullptr;
    file_ = nullptr;
}

#else

std::expected<MappedFile, IoError> MappedFile::open(const std::filesystem::path& path) {
    MappedFile mapped;
    // Non-blocking, so that a pipe in place of a weights file is refused below instead of
    // holding the open until someone writes to it; a regular file's reads are unaffected.
    mapped.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (mapped.fd_ < 0) return std::unexpected(IoError::from_errno(errno));
    struct stat info {};
    if (::fstat(mapped.fd_, &info) != 0) return std::unexpected(IoError::from_errno(errno));
    // Anything that is not a regular file is refused with the error that only_regular_files gives.
    if (auto refusal = only_regular_files(info.st_mode)) return std::unexpected(std::move(*refusal));
    // The int64 bound keeps every offset in the file representable once read_at casts it to off_t.
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > std::numeric_limits<std::size_t>::max() ||
        static_cast<std::uint64_t>(info.st_size) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(too_large_to_map());
    // mmap refuses a zero length, so an empty file keeps only its descriptor and gives an empty
    // view.
    if (info.st_size == 0) return mapped;
    const auto length = static_cast<std::size_t>(info.st_size);
    void* view = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, mapped.fd_, 0);
    if (view == MAP_FAILED) return std::unexpected(IoError::from_errno(errno));
    mapped.data_ = static_cast<const std::byte*>(view);
    mapped.size_ = length;
    return mapped;
}

std::expected<void, IoError> MappedFile::read_at(std::uint64_t offset, std::span<std::byte> out) const {
    if (out.empty()) return {};
    // offset is checked against size_ before size_ - offset is formed, so the subtraction never
    // wraps.
    if (offset > size_ || out.size() > size_ - offset) return std::unexpected(outside_the_view());
    std::size_t done = 0;
    while (done < out.size()) {
        // pread reads at an explicit offset without moving the descriptor's position, so reads
        // from several threads on the one descriptor do not disturb each other.
        const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset));
        // A signal that interrupted the call before any data arrived: the same read is tried
        // again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(IoError::from_errno(errno));
        if (got == 0) return std::unexpected(shrunk_file(offset, size_));
        done += static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return {};
}

void MappedFile::release() {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
    data_ = nullptr;
    size_ = 0;
    fd_ = -1;
}

#endif

std::expected<std::vector<std::byte>, IoError> read_whole_file(const std::filesystem::path& path) {
    // A pipe would hold the reader until someone writes to it.
    auto opened = open_regular_file(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    CFile file = std::move(*opened);
    std::error_code code;
    // Read straight into a buffer of the expected length, then in blocks if the file has grown.
    const auto expected = std::filesystem::file_size(path, code);
    // If the size cannot be read, the buffer starts empty and the whole file comes in through the
    // block loop.
    std::vector<std::byte> bytes(code ? 0 : static_cast<std::size_t>(expected));
    std::size_t filled = std::fread(bytes.data(), 1, bytes.size(), file.get());
    // The loop runs only while the buffer came back exactly full, since the file may have grown.
    // For example, with 100 bytes expected and 150 now present, the first read fills 100, a block
    // read gets 50 and reaches end of file, and 150 are kept. A file that shrank to 80 fills 80,
    // skips the loop and is cut to 80.
    while (filled == bytes.size() && !std::ferror(file.get()) && !std::feof(file.get())) {
        std::byte block[1 << 16];
        const std::size_t got = std::fread(block, 1, sizeof block, file.get());
        bytes.insert(bytes.end(), block, block + got);
        filled += got;
    }
    // EIO stands in when the stream reports an error without errno set.
    if (std::ferror(file.get())) return std::unexpected(IoError::from_errno(errno != 0 ? errno : EIO));
    bytes.resize(filled);
    return bytes;
}

}  // namespace tessalin::platform
