/*
 * Builds the text forms of the library's errors: a one-line message for users and a debug form
 * that mirrors the fields, for IoError, JsonError, VoxCpmError and ContextError. VoxCpmError
 * defers to the wrapped library error whenever source() finds one in its payload, putting its
 * kind's label in front. Otherwise it formats its own text or shape fields. Strings inside debug
 * forms pass through debug_quote, and the to_string tables give the names of kinds. ContextError
 * keeps caller-supplied lines above a root error, outermost first.
 */
#include "error/voxcpm_error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "error/guard.hpp"

namespace tessalin {

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string first_line(const char* text) {
    // A null message yields an empty string. Otherwise the result is everything before the first
    // newline, e.g. "bad shape\n  frame 0" gives "bad shape".
    if (text == nullptr) return {};
    const char* end = std::strchr(text, '\n');
    return end ? std::string(text, end) : std::string(text);
}

// ---- IoError ---------------------------------------------------------------

namespace {
// Only these errno values get a specific kind. InvalidData and UnexpectedEof are reached only
// through custom().
IoError::Kind kind_of_errno(int e) {
    switch (e) {
        case ENOENT: return IoError::Kind::NotFound;
        case EACCES:
        case EPERM: return IoError::Kind::PermissionDenied;
        default: return IoError::Kind::Other;
    }
}
}  // namespace

IoError IoError::from_errno(int os_error) {
    // The kind is derived from the code and the text comes from the system category. An os_error
    // of 0 would be shown by message() and debug() as a custom error, since both test os_error_
    // against 0.
    return IoError(kind_of_errno(os_error), os_error, std::system_category().message(os_error));
}

// errno must be read before any other call that might overwrite it, so this belongs directly after
// the call that failed.
IoError IoError::from_last_errno() { return from_errno(errno != 0 ? errno : EIO); }

IoError IoError::from_error_code(const std::error_code& code) {
    // Generic codes are errno values and system codes are treated the same way, so both take the
    // OS path. Codes of any other category keep only their message, with os_error 0.
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return from_errno(code.value());
    return custom(Kind::Other, code.message());
}

IoError IoError::custom(Kind kind, std::string message) { return IoError(kind, 0, std::move(message)); }

std::string IoError::message() const {
    // A nonzero os_error_ is what marks an OS error, so a custom error never gets the suffix.
    if (os_error_ != 0) return message_ + " (os error " + std::to_string(os_error_) + ")";
    return message_;
}

std::string IoError::debug() const {
    if (os_error_ != 0)
        return "Os { code: " + std::to_string(os_error_) + ", kind: " + to_string(kind_) +
               ", message: " + debug_quote(message_) + " }";
    // Wrapping the first literal in std::string makes the first + a string concatenation; adding
    // two C strings would not compile.
    return std::string("Custom { kind: ") + to_string(kind_) + ", error: " + debug_quote(message_) + " }";
}

const char* to_string(IoError::Kind kind) {
    switch (kind) {
        case IoError::Kind::NotFound: return "NotFound";
        case IoError::Kind::PermissionDenied: return "PermissionDenied";
        case IoError::Kind::InvalidData: return "InvalidData";
        case IoError::Kind::UnexpectedEof: return "UnexpectedEof";
        case IoError::Kind::Other: return "Other";
    }
    // Reached only for a value cast from outside the enumerators.
    return "Other";
}

// ---- JsonError -------------------------------------------------------------

std::string JsonError::message() const {
    if (line_ == 0) return description_;
    return description_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

std::string JsonError::debug() const {
    if (line_ == 0) return "Error(" + debug_quote(description_) + ")";
    // Example: Error("expected value", line: 1, column: 5).
    return "Error(" + debug_quote(description_) + ", line: " + std::to_string(line_) +
           ", column: " + std::to_string(column_) + ")";
}

// ---- VoxCpmError -----------------------------------------------------------

namespace {
// Example: {2, 3} gives "[2, 3]", and an empty vector gives "[]".
std::string size_list(const std::vector<std::uint64_t>& sizes) {
    std::string out = "[";
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(sizes[i]);
    }
    return out + "]";
}

// ShapeMismatch and Cancelled build their whole message in message(), and Other has no label, so
// all three get an empty prefix.
const char* template_prefix(VoxCpmError::Kind kind) {
    using K = VoxCpmError::Kind;
    switch (kind) {
        case K::Io: return "I/O error: ";
        case K::Json: return "JSON parse error: ";
        case K::Safetensors: return "Safetensors error: ";
        case K::Tokenizer: return "Tokenizer error: ";
        case K::AudioDecode: return "Audio decode error: ";
        case K::Wav: return "WAV error: ";
        case K::Resampler: return "Resampler error: ";
        case K::InvalidConfig: return "Invalid config: ";
        case K::MissingWeight: return "Missing weight tensor: ";
        case K::NotFound: return "File not found: ";
        case K::Unsupported: return "Unsupported: ";
        case K::ShapeMismatch:
        case K::Cancelled:
        case K::Other: return "";
    }
    return "";
}
}  // namespace

VoxCpmError VoxCpmError::shape_mismatch(std::string name, std::vector<std::uint64_t> expected,
                                        std::vector<std::uint64_t> actual) {
    // The braced return goes through the private (kind, payload) constructor.
    return {Kind::ShapeMismatch, ShapeMismatchInfo{std::move(name), std::move(expected), std::move(actual)}};
}

const std::string& VoxCpmError::text() const {
    // A function-local static gives a lasting empty string to refer to, so the returned reference
    // stays valid for non-text payloads.
    static const std::string empty;
    const auto* s = std::get_if<std::string>(&payload_);
    return s ? *s : empty;
}

// The variant holds one alternative at a time, so the order of these tests does not matter. The
// monostate, string and ShapeMismatchInfo payloads give null.
const ErrorValue* VoxCpmError::source() const {
    if (const auto* e = std::get_if<IoError>(&payload_)) return e;
    if (const auto* e = std::get_if<JsonError>(&payload_)) return e;
    if (const auto* e = std::get_if<SafetensorsError>(&payload_)) return e;
    if (const auto* e = std::get_if<WavError>(&payload_)) return e;
    return nullptr;
}

std::string VoxCpmError::message() const {
    // Example: an IoError for ENOENT displays as "I/O error: No such file or directory (os error
    // 2)", with the text as the system provides it.
    if (const ErrorValue* wrapped = source()) return template_prefix(kind_) + wrapped->message();
    switch (kind_) {
        case Kind::ShapeMismatch: {
            const auto& s = std::get<ShapeMismatchInfo>(payload_);
            return "Shape mismatch for `" + s.name + "`: expected " + size_list(s.expected) + ", got " +
                   size_list(s.actual);
        }
        case Kind::Cancelled: return "generation cancelled";
        // Example: invalid_config("bad rate") gives "Invalid config: bad rate". MissingWeight puts
        // the tensor name after its label.
        default: return template_prefix(kind_) + text();
    }
}

std::string VoxCpmError::debug(bool pretty) const {
    // The variant name comes from to_string, so the debug form begins like "Io(" or "ShapeMismatch
    // {".
    const std::string name = to_string(kind_);
    std::string inner;
    if (const ErrorValue* wrapped = source()) {
        inner = wrapped->debug();
    } else if (kind_ == Kind::Cancelled) {
        // Cancelled carries no payload, so its name alone is the whole debug form.
        return name;
    } else if (const auto* s = shape_mismatch_info()) {
        if (pretty)
            return name + " {\n    name: " + debug_quote(s->name) + ",\n    expected: " + size_list(s->expected) +
                   ",\n    actual: " + size_list(s->actual) + ",\n}";
        return name + " { name: " + debug_quote(s->name) + ", expected: " + size_list(s->expected) +
               ", actual: " + size_list(s->actual) + " }";
    } else {
        inner = debug_quote(text());
    }
    // Example: other("x") gives Other("x") in compact form and Other(\n    "x",\n) in pretty form.
    // A wrapped error's own debug string is inserted as it is, without re-indenting.
    if (pretty) return name + "(\n    " + inner + ",\n)";
    return name + "(" + inner + ")";
}

const char* to_string(VoxCpmError::Kind kind) {
    using K = VoxCpmError::Kind;
    switch (kind) {
        case K::Io: return "Io";
        case K::Json: return "Json";
        case K::Safetensors: return "Safetensors";
        case K::Tokenizer: return "Tokenizer";
        case K::AudioDecode: return "AudioDecode";
        case K::Wav: return "Wav";
        case K::Resampler: return "Resampler";
        case K::InvalidConfig: return "InvalidConfig";
        case K::MissingWeight: return "MissingWeight";
        case K::ShapeMismatch: return "ShapeMismatch";
        case K::NotFound: return "NotFound";
        case K::Unsupported: return "Unsupported";
        case K::Cancelled: return "Cancelled";
        case K::Other: return "Other";
    }
    return "Other";
}

// ---- ContextError ----------------------------------------------------------

ContextError::ContextError(std::string context, VoxCpmError error) : error_(std::move(error)) {
    // A context given at construction becomes the first, outermost line.
    contexts_.push_back(std::move(context));
}

ContextError&& ContextError::with_context(std::string context) && {
    // Inserting at the front keeps contexts_ outermost-first, so each later call becomes the new
    // top line.
    contexts_.insert(contexts_.begin(), std::move(context));
    // Working on an rvalue lets calls chain on a temporary. The result refers to that temporary,
    // so it must be moved into a ContextError before the full expression ends.
    return std::move(*this);
}

std::string ContextError::message() const {
    // With no context lines, the root error's message is the top line.
    return contexts_.empty() ? error_.message() : contexts_.front();
}

std::vector<std::string> ContextError::chain() const {
    // Example: contexts {"loading model", "reading config"} over an Io root give three lines,
    // ending with the I/O message.
    std::vector<std::string> lines = contexts_;
    lines.push_back(error_.message());
    return lines;
}

}  // namespace tessalin
