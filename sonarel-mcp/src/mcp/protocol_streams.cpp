/*
 * Lists the files that a written WAV must not land in: standard input and output, each with the
 * text that a refusal uses to name it.
 */
#include "mcp/protocol_streams.hpp"

#include <string>
#include <utility>

#include "platform/file_identity.hpp"

namespace sonarel::mcp {

std::vector<tessalin::ProtectedFile> protocol_stream_files() {
    using tessalin::platform::StandardStream;
    const std::pair<StandardStream, const char*> streams[] = {
        {StandardStream::Input, "the server's standard input, which carries the MCP protocol"},
        {StandardStream::Output, "the server's standard output, which carries the MCP protocol"},
    };
    std::vector<tessalin::ProtectedFile> files;
    for (const auto& [stream, description] : streams) {
        const auto identity = tessalin::platform::standard_stream_identity(stream);
        // A stream whose identity cannot be found is skipped, as is one that is the null device,
        // so the list holds zero, one or two entries.
        if (identity && !tessalin::platform::is_null_device(*identity)) files.push_back({*identity, description});
    }
    return files;
}

}  // namespace sonarel::mcp
