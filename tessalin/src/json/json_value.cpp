/*
 * Reads one JSON text strictly and writes values back as compact text. parse_json_value lets
 * JsonReader read a single value, then has it check that nothing but whitespace follows, returning
 * the first error either step reports. append_json_compact recurses on the value's type and
 * appends to one output string. It hands strings and object keys to append_string, which escapes
 * ASCII controls and replaces bytes that start no well-formed UTF-8 sequence, and it hands floats
 * to format_json_float.
 */
#include "json/json_value.hpp"

#include "json/json_reader.hpp"
#include "json/number_text.hpp"
#include "json/utf8.hpp"

namespace tessalin {

std::expected<nlohmann::json, JsonError> parse_json_value(std::string_view text) {
    JsonReader reader(text);
    auto value = reader.read_value();
    // A read error is returned as it stands, without calling finish.
    if (!value) return value;
    if (auto end = reader.finish(); !end) return std::unexpected(end.error());
    return value;
}

namespace {

void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence_length(s, i);
            // A byte that starts no well-formed sequence becomes U+FFFD and only that one byte is
            // skipped, so the next byte is judged afresh: "\xC3A" is written as U+FFFD followed by
            // A.
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

}  // namespace

void append_json_compact(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
        // Discarded and binary values have no JSON text and are written as null, as null itself
        // is.
        case Type::discarded:
        case Type::binary: out += "null"; return;
        case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case Type::number_float: out += format_json_float(value.get<double>()); return;
        case Type::string: append_string(out, value.get_ref<const std::string&>()); return;
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                append_json_compact(out, element);
            }
            out += ']';
            return;
        }
        case Type::object: {
            // The object map is ordered by std::string's comparison, which is bytewise.
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ',';
                first = false;
                append_string(out, key);
                out += ':';
                append_json_compact(out, member);
            }
            out += '}';
            return;
        }
    }
}

std::string write_json_compact(const nlohmann::json& value) {
    std::string out;
    append_json_compact(out, value);
    return out;
}

}  // namespace tessalin
