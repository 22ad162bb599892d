/*
 * Builds a tokenizer from tokenizer.json text and encodes text with it. from_json_text first
 * rejects settings and components it cannot honour. It then builds the optional normalizer and
 * pre-tokenizer, the BPE model and the added vocabulary, with the normalizer first because the
 * added vocabulary is read with it. encode splits the raw text on added tokens, and encode_plain
 * normalizes each remaining span, splits it again, pre-tokenizes it and runs the model on each
 * piece, all appending to one token vector. token_to_id and for_each_vocabulary_text consult both
 * the added vocabulary and the model.
 */
#include "tokenizer/tokenizer.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json_value.hpp"
#include "json/utf8.hpp"
#include "tokenizer/normalizers.hpp"
#include "tokenizer/pre_tokenizers.hpp"
#include "tokenizer/tokenizer_json.hpp"

namespace tessalin {

namespace {

using tokenizer_json::Json;

// Names the JSON type of a root that is not an object, for the load error. Only non-objects reach
// it, so the default branch yields "number" for numbers and "value" for anything left over.
const char* json_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::array: return "sequence";
        case Json::value_t::string: return "string";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::null: return "null";
        default: return value.is_number() ? "number" : "value";
    }
}

// Components that only shape decoding or the special tokens around an encoding; encoding
// without special tokens leaves them out, but a file must name one that exists.
constexpr std::array<std::string_view, 10> known_decoders = {
    "ByteLevel", "Metaspace", "WordPiece", "BPEDecoder", "CTC", "Sequence", "Replace", "ByteFallback", "Fuse", "Strip"};
constexpr std::array<std::string_view, 5> known_post_processors = {
    "TemplateProcessing", "ByteLevel", "BertProcessing", "RobertaProcessing", "Sequence"};

// A key that is absent or JSON null passes. Otherwise the value must be an object whose string
// "type" is in `known`. For example, a decoder of type "Fuse" passes, while type "Custom" fails
// with "unsupported decoder type `Custom`".
template <std::size_t N>
Result<void> check_known(const Json& root, std::string_view key, std::string_view what,
                         const std::array<std::string_view, N>& known) {
    const Json* value = tokenizer_json::optional_field(root, key);
    if (value == nullptr) return {};
    auto type = tokenizer_json::component_type(*value, what);
    if (!type) return std::unexpected(type.error());
    if (std::find(known.begin(), known.end(), *type) == known.end())
        return std::unexpected(tokenizer_json::unsupported(fmt::format("{} type `{}`", what, *type)));
    return {};
}

}  // namespace

