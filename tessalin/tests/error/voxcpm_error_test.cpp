/*
 * Checks the error values. For each VoxCpmError variant it checks the display message and kind,
 * and which variants expose a wrapped cause through source(). It also checks the debug text in its
 * compact and pretty forms, how ContextError stacks context lines over a root error, and how
 * guard_library_call turns thrown exceptions into error values with a context prefix. Errors are
 * built both through named factories and by converting IoError, JsonError, SafetensorsError and
 * WavError straight into VoxCpmError.
 */
#include "error/guard.hpp"
#include "error/voxcpm_error.hpp"

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tessalin {
namespace {

// Each variant puts its own prefix before the payload, except Other, whose text is the whole
// message, so an empty Other displays as "". Shape lists print in brackets with ", " between
// sizes, and an empty list prints as [].
TEST(VoxCpmError, DisplayTextsOfEveryVariant) {
    struct Case {
        VoxCpmError error;
        const char* display;
        VoxCpmError::Kind kind;
    };
    const Case cases[] = {
        {IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8"),
         "I/O error: stream did not contain valid UTF-8", VoxCpmError::Kind::Io},
        {JsonError(JsonError::Category::Syntax, "expected value", 1, 1), "JSON parse error: expected value at line 1 column 1",
         VoxCpmError::Kind::Json},
        {SafetensorsError("header too large"), "Safetensors error: header too large", VoxCpmError::Kind::Safetensors},
        {VoxCpmError::tokenizer("bad"), "Tokenizer error: bad", VoxCpmError::Kind::Tokenizer},
        {VoxCpmError::audio_decode("no track"), "Audio decode error: no track", VoxCpmError::Kind::AudioDecode},
        {WavError("disk full"), "WAV error: disk full", VoxCpmError::Kind::Wav},
        {VoxCpmError::resampler("ratio"), "Resampler error: ratio", VoxCpmError::Kind::Resampler},
        {VoxCpmError::invalid_config("heads"), "Invalid config: heads", VoxCpmError::Kind::InvalidConfig},
        {VoxCpmError::missing_weight("a.b"), "Missing weight tensor: a.b", VoxCpmError::Kind::MissingWeight},
        {VoxCpmError::shape_mismatch("w", {2, 3}, {3}), "Shape mismatch for `w`: expected [2, 3], got [3]",
         VoxCpmError::Kind::ShapeMismatch},
        {VoxCpmError::shape_mismatch("e", {}, {}), "Shape mismatch for `e`: expected [], got []",
         VoxCpmError::Kind::ShapeMismatch},
        {VoxCpmError::not_found("x"), "File not found: x", VoxCpmError::Kind::NotFound},
        {VoxCpmError::unsupported(""), "Unsupported: ", VoxCpmError::Kind::Unsupported},
        {VoxCpmError::cancelled(), "generation cancelled", VoxCpmError::Kind::Cancelled},
        {VoxCpmError::other(""), "", VoxCpmError::Kind::Other},
        {VoxCpmError::other("whole message"), "whole message", VoxCpmError::Kind::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.display);
        EXPECT_EQ(c.error.kind(), c.kind);
    }
}

// source() is non-null only for the I/O and JSON variants, and then it is the same pointer the
// typed accessor returns. A tokenizer error built from an I/O error's message still has no cause,
// because only the text was passed in.
TEST(VoxCpmError, OnlyWrappingVariantsHaveACause) {
    const VoxCpmError io = IoError::from_errno(ENOENT);
    ASSERT_NE(io.source(), nullptr);
    EXPECT_EQ(io.source(), io.io_error());
    EXPECT_EQ(io.message(), "I/O error: " + io.io_error()->message());
    // An errno-built I/O error carries the numeric OS code in parentheses, and ENOENT maps to
    // IoError::Kind::NotFound.
    EXPECT_NE(io.io_error()->message().find("(os error 2)"), std::string::npos);
    EXPECT_EQ(io.io_error()->kind(), IoError::Kind::NotFound);

    const VoxCpmError json = JsonError(JsonError::Category::Eof, "EOF while parsing a value", 1, 0);
    EXPECT_EQ(json.source(), json.json_error());

    for (const VoxCpmError& e :
         {VoxCpmError::tokenizer(io.message()), VoxCpmError::audio_decode("a"), VoxCpmError::resampler("r"),
          VoxCpmError::invalid_config("c"), VoxCpmError::missing_weight("m"), VoxCpmError::shape_mismatch("s", {}, {}),
          VoxCpmError::not_found("n"), VoxCpmError::unsupported("u"), VoxCpmError::cancelled(),
          VoxCpmError::other("o")}) {
        EXPECT_EQ(e.source(), nullptr) << e.debug();
    }
}

// debug() writes the variant name and then string payloads as quoted literals, so quotes,
// newlines, NUL and control bytes come out escaped. Passing true selects a pretty form with
// four-space indentation and a trailing comma after each field.
TEST(VoxCpmError, DebugForms) {
    EXPECT_EQ(VoxCpmError::cancelled().debug(), "Cancelled");
    EXPECT_EQ(VoxCpmError::tokenizer("say \"hi\"\n").debug(), R"(Tokenizer("say \"hi\"\n"))");
    EXPECT_EQ(VoxCpmError::other(std::string("a\0b\x01", 4)).debug(), R"(Other("a\0b\u{1}"))");
    EXPECT_EQ(VoxCpmError::shape_mismatch("w", {2, 3}, {3}).debug(),
              R"(ShapeMismatch { name: "w", expected: [2, 3], actual: [3] })");
    EXPECT_EQ(VoxCpmError::shape_mismatch("w", {2}, {3}).debug(true),
              "ShapeMismatch {\n    name: \"w\",\n    expected: [2],\n    actual: [3],\n}");
    EXPECT_EQ(VoxCpmError::other("x").debug(true), "Other(\n    \"x\",\n)");
    EXPECT_EQ(VoxCpmError(SafetensorsError("bad")).debug(), R"(Safetensors(SafetensorsError("bad")))");
}

// message() is the outermost context line, or the root error's own message when no context was
// added. chain() lists context lines from the outermost down and ends with the root message.
// with_context consumes the value and adds a new outer line, while root() stays the original
// error.
TEST(ContextError, TopLineIsTheOutermostContext) {
    ContextError plain(VoxCpmError::not_found("weights"));
    EXPECT_EQ(plain.message(), "File not found: weights");

    auto wrapped = ContextError("loading VoxCPM2 checkpoint from /m", VoxCpmError::invalid_config("heads"));
    EXPECT_EQ(wrapped.message(), "loading VoxCPM2 checkpoint from /m");
    EXPECT_EQ(wrapped.chain(), (std::vector<std::string>{"loading VoxCPM2 checkpoint from /m", "Invalid config: heads"}));
    auto outer = std::move(wrapped).with_context("outer");
    EXPECT_EQ(outer.message(), "outer");
    EXPECT_EQ(outer.root().kind(), VoxCpmError::Kind::InvalidConfig);
}

// guard_library_call runs the callable and catches what it throws. The resulting message is the
// context, a colon, and only the first line of what(), and std::bad_alloc is reported as "out of
// memory". A Result that is returned normally passes through unchanged.
TEST(GuardLibraryCall, ExceptionsBecomeErrorValues) {
    auto throws_runtime = [] () -> Result<int> { throw std::runtime_error("boom\nbacktrace line"); };
    auto r = guard_library_call("building the tree", throws_runtime);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "building the tree: boom");

    auto throws_alloc = [] () -> Result<int> { throw std::bad_alloc(); };
    EXPECT_EQ(guard_library_call("x", throws_alloc).error().message(), "x: out of memory");

    auto fine = [] () -> Result<int> { return 7; };
    EXPECT_EQ(*guard_library_call("x", fine), 7);
}

}  // namespace
}  // namespace tessalin
