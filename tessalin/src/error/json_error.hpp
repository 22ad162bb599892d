#pragma once

#include <cstddef>
#include <string>

#include "error/error_value.hpp"

namespace tessalin {

// An error of the strict JSON reader: what went wrong and where reading stopped.
// Displays as "<description> at line <L> column <C>"; line 0 means no position
// (the description alone).
class JsonError final : public ErrorValue {
public:
    enum class Category {
        Io,      // the input could not be read
        Syntax,  // not well-formed JSON
        Data,    // well-formed JSON of the wrong shape for the target
        Eof,     // the input ended in the middle of a value
    };

    JsonError(Category category, std::string description, std::size_t line, std::size_t column)
        : category_(category), description_(std::move(description)), line_(line), column_(column) {}

    Category category() const { return category_; }
    const std::string& description() const { return description_; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

    std::string message() const override;
    std::string debug() const override;

private:
    Category category_;
    std::string description_;
    std::size_t line_;
    std::size_t column_;
};

}  // namespace tessalin
