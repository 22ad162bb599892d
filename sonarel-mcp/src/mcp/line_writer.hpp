#pragma once

#include <cstdio>
#include <string_view>

namespace sonarel::mcp {

// Writes `line` and a line feed to `stream` and flushes it at once, so the reader sees the
// whole line. A line that cannot be written, because the host closed or stopped reading that
// stream, is lost: there is no one left to tell, and neither the request nor the server ends
// over it. Used for the answers on standard output and the diagnostics on standard error.
void write_line(std::FILE* stream, std::string_view line);

}  // namespace sonarel::mcp
