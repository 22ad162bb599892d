/*
 * Checks that format_unexpected_float writes a double positionally with its shortest digits,
 * keeping ".0" on whole values and the sign of negative zero.
 */
#include "json/number_text.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tessalin {
namespace {

TEST(FormatUnexpectedFloat, PositionalShortestDigitsWithAFraction) {
    // There is no exponent form: 1e-7 spells out its zeros, and a 20-digit value pads its shortest
    // digits with zeros.
    const std::pair<double, const char*> cases[] = {
        {4.0, "4.0"},
        {1000.0, "1000.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {1e-7, "0.0000001"},
        {-0.0, "-0.0"},
        {-2.0, "-2.0"},
        {18446744073709551616.0, "18446744073709552000.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_unexpected_float(value), text);
}

}  // namespace
}  // namespace tessalin
