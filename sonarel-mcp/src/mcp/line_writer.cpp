/*
 * Writes each answer or diagnostic as one flushed line, then clears the error flag so a failed
 * write does not stick.
 */
#include "mcp/line_writer.hpp"

namespace sonarel::mcp {

void write_line(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    std::clearerr(stream);
}

}  // namespace sonarel::mcp
