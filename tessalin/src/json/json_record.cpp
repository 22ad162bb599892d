/*
 * Builds the fixed texts that record and pair readers wrap as unlocated data errors for missing
 * keys, repeated keys and short arrays.
 */
#include "json/json_record.hpp"

namespace tessalin {

std::string missing_field_text(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field_text(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// The length is the index of the first absent required element; for example, a one-element pair
// array gives "invalid length 1, expected a tuple of size 2".
std::string invalid_length_text(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace tessalin
