/*
 * Implements the field readers the tokenizer loader uses. Every reader goes through
 * optional_field, so an absent key and a JSON null are treated alike: optional readers return
 * their fallback and required ones fail with "missing field `key` in owner". A value of the wrong
 * kind gives a message from type_error, for example "invalid type for `type` in decoder: expected
 * a string".
 */
#include "tokenizer/tokenizer_json.hpp"

#include <fmt/format.h>

namespace tessalin::tokenizer_json {

VoxCpmError type_error(std::string_view key, std::string_view owner, std::string_view expected) {
    return VoxCpmError::tokenizer(fmt::format("invalid type for `{}` in {}: expected {}", key, owner, expected));
}

VoxCpmError unsupported(std::string_view what) { return VoxCpmError::tokenizer(fmt::format("unsupported {}", what)); }

// nlohmann's find returns end() on a value that is not an object, so such a value reads as having
// no fields.
const Json* optional_field(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

Result<const Json*> required_field(const Json& object, std::string_view key, std::string_view owner) {
    const Json* value = optional_field(object, key);
    if (value == nullptr) return std::unexpected(VoxCpmError::tokenizer(fmt::format("missing field `{}` in {}", key, owner)));
    return value;
}

// A missing key and a non-string value fail with different messages.
Result<std::string> required_string(const Json& object, std::string_view key, std::string_view owner) {
    auto value = required_field(object, key, owner);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return std::unexpected(type_error(key, owner, "a string"));
    return (*value)->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key, std::string_view owner) {
    const Json* value = optional_field(object, key);
    if (value == nullptr) return std::optional<std::string>{};
    if (!value->is_string()) return std::unexpected(type_error(key, owner, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> bool_or(const Json& object, std::string_view key, bool fallback, std::string_view owner) {
    const Json* value = optional_field(object, key);
    if (value == nullptr) return fallback;
    if (!value->is_boolean()) return std::unexpected(type_error(key, owner, "a boolean"));
    return value->get<bool>();
}

// The object check comes first. Without it, a non-object would be reported as a missing "type"
// field instead.
Result<std::string> component_type(const Json& value, std::string_view owner) {
    if (!value.is_object()) return std::unexpected(VoxCpmError::tokenizer(fmt::format("{} is not an object", owner)));
    return required_string(value, "type", owner);
}

}  // namespace tessalin::tokenizer_json
