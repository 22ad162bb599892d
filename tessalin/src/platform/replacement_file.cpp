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
#include <unistd.h>
#endif

namespace tessalin::platform {

namespace fs = std::filesystem;

std::expected<ReplacementFile, IoError> ReplacementFile::create(const fs::path& target, std::string_view prefix,
                                                                const fs::path& suffix,
                                                                const std::optional<ExistingFile>& old) {
    // There it could neither take the target's place nor go again.
    if (is_append_only_folder(target.parent_path())) return std::unexpected(IoError::from_errno(EPERM));
    std::random_device entropy;
    std::uniform_int_distribution<std::uint32_t> digits;
    int last_error = EEXIST;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char random_part[16];
        std::snprintf(random_part, sizeof random_part, "%08x", digits(entropy));
        fs::path name(std::string(prefix) + random_part);
        name += suffix;
        fs::path candidate = target.parent_path() / name;
        // Registered before it exists, so that no moment passes with the file there and
        // unregistered; a name found taken is given back at once.
        InterruptCleanup cleanup = InterruptCleanup::file(candidate);
        errno = 0;
        CFile file(open_c_file(candidate, "wbx"));
        if (file) {
            if (old) take_over_identity(file.get(), *old);
            return ReplacementFile(std::move(file), std::move(candidate), target, std::move(cleanup));
        }
        last_error = errno != 0 ? errno : EIO;
        if (last_error != EEXIST) break;
    }
    return std::unexpected(IoError::from_errno(last_error));
}

ReplacementFile::~ReplacementFile() {
    file_.close();
    if (!path_.empty()) {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    cleanup_.release();
}

#ifdef _WIN32

std::expected<void, IoError> ReplacementFile::flush_to_disk() const {
    auto failed = [] {
        return std::unexpected(IoError::custom(IoError::Kind::Other,
                                               std::system_category().message(static_cast<int>(GetLastError()))));
    };
    // Only a handle open for writing may flush the file's buffers.
    const HANDLE handle = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed();
    std::expected<void, IoError> flushed;
    if (!FlushFileBuffers(handle)) flushed = failed();  // before CloseHandle can change the last error
    CloseHandle(handle);
    return flushed;
}

#else

std::expected<void, IoError> ReplacementFile::flush_to_disk() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    const int sync_error = result != 0 ? errno : 0;
    ::close(fd);
    if (sync_error != 0) return std::unexpected(IoError::from_errno(sync_error));
    return {};
}

#endif

std::expected<void, IoError> ReplacementFile::commit() {
    errno = 0;
    if (!file_.close()) return std::unexpected(IoError::from_errno(errno != 0 ? errno : EIO));
    std::error_code rename_error;
    fs::rename(path_, target_, rename_error);
    if (rename_error) return std::unexpected(IoError::from_error_code(rename_error));
    path_.clear();
    cleanup_.release();
    return {};
}

}  // namespace tessalin::platform
