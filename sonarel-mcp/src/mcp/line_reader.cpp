/*
 * Implements LineReader::next by reading one byte at a time with getc until a line feed or the end
 * of input.
 */
#include "mcp/line_reader.hpp"

#include <cerrno>
#include <cstring>

namespace sonarel::mcp {

LineReader::Status LineReader::next(std::string& line) {
    line.clear();
    if (stream_ == nullptr) return Status::End;
    // Cleared so that a read failure which sets no errno is reported as "read error".
    errno = 0;
    bool any = false;
    for (;;) {
        int c = std::getc(stream_);
        if (c == EOF) {
            if (std::ferror(stream_)) {
                int code = errno;
                // A standard input that was never opened, or was closed, counts as ended.
                if (code == EBADF) return Status::End;
                error_text_ = code != 0 ? std::strerror(code) : "read error";
                return Status::Error;
            }
            // Input "a\n" gives Line "a", then End; input "a" with no line feed still gives Line
            // "a".
            if (!any) return Status::End;
            break;
        }
        any = true;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            break;
        }
        line.push_back(static_cast<char>(c));
    }
    return Status::Line;
}

}  // namespace sonarel::mcp
