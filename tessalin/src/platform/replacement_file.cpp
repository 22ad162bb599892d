#include "platform/replacement_file.hpp"

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include "platform/append_only_folder.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#endif

namespace tessalin::platform {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32

void remove_name(const FolderHandle& folder, const fs::path& name) {
    std::error_code ignored;
    fs::remove(folder.path() / name, ignored);
}

std::expected<void, IoError> rename_within(const FolderHandle& folder, const fs::path& from, const fs::path& to) {
    std::error_code code;
    fs::rename(folder.path() / from, folder.path() / to, code);
    if (code) return std::unexpected(IoError::from_error_code(code));
    return {};
}

#else

void remove_name(const FolderHandle& folder, const fs::path& name) { ::unlinkat(folder.descriptor(), name.c_str(), 0); }

std::expected<void, IoError> rename_within(const FolderHandle& folder, const fs::path& from, const fs::path& to) {
    errno = 0;
    if (::renameat(folder.descriptor(), from.c_str(), folder.descriptor(), to.c_str()) != 0)
        return std::unexpected(IoError::from_last_errno());
    return {};
}

#endif

}  // namespace

std::expected<ReplacementFile, IoError> ReplacementFile::create(const FolderHandle& folder, const fs::path& target_name,
                                                                std::string_view prefix, const fs::path& suffix,
                                                                const std::optional<ExistingFile>& old) {
    // There it could neither take the target's place nor go again.
    if (is_append_only_folder(folder)) return std::unexpected(IoError::from_errno(EPERM));
    // A handle of its own, which lives as long as the file may have to be removed from the folder.
    auto own_folder = folder.duplicate();
    if (!own_folder) return std::unexpected(std::move(own_folder.error()));
    std::random_device entropy;
    std::uniform_int_distribution<std::uint32_t> digits;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char random_part[16];
        std::snprintf(random_part, sizeof random_part, "%08x", digits(entropy));
        fs::path name(std::string(prefix) + random_part);
        name += suffix;
        // Made and registered under a hold: no interrupt, on whichever thread, finds the file
        // there and unregistered, or removes its name before it is there.
        const HeldInterrupts held;
        auto file = create_regular_file(*own_folder, name);
        if (file) {
            InterruptCleanup cleanup = InterruptCleanup::file_in(*own_folder, name);
            ReplacementFile made(std::move(*own_folder), std::move(name), target_name, std::move(*file),
                                 std::move(cleanup));
            if (auto flushable = made.keep_flush_handle(); !flushable) return std::unexpected(std::move(flushable.error()));
            if (old) take_over_identity(made.stream(), *old);
            return made;
        }
        if (file.error().os_error() != EEXIST) return std::unexpected(std::move(file.error()));
    }
    return std::unexpected(IoError::from_errno(EEXIST));
}

ReplacementFile::~ReplacementFile() {
    file_.close();
    if (!name_.empty()) remove_name(folder_, name_);
    cleanup_.release();
}

#ifdef _WIN32

std::expected<void, IoError> ReplacementFile::keep_flush_handle() { return {}; }

std::expected<void, IoError> ReplacementFile::flush_to_disk() const {
    auto failed = [] {
        return std::unexpected(IoError::custom(IoError::Kind::Other,
                                               std::system_category().message(static_cast<int>(GetLastError()))));
    };
    // Only a handle open for writing may flush the file's buffers.
    const HANDLE handle = CreateFileW((folder_.path() / name_).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed();
    std::expected<void, IoError> flushed;
    if (!FlushFileBuffers(handle)) flushed = failed();  // before CloseHandle can change the last error
    CloseHandle(handle);
    return flushed;
}

#else

std::expected<void, IoError> ReplacementFile::keep_flush_handle() {
    flush_handle_.reset(::fcntl(::fileno(file_.get()), F_DUPFD_CLOEXEC, 0));
    if (flush_handle_.get() < 0) return std::unexpected(IoError::from_last_errno());
    return {};
}

std::expected<void, IoError> ReplacementFile::flush_to_disk() const {
    // The descriptor it was created with: open for writing only, whatever bits the file has
    // taken over since, and the file's own, whoever wrote its contents.
    int result = 0;
    do {
        result = ::fsync(flush_handle_.get());
    } while (result != 0 && errno == EINTR);
    if (result != 0) return std::unexpected(IoError::from_last_errno());
    return {};
}

#endif

std::expected<void, IoError> ReplacementFile::commit() {
    errno = 0;
    if (!file_.close()) return std::unexpected(IoError::from_last_errno());
    if (auto moved = rename_within(folder_, name_, target_name_); !moved) return moved;
    name_.clear();
    cleanup_.release();
    return {};
}

}  // namespace tessalin::platform
