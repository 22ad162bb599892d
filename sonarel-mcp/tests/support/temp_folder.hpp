#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace sonarel::mcp::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        // Tests run as separate processes at the same time, so the name is random.
        std::random_device random;
        auto base = std::filesystem::temp_directory_path();
        do {
            path_ = base / ("sonarel-mcp-test-" + std::to_string(random()) + std::to_string(random()));
        } while (!std::filesystem::create_directory(path_));
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `content` to `relative`, creating the folders on the way; returns the full path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const {
        std::filesystem::path full = path_ / relative;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream file(full, std::ios::binary);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        return full;
    }

    // Creates the folder `relative` (and its parents); returns the full path.
    std::filesystem::path folder(const std::filesystem::path& relative) const {
        std::filesystem::path full = path_ / relative;
        std::filesystem::create_directories(full);
        return full;
    }

private:
    std::filesystem::path path_;
};

}  // namespace sonarel::mcp::testing
