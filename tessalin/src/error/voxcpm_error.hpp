#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "error/io_error.hpp"
#include "error/json_error.hpp"
#include "error/library_errors.hpp"

namespace tessalin {

// The model library's single error type. Variants keep their declaration order.
class VoxCpmError {
public:
    enum class Kind {
        Io,
        Json,
        Safetensors,
        Tokenizer,
        AudioDecode,
        Wav,
        Resampler,
        InvalidConfig,
        MissingWeight,
        ShapeMismatch,
        NotFound,
        Unsupported,
        Cancelled,
        Other,
    };

    struct ShapeMismatchInfo {
        std::string name;
        std::vector<std::uint64_t> expected;
        std::vector<std::uint64_t> actual;
    };

    // Library errors convert implicitly, so they propagate without a mapping.
    VoxCpmError(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}
    VoxCpmError(JsonError e) : kind_(Kind::Json), payload_(std::move(e)) {}
    VoxCpmError(SafetensorsError e) : kind_(Kind::Safetensors), payload_(std::move(e)) {}
    VoxCpmError(WavError e) : kind_(Kind::Wav), payload_(std::move(e)) {}

    static VoxCpmError tokenizer(std::string text) { return {Kind::Tokenizer, std::move(text)}; }
    static VoxCpmError audio_decode(std::string text) { return {Kind::AudioDecode, std::move(text)}; }
    static VoxCpmError resampler(std::string text) { return {Kind::Resampler, std::move(text)}; }
    static VoxCpmError invalid_config(std::string text) { return {Kind::InvalidConfig, std::move(text)}; }
    static VoxCpmError missing_weight(std::string name) { return {Kind::MissingWeight, std::move(name)}; }
    static VoxCpmError shape_mismatch(std::string name, std::vector<std::uint64_t> expected,
                                      std::vector<std::uint64_t> actual);
    static VoxCpmError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static VoxCpmError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
    static VoxCpmError cancelled() { return {Kind::Cancelled, std::monostate{}}; }
    static VoxCpmError other(std::string text) { return {Kind::Other, std::move(text)}; }

    Kind kind() const { return kind_; }

    // The text of a text variant (empty for the others).
    const std::string& text() const;
    // The fields of ShapeMismatch, or null.
    const ShapeMismatchInfo* shape_mismatch_info() const { return std::get_if<ShapeMismatchInfo>(&payload_); }
    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
    const JsonError* json_error() const { return std::get_if<JsonError>(&payload_); }
    const SafetensorsError* safetensors_error() const { return std::get_if<SafetensorsError>(&payload_); }
    const WavError* wav_error() const { return std::get_if<WavError>(&payload_); }

    // The one-line display text, e.g. "Invalid config: ...".
    std::string message() const;
    // The debug form; `pretty` puts each field on its own indented line.
    std::string debug(bool pretty = false) const;
    // The wrapped library error for Io, Json, Safetensors and Wav; null otherwise.
    const ErrorValue* source() const;

private:
    using Payload = std::variant<std::monostate, std::string, ShapeMismatchInfo, IoError, JsonError,
                                 SafetensorsError, WavError>;
    VoxCpmError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

const char* to_string(VoxCpmError::Kind kind);

// The model library's result type.
template <class T>
using Result = std::expected<T, VoxCpmError>;

// A VoxCpmError under context lines added by callers, outermost first. The top line
// (the outermost context, or the error itself when there is none) is what a user sees.
class ContextError {
public:
    ContextError(VoxCpmError error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose
    ContextError(std::string context, VoxCpmError error);

    // Adds an outer context line.
    ContextError&& with_context(std::string context) &&;

    const VoxCpmError& root() const { return error_; }
    const std::vector<std::string>& contexts() const { return contexts_; }

    // The top line only.
    std::string message() const;
    // Every line from the top down to the root error's message.
    std::vector<std::string> chain() const;

private:
    std::vector<std::string> contexts_;  // outermost first
    VoxCpmError error_;
};

}  // namespace tessalin
