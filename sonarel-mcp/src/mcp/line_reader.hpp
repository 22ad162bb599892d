#pragma once

#include <cstdio>
#include <string>

namespace sonarel::mcp {

// Reads lines of any length from a C stream. A line is every byte up to the next line
// feed, or up to the end of input when none follows; the line feed and a carriage return
// right before it are removed. Returns as soon as a line is complete, so a host that waits
// for an answer before sending more is never blocked on.
class LineReader {
public:
    enum class Status { Line, End, Error };

    explicit LineReader(std::FILE* stream) : stream_(stream) {}

    // Fills `line` and gives Line; End once the input is exhausted (or the stream is
    // missing or closed); Error when reading failed, with error_text() describing why.
    Status next(std::string& line);

    const std::string& error_text() const { return error_text_; }

private:
    std::FILE* stream_;
    std::string error_text_;
};

}  // namespace sonarel::mcp
