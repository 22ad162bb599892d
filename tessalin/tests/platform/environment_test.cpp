// Environment variables read as UTF-8 text.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.hpp"

namespace tessalin::platform {
namespace {

#ifndef _WIN32
TEST(EnvironmentText, GivesUnicodeValuesAndTreatsOtherBytesAsUnset) {
    struct Case {
        const char* name;
        const char* value;  // null: unset
        std::optional<std::string> text;
    };
    // Bytes that are not valid UTF-8, such as the Latin-1 value or the encoded surrogate, read as
    // unset; an empty value stays an empty string.
    const Case cases[] = {
        {"SONAREL_TEST_PLAIN", "8", "8"},
        {"SONAREL_TEST_UNICODE", " gr\u00FC\u00DFe \u3000", " gr\u00FC\u00DFe \u3000"},
        {"SONAREL_TEST_EMPTY", "", ""},
        {"SONAREL_TEST_LATIN1", "gr\xFC\xDF" "e", std::nullopt},
        {"SONAREL_TEST_SURROGATE", "\xED\xA0\x80", std::nullopt},
        {"SONAREL_TEST_UNSET", nullptr, std::nullopt},
    };
    // The lookup is taken once, before any variable is changed, yet it must agree with
    // environment_text after each setenv or unsetenv below.
    const EnvironmentLookup lookup = process_environment();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) {
            ASSERT_EQ(setenv(c.name, c.value, 1), 0);
        } else {
            ASSERT_EQ(unsetenv(c.name), 0);
        }
        EXPECT_EQ(environment_text(c.name), c.text);
        EXPECT_EQ(lookup(c.name), c.text);
    }
}
#endif

}  // namespace
}  // namespace tessalin::platform
