#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sonarel::mcp {

// The string member `key` of `value` when `value` is an object holding one; else null. A
// member of another kind counts as absent.
inline const std::string* string_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

}  // namespace sonarel::mcp
