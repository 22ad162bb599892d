/*
 * Loads the speech engine from a shared library on first use and keeps it. engine() opens the
 * library, checks the interface version it reports and asks it to create the engine. Both are
 * stored only after every step succeeds, so any failure returns a reason and leaves the object
 * empty for the next try.
 */
#include "mcp/engine_library.hpp"

#include <fmt/format.h>

#include "platform/paths.hpp"

namespace sonarel::mcp {

std::filesystem::path EngineLibrary::beside_executable() {
    // file_name turns the stem into the platform's file name for a shared library. Without a known
    // executable path, the bare name is resolved against the working directory.
    const std::string name = tessalin::platform::SharedLibrary::file_name(speech_engine_library_stem);
    const auto executable = tessalin::platform::executable_path();
    if (!executable) return std::filesystem::path(name);
    return executable->parent_path() / name;
}

std::expected<SpeechEngine*, std::string> EngineLibrary::engine() {
    if (engine_) return engine_.get();
    using tessalin::platform::SharedLibrary;
    auto library = SharedLibrary::open(path_, SharedLibrary::Unloading::AtExit);
    if (!library) return std::unexpected(library.error());
    auto version = library->symbol(speech_engine_version_symbol);
    if (!version) return std::unexpected(version.error());
    // The version is checked before the create function is called, so a library built for another
    // interface never creates an engine.
    const int built_with = reinterpret_cast<SpeechEngineVersionFunction>(*version)();
    if (built_with != speech_engine_interface_version)
        return std::unexpected(fmt::format("{} was built for engine interface {}, this server needs {}",
                                           path_.string(), built_with, speech_engine_interface_version));
    auto create = library->symbol(speech_engine_create_symbol);
    if (!create) return std::unexpected(create.error());
    // The unique_ptr takes ownership of what the create function returns; a null result counts as
    // a failure.
    std::unique_ptr<SpeechEngine> made(reinterpret_cast<SpeechEngineCreateFunction>(*create)());
    if (!made) return std::unexpected(path_.string() + " could not create its engine");
    library_ = std::move(*library);
    engine_ = std::move(made);
    return engine_.get();
}

EngineLibrary::~EngineLibrary() {
    engine_.reset();  // its code lives in the library, which closes after it
    library_.reset();
}

std::string engine_start_failure(const std::string& reason) {
    return "the speech engine could not be started: " + reason;
}

}  // namespace sonarel::mcp
