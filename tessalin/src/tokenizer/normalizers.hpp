#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// One normalization rule of tokenizer.json, applied to a piece of well-formed UTF-8 in place.
class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual void normalize(std::string& text) const = 0;
};

// Builds the rule that a tokenizer.json "normalizer" object describes (Sequence, Prepend,
// Replace, Strip, Lowercase, NFC, NFD, NFKC, NFKD). Other types fail as unsupported.
Result<std::unique_ptr<Normalizer>> normalizer_from_json(const nlohmann::json& value);

}  // namespace tessalin
