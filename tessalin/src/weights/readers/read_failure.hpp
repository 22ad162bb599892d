#pragma once

// Why a zip archive or a PyTorch checkpoint could not be read: either its bytes do not form what
// was expected (a text that says what is wrong with them), or the file itself could not be read
// (the I/O error, e.g. of a file that shrank while it was read).

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "error/io_error.hpp"

namespace tessalin {

class ReadFailure {
public:
    ReadFailure(std::string text) : text_(std::move(text)) {}                    // NOLINT: implicit on purpose
    ReadFailure(const char* text) : text_(text) {}                                // NOLINT: implicit on purpose
    ReadFailure(IoError io) : text_(io.message()), io_(std::move(io)) {}        // NOLINT: implicit on purpose

    // What is wrong, or the I/O error's message.
    const std::string& text() const { return text_; }
    // The I/O error when the file could not be read; null for a format problem.
    const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

    friend bool operator==(const ReadFailure& failure, std::string_view text) { return failure.text_ == text; }
    friend std::ostream& operator<<(std::ostream& out, const ReadFailure& failure) { return out << failure.text_; }

private:
    std::string text_;
    std::optional<IoError> io_;
};

}  // namespace tessalin
