/*
 * Checks how the tool reads its arguments and builds the ffmpeg command line. parse_float takes
 * decimal literals and the words for infinity and not-a-number in any letter case, and refuses all
 * else with one of two messages. parse_speed puts "bad speed: " before those messages.
 * ffmpeg_path_argument guards names ffmpeg could misread, and ffmpeg_name_suffix gives the ending
 * that ffmpeg reads the output format from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/ffmpeg_command.hpp"
#include "app/speed_argument.hpp"

namespace paceforge {
namespace {

// Out-of-range text saturates rather than failing: 1e39 is past the float maximum and gives
// infinity, 1e-50 gives zero, and 1.0200001 must round to the same float as the literal.
TEST(ParseFloat, AcceptsDecimalNumbersAndTheWords) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* text;
        float value;
    } cases[] = {
        {"1", 1.0f},          {"+1.25", 1.25f},  {"-0.5", -0.5f},     {"1.", 1.0f},   {".5", 0.5f},
        {"2.5e-1", 0.25f},    {"1E2", 100.0f},   {"1e+2", 100.0f},    {"007", 7.0f},  {"0.1", 0.1f},
        {"inf", inf},         {"-Infinity", -inf}, {"INF", inf},      {"1e39", inf},  {"-1e39", -inf},
        {"1e-50", 0.0f},      {"1.0200001", 1.0200001f},
    };
    for (const auto& c : cases) {
        auto value = parse_float(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(*value, c.value) << c.text;
    }
    // NaN never equals itself, so these cases are checked with isnan instead of a value compare.
    for (const char* nan : {"NaN", "nan", "-nAn"}) {
        auto value = parse_float(nan);
        ASSERT_TRUE(value) << nan;
        EXPECT_TRUE(std::isnan(*value)) << nan;
    }
}

// Only the empty string has its own message; surrounding spaces, hex, commas, digit separators and
// a full-width digit all give "invalid float literal".
TEST(ParseFloat, RefusesEverythingElse) {
    EXPECT_EQ(parse_float("").error(), "cannot parse float from empty string");
    for (const char* text : {"x", " 1", "1 ", ".", "+", "-", "e5", "1e", "1e+", "0x10", "1,5", "1.2.3", "infinit",
                             "nan1", "++1", "1_000", "１"}) {
        auto value = parse_float(text);
        ASSERT_FALSE(value) << text;
        EXPECT_EQ(value.error(), "invalid float literal") << text;
    }
}

// Although parse_float accepts NaN, a speed refuses it.
TEST(ParseSpeed, NotANumberIsABadSpeed) {
    EXPECT_EQ(parse_speed("NaN").error(), "bad speed: not a number");
    EXPECT_EQ(parse_speed("x").error(), "bad speed: invalid float literal");
    EXPECT_EQ(parse_speed("").error(), "bad speed: cannot parse float from empty string");
    EXPECT_EQ(*parse_speed("1.25"), 1.25f);
}

// The cases show that "./" goes before a bare name starting with "-" or having a colon after plain
// name characters, while a name with a folder part first, or a space before the colon, stays as
// given.
TEST(FfmpegArguments, NamesThatFfmpegWouldMisreadBecomeFilePaths) {
    const struct {
        const char* path;
        const char* argument;
    } cases[] = {
        {"voice.m4a", "voice.m4a"},       {"/abs/voice.flac", "/abs/voice.flac"},
        {"dir/-x.wav", "dir/-x.wav"},     {"-x.wav", "./-x.wav"},
        {"-", "./-"},                     {"pipe:1", "./pipe:1"},
        {"http:voice.mp3", "./http:voice.mp3"}, {"a.b+c:d.wav", "./a.b+c:d.wav"},
        {"dir/pipe:1", "dir/pipe:1"},     {"my voice:2.wav", "my voice:2.wav"},
    };
    for (const auto& c : cases) EXPECT_EQ(ffmpeg_path_argument(c.path), c.argument) << c.path;

    EXPECT_EQ(ffmpeg_arguments("/tmp/p/paceforge.wav", "out.flac"),
              (std::vector<std::string>{"-y", "-loglevel", "error", "-i", "/tmp/p/paceforge.wav", "-sample_fmt",
                                        "s16", "-compression_level", "8", "out.flac"}));
}

TEST(FfmpegArguments, TheNameSuffixIsWhatFfmpegPicksTheFormatFrom) {
    // From the last dot of the file name on, as ffmpeg reads an output name's extension.
    const struct {
        const char* path;
        const char* suffix;
    } cases[] = {
        {"talk.flac", ".flac"}, {"/abs/dir/voice.M4A", ".M4A"}, {"a.tar.gz", ".gz"}, {".m4a", ".m4a"},
        {"noext", ""},          {"dir.v2/noext", ""},           {"x.", "."},
    };
    // This differs from std::filesystem's extension, which gives ".m4a" no extension because it
    // treats the name as a dotfile.
    for (const auto& c : cases) EXPECT_EQ(ffmpeg_name_suffix(c.path), std::filesystem::path(c.suffix)) << c.path;
}

}  // namespace
}  // namespace paceforge
