/*
 * Builds the normalizers of tokenizer.json and runs them over text in place. normalizer_from_json
 * reads the component type and constructs one Normalizer subclass per type, recursing for
 * Sequence, whose steps then run in listed order on the same string. Unicode forms and lowercasing
 * go through ICU; the other kinds edit the string directly, walking UTF-8 characters where white
 * space is involved. The ICU-backed ones leave the text unchanged when ICU reports an error.
 */
#include "tokenizer/normalizers.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>

#include "text/white_space.hpp"
#include "tokenizer/text_pattern.hpp"
#include "tokenizer/tokenizer_json.hpp"
#include "tokenizer/utf8_text.hpp"

namespace tessalin {

namespace {

using tokenizer_json::Json;

class SequenceNormalizer final : public Normalizer {
public:
    explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
    void normalize(std::string& text) const override {
        for (const auto& step : steps_) step->normalize(text);
    }

private:
    std::vector<std::unique_ptr<Normalizer>> steps_;
};

// Puts a text in front of every non-empty piece.
class PrependNormalizer final : public Normalizer {
public:
    explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
    // An empty piece stays empty, so the prefix never appears alone.
    void normalize(std::string& text) const override {
        if (!text.empty()) text.insert(0, prefix_);
    }

private:
    std::string prefix_;
};

class ReplaceNormalizer final : public Normalizer {
public:
    ReplaceNormalizer(TextPattern pattern, std::string content)
        : pattern_(std::move(pattern)), content_(std::move(content)) {}
    void normalize(std::string& text) const override {
        // Matches come from find_all as [start, stop) byte ranges and are relied on to be
        // ascending and non-overlapping; the text between them is copied and each match becomes
        // content_.
        const auto matches = pattern_.find_all(text);
        if (matches.empty()) return;
        std::string out;
        out.reserve(text.size());
        std::size_t previous = 0;
        for (const auto& [start, stop] : matches) {
            out.append(text, previous, start - previous);
            out += content_;
            previous = stop;
        }
        out.append(text, previous, std::string::npos);
        text = std::move(out);
    }

private:
    TextPattern pattern_;
    std::string content_;
};

class StripNormalizer final : public Normalizer {
public:
    StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
    void normalize(std::string& text) const override {
        // Trims the right end first, then the left, one UTF-8 character at a time, stopping at the
        // first character that is not Unicode white space; a text of only white space ends empty.
        if (right_) {
            std::size_t end = text.size();
            while (end > 0) {
                std::size_t at = end;
                if (!is_unicode_whitespace(utf8_prev(text, at))) break;
                end = at;
            }
            text.resize(end);
        }
        if (left_) {
            std::size_t start = 0;
            while (start < text.size()) {
                std::size_t at = start;
                if (!is_unicode_whitespace(utf8_next(text, at))) break;
                start = at;
            }
            text.erase(0, start);
        }
    }

private:
    bool left_;
    bool right_;
};

class LowercaseNormalizer final : public Normalizer {
public:
    void normalize(std::string& text) const override {
        if (text.empty()) return;
        UErrorCode status = U_ZERO_ERROR;
        // An empty locale string selects ICU's root case mapping, with no language-specific rules;
        // the map is opened and closed on every call.
        UCaseMap* map = ucasemap_open("", 0, &status);
        if (U_FAILURE(status)) return;
        // The first try allows 16 bytes of growth; on U_BUFFER_OVERFLOW_ERROR ICU has reported the
        // needed length, the buffer is resized to it and the conversion runs once more. Any other
        // failure, or a second overflow, leaves text as it was.
        std::string out(text.size() + 16, '\0');
        for (int attempt = 0; attempt < 2; ++attempt) {
            status = U_ZERO_ERROR;
            const int32_t length = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                                        static_cast<int32_t>(text.size()), &status);
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                out.assign(static_cast<std::size_t>(length), '\0');
                continue;
            }
            if (U_SUCCESS(status)) {
                out.resize(static_cast<std::size_t>(length));
                text = std::move(out);
            }
            break;
        }
        ucasemap_close(map);
    }
};

