/*
 * Finds the user's temporary folder and makes uniquely named folders that are removed, with
 * everything inside, when their TempDirectory is destroyed or assigned over. Names come from
 * mkdtemp on POSIX and from random hex digits with retries on Windows.
 */
#include "platform/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <random>
#else
#include <sys/stat.h>
#endif

namespace tessalin::platform {

std::expected<std::filesystem::path, IoError> user_temp_dir() {
#ifdef _WIN32
    wchar_t buffer[MAX_PATH + 2];
    DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
    // Zero is failure; a buffer too small makes GetTempPathW return the size it needs, above
    // MAX_PATH + 1, so both are refused.
    if (length == 0 || length > MAX_PATH + 1)
        return std::unexpected(IoError::custom(IoError::Kind::NotFound, "no temporary directory"));
    return std::filesystem::path(std::wstring(buffer, length));
#else
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; the folder named is not checked to exist.
    if (dir != nullptr && *dir != '\0') return std::filesystem::path(dir);
    return std::filesystem::path("/tmp");
#endif
}

std::expected<TempDirectory, IoError> TempDirectory::create(const std::filesystem::path& parent,
                                                            std::string_view prefix) {
#ifdef _WIN32
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name(prefix.begin(), prefix.end());
        constexpr wchar_t digits[] = L"0123456789abcdef";
        for (int i = 0; i < 12; ++i) name += digits[entropy() % 16];
        std::filesystem::path candidate = parent / name;
        if (CreateDirectoryW(candidate.c_str(), nullptr)) return TempDirectory(std::move(candidate));
        // Only a name already taken leads to another try, up to 100; any other failure ends at
        // once.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return std::unexpected(IoError::custom(IoError::Kind::Other,
                                                   std::system_category().message(static_cast<int>(GetLastError()))));
    }
    return std::unexpected(IoError::custom(IoError::Kind::Other, "could not create a unique temporary directory"));
#else
    // mkdtemp fills the six X's in place, e.g. parent "/tmp" and prefix "tl-" give
    // "/tmp/tl-XXXXXX" before the call.
    std::string pattern = (parent / std::string(prefix)).string() + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return std::unexpected(IoError::from_errno(errno));
    // Owned before the chmod, so a failed chmod still removes the folder as made is destroyed.
    TempDirectory made{std::filesystem::path(pattern)};
    // The folder is its owner's to use whatever the umask takes away (one without the owner's read
    // bit could not be listed, and so not removed).
    if (::chmod(pattern.c_str(), S_IRWXU) != 0) return std::unexpected(IoError::from_errno(errno));
    return made;
#endif
}

TempDirectory& TempDirectory::operator=(TempDirectory&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDirectory::~TempDirectory() { remove(); }

void TempDirectory::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

}  // namespace tessalin::platform
