#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tessalin {

// A visited parameter that received no tensor.
struct MissingParam {
    std::string name;
    std::string container_path;
    friend auto operator<=>(const MissingParam&, const MissingParam&) = default;
};

// A tensor that was found for a parameter but whose shape (in the layer's own layout)
// does not fit it.
struct WrongShape {
    std::string name;
    std::vector<std::uint64_t> expected;
    std::vector<std::uint64_t> found;
    friend bool operator==(const WrongShape&, const WrongShape&) = default;
};

// A tensor whose data could not be produced.
struct DataLoadFailed {
    std::string name;
    std::string message;  // "Failed to load tensor data: " + the producer's error (debug form)
    friend bool operator==(const DataLoadFailed&, const DataLoadFailed&) = default;
};

using LoadReportError = std::variant<WrongShape, DataLoadFailed>;

// What applying one checkpoint file did.
struct LoadReport {
    std::vector<std::string> applied;   // visit order
    std::vector<std::string> skipped;   // ascending (no path filter is used: always empty)
    std::vector<MissingParam> missing;  // ascending by name, then container path
    std::vector<std::string> unused;    // ascending
    std::vector<LoadReportError> errors;  // visit order
};

// The tensor name an error entry is about.
const std::string& error_name(const LoadReportError& error);

}  // namespace tessalin
