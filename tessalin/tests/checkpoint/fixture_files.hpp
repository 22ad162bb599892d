/*
 * Test helpers that find fixture files under the CHECKPOINT_FIXTURES directory, load the expected
 * tensor table from expected.json, and turn tensor bytes into lowercase hex so they can be
 * compared with that table's strings.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace checkpoint_test {

inline std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(CHECKPOINT_FIXTURES) / name; }

// expected.json: per archive, each tensor's dtype name, shape and contiguous bytes in hex.
inline const nlohmann::json& expected_tensors() {
    // Parsed on the first call only; every later call returns the same table.
    static const nlohmann::json table = [] {
        std::ifstream in(fixture("expected.json"));
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str());
    }();
    return table;
}

inline std::string hex_of(const std::vector<std::byte>& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high nibble first, so 0x3f becomes "3f".
    for (std::byte b : data) {
        out += digits[std::to_integer<unsigned>(b) >> 4];
        out += digits[std::to_integer<unsigned>(b) & 15];
    }
    return out;
}

}  // namespace checkpoint_test
