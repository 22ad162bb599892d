#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/speech_engine.hpp"
#include "platform/shared_library.hpp"

namespace sonarel::mcp {

// The speech engine behind the shared library that holds the tensor runtime and the model. The
// library is opened on first use, not at start-up; a failed attempt leaves nothing behind, so
// the next use tries again, and once open it stays open for the life of the process.
class EngineLibrary {
public:
    explicit EngineLibrary(std::filesystem::path library_path) : path_(std::move(library_path)) {}

    // The library beside the running executable (or beside this process's working directory
    // when the executable's path is unknown).
    static std::filesystem::path beside_executable();

    // The engine, opening the library first when needed; the failure reason otherwise.
    std::expected<SpeechEngine*, std::string> engine();

    ~EngineLibrary();
    EngineLibrary(const EngineLibrary&) = delete;
    EngineLibrary& operator=(const EngineLibrary&) = delete;

private:
    std::filesystem::path path_;
    std::optional<tessalin::platform::SharedLibrary> library_;
    std::unique_ptr<SpeechEngine> engine_;
};

// The failure text of a speak call whose engine could not be started.
std::string engine_start_failure(const std::string& reason);

}  // namespace sonarel::mcp