class UnicodeNormalizer final : public Normalizer {
public:
    explicit UnicodeNormalizer(const icu::Normalizer2* form) : form_(form) {}
    void normalize(std::string& text) const override {
        UErrorCode status = U_ZERO_ERROR;
        // A text already in the form returns without copying; a failed quick check falls through
        // to full normalization.
        if (form_->isNormalizedUTF8(text, status) && U_SUCCESS(status)) return;
        status = U_ZERO_ERROR;
        std::string out;
        icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
        // On failure the partly filled output is dropped and text keeps its old value.
        form_->normalizeUTF8(0, text, sink, nullptr, status);
        if (U_SUCCESS(status)) text = std::move(out);
    }

private:
    const icu::Normalizer2* form_;  // owned by ICU
};

Result<std::unique_ptr<Normalizer>> unicode_form(const char* name, UNormalization2Mode mode) {
    UErrorCode status = U_ZERO_ERROR;
    // A null package selects ICU's built-in data for the named form; the returned instance belongs
    // to ICU and is never deleted here.
    const icu::Normalizer2* form = icu::Normalizer2::getInstance(nullptr, name, mode, status);
    if (U_FAILURE(status) || form == nullptr)
        return std::unexpected(VoxCpmError::tokenizer(fmt::format("Unicode normalization data unavailable: {}",
                                                                  u_errorName(status))));
    return std::make_unique<UnicodeNormalizer>(form);
}

}  // namespace

Result<std::unique_ptr<Normalizer>> normalizer_from_json(const Json& value) {
    auto type = tokenizer_json::component_type(value, "normalizer");
    if (!type) return std::unexpected(type.error());
    // The owner names the component in error messages, for example "Strip normalizer".
    const std::string owner = *type + " normalizer";

    if (*type == "Sequence") {
        auto list = tokenizer_json::required_field(value, "normalizers", owner);
        if (!list) return std::unexpected(list.error());
        if (!(*list)->is_array()) return std::unexpected(tokenizer_json::type_error("normalizers", owner, "an array"));
        std::vector<std::unique_ptr<Normalizer>> steps;
        // Nested steps are parsed recursively; the first failing step's error is returned for the
        // whole sequence.
        for (const auto& item : **list) {
            auto step = normalizer_from_json(item);
            if (!step) return std::unexpected(step.error());
            steps.push_back(std::move(*step));
        }
        return std::make_unique<SequenceNormalizer>(std::move(steps));
    }
    if (*type == "Prepend") {
        auto prefix = tokenizer_json::required_string(value, "prepend", owner);
        if (!prefix) return std::unexpected(prefix.error());
        return std::make_unique<PrependNormalizer>(std::move(*prefix));
    }
    if (*type == "Replace") {
        auto pattern_json = tokenizer_json::required_field(value, "pattern", owner);
        if (!pattern_json) return std::unexpected(pattern_json.error());
        auto pattern = TextPattern::from_json(**pattern_json, owner);
        if (!pattern) return std::unexpected(pattern.error());
        auto content = tokenizer_json::required_string(value, "content", owner);
        if (!content) return std::unexpected(content.error());
        return std::make_unique<ReplaceNormalizer>(std::move(*pattern), std::move(*content));
    }
    if (*type == "Strip") {
        // Both sides default to stripping when their flag is absent.
        auto left = tokenizer_json::bool_or(value, "strip_left", true, owner);
        if (!left) return std::unexpected(left.error());
        auto right = tokenizer_json::bool_or(value, "strip_right", true, owner);
        if (!right) return std::unexpected(right.error());
        return std::make_unique<StripNormalizer>(*left, *right);
    }
    if (*type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
    if (*type == "NFC") return unicode_form("nfc", UNORM2_COMPOSE);
    // ICU's nfc data in decompose mode gives NFD, and nfkc data in decompose mode gives NFKD, so
    // the four types share two data sets.
    if (*type == "NFD") return unicode_form("nfc", UNORM2_DECOMPOSE);
    if (*type == "NFKC") return unicode_form("nfkc", UNORM2_COMPOSE);
    if (*type == "NFKD") return unicode_form("nfkc", UNORM2_DECOMPOSE);
    // Any other type name is refused as unsupported.
    return std::unexpected(tokenizer_json::unsupported(fmt::format("normalizer type `{}`", *type)));
}

}  // namespace tessalin
