#pragma once

#include <string>
#include <system_error>

#include "error/error_value.hpp"

namespace tessalin {

// The platform's I/O error: an operating-system error code, or a custom message
// (e.g. "stream did not contain valid UTF-8").
class IoError final : public ErrorValue {
public:
    enum class Kind { NotFound, PermissionDenied, InvalidData, UnexpectedEof, Other };

    static IoError from_errno(int os_error);
    // The error that errno holds now, EIO where it holds none (a call that failed without saying).
    static IoError from_last_errno();
    static IoError from_error_code(const std::error_code& code);
    static IoError custom(Kind kind, std::string message);

    Kind kind() const { return kind_; }
    int os_error() const { return os_error_; }  // 0 for custom errors

    // "No such file or directory (os error 2)" for OS errors, the message alone otherwise.
    std::string message() const override;
    std::string debug() const override;

private:
    IoError(Kind kind, int os_error, std::string message)
        : kind_(kind), os_error_(os_error), message_(std::move(message)) {}

    Kind kind_;
    int os_error_;
    std::string message_;
};

const char* to_string(IoError::Kind kind);

}  // namespace tessalin
