#pragma once

// Field readers for the objects of tokenizer.json. Every failure is a Tokenizer error whose
// text names the field and the component it belongs to.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/voxcpm_error.hpp"

namespace tessalin::tokenizer_json {

using Json = nlohmann::json;

// The value of `key`, or null when the key is absent or its value is JSON null.
const Json* optional_field(const Json& object, std::string_view key);

Result<const Json*> required_field(const Json& object, std::string_view key, std::string_view owner);
Result<std::string> required_string(const Json& object, std::string_view key, std::string_view owner);
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key, std::string_view owner);
Result<bool> bool_or(const Json& object, std::string_view key, bool fallback, std::string_view owner);

// Checks that `value` is an object and returns its "type" text.
Result<std::string> component_type(const Json& value, std::string_view owner);

VoxCpmError type_error(std::string_view key, std::string_view owner, std::string_view expected);
VoxCpmError unsupported(std::string_view what);

}  // namespace tessalin::tokenizer_json