Tokenizer::Tokenizer(BpeModel model, AddedVocabulary added, std::unique_ptr<Normalizer> normalizer,
                     std::unique_ptr<PreTokenizer> pre_tokenizer)
    : model_(std::move(model)),
      added_(std::move(added)),
      normalizer_(std::move(normalizer)),
      pre_tokenizer_(std::move(pre_tokenizer)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_json_text(std::string_view text) {
    auto root = parse_json_value(text);
    if (!root) return std::unexpected(VoxCpmError::tokenizer(root.error().message()));
    if (!root->is_object())
        return std::unexpected(VoxCpmError::tokenizer(
            fmt::format("invalid type: {}, expected a tokenizer.json object", json_type_name(*root))));

    const Json& json = *root;
    // Encoding does neither truncation nor padding, so any non-null setting fails the load; a null
    // value counts as absent.
    for (const char* key : {"truncation", "padding"})
        if (tokenizer_json::optional_field(json, key) != nullptr)
            return std::unexpected(tokenizer_json::unsupported(fmt::format("`{}` settings", key)));
    // Decoders and post-processors are only validated here, never built, since encoding uses
    // neither.
    if (auto known = check_known(json, "decoder", "decoder", known_decoders); !known) return std::unexpected(known.error());
    if (auto known = check_known(json, "post_processor", "post-processor", known_post_processors); !known)
        return std::unexpected(known.error());

    std::unique_ptr<Normalizer> normalizer;
    if (const Json* value = tokenizer_json::optional_field(json, "normalizer")) {
        auto built = normalizer_from_json(*value);
        if (!built) return std::unexpected(built.error());
        normalizer = std::move(*built);
    }
    std::unique_ptr<PreTokenizer> pre_tokenizer;
    if (const Json* value = tokenizer_json::optional_field(json, "pre_tokenizer")) {
        auto built = pre_tokenizer_from_json(*value);
        if (!built) return std::unexpected(built.error());
        pre_tokenizer = std::move(*built);
    }

    // The model is required. A "type" that is missing or null is taken as BPE, and any other
    // string fails as unsupported.
    auto model_json = tokenizer_json::required_field(json, "model", "tokenizer");
    if (!model_json) return std::unexpected(model_json.error());
    if (!(*model_json)->is_object()) return std::unexpected(VoxCpmError::tokenizer("the model is not an object"));
    auto model_type = tokenizer_json::optional_string(**model_json, "type", "model");
    if (!model_type) return std::unexpected(model_type.error());
    if (model_type->value_or("BPE") != "BPE")
        return std::unexpected(tokenizer_json::unsupported(fmt::format("model type `{}`", **model_type)));
    auto model = BpeModel::from_json(**model_json);
    if (!model) return std::unexpected(model.error());

    // Without "added_tokens" an empty vocabulary is used, so splitting yields only plain spans.
    AddedVocabulary added;
    if (const Json* value = tokenizer_json::optional_field(json, "added_tokens")) {
        auto read = AddedVocabulary::from_json(*value, normalizer.get());
        if (!read) return std::unexpected(read.error());
        added = std::move(*read);
    }
    return Tokenizer(std::move(*model), std::move(added), std::move(normalizer), std::move(pre_tokenizer));
}

// Works on a copy because the normalizer rewrites the string in place. A segment of the normalized
// text that matches an added token is emitted as that token. Each other segment becomes a single
// piece that the pre-tokenizer may split further.
Result<void> Tokenizer::encode_plain(std::string_view text, bool at_origin, std::vector<Token>& out) const {
    std::string normalized(text);
    if (normalizer_) normalizer_->normalize(normalized);
    for (const auto& segment : added_.split(normalized, true)) {
        if (segment.token != nullptr) {
            out.push_back({segment.token->content, segment.token->id});
            continue;
        }
        // The piece is marked as the start of the text only when the span from encode began at
        // byte 0 and this segment begins the normalized span. For example, in "<s>hi" the span
        // "hi" starts at byte 3, so it is not marked.
        std::vector<PreToken> pieces{{normalized.substr(segment.begin, segment.end - segment.begin),
                                      at_origin && segment.begin == 0}};
        if (pre_tokenizer_) pre_tokenizer_->pre_tokenize(pieces);
        // The first piece the model fails on ends encoding; tokens appended before it remain in
        // `out`.
        for (const auto& piece : pieces)
            if (auto done = model_.tokenize(piece.text, out); !done) return done;
    }
    return {};
}

Result<std::vector<Token>> Tokenizer::encode(std::string_view text) const {
    // Validity is checked once here, so every later step receives well-formed UTF-8.
    if (!is_valid_utf8(text)) return std::unexpected(VoxCpmError::tokenizer("the text is not valid UTF-8"));
    std::vector<Token> tokens;
    for (const auto& segment : added_.split(text, false)) {
        if (segment.token != nullptr) {
            tokens.push_back({segment.token->content, segment.token->id});
            continue;
        }
        // On failure the error alone is returned, and the tokens gathered so far are discarded.
        if (auto done = encode_plain(text.substr(segment.begin, segment.end - segment.begin), segment.begin == 0, tokens);
            !done)
            return std::unexpected(done.error());
    }
    return tokens;
}

// When a text is both an added token and in the model's vocabulary, the added token's id wins.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view text) const {
    if (auto id = added_.token_to_id(text)) return id;
    return model_.token_to_id(text);
}

// A text present in both vocabularies is visited twice.
void Tokenizer::for_each_vocabulary_text(const std::function<void(std::string_view)>& visit) const {
    model_.for_each_token(visit);
    for (const auto& token : added_.tokens()) visit(token.content);
}

}  // namespace tessalin
