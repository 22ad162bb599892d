#pragma once

#include <vector>

#include "audio/wav_writer.hpp"

namespace sonarel::mcp {

// The files this server's protocol runs over, its standard input and output, which no WAV file may
// land in: written there, speech would break the stream, and a regular file there (a host or a
// script that logs the conversation) would lose the lines already in it. The null device is left
// out, as it keeps nothing that a write could damage.
std::vector<tessalin::ProtectedFile> protocol_stream_files();

}  // namespace sonarel::mcp
