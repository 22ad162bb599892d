/*
 * Loads a byte-pair-encoding model from tokenizer.json and turns pre-tokenized words into tokens.
 * from_json reads the vocabulary, unknown token, subword prefix and suffix, flags and ranked
 * merges, checking each merge's parts and result against the vocabulary. tokenize splits a word
 * into per-character ids (merge_word), using byte fallback or the unknown token for characters the
 * vocabulary lacks, then repeatedly merges the best-ranked adjacent pair (apply_merges). Results
 * for short words go into a mutex-guarded cache shared by all callers of one model.
 */
#include "tokenizer/bpe_model.hpp"

#include <limits>
#include <mutex>
#include <queue>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer_json.hpp"
#include "tokenizer/utf8_text.hpp"

namespace tessalin {

namespace {

using tokenizer_json::Json;
constexpr std::string_view bpe_owner = "BPE model";
constexpr std::size_t cache_capacity = 10000;

// Words longer than this are not kept in the cache.
constexpr std::size_t cache_word_limit = 256;

// Accepts "a b" with exactly one space, or a two-string array; "a b c" and "ab" are rejected.
Result<std::pair<std::string, std::string>> merge_pair(const Json& entry) {
    if (entry.is_string()) {
        const auto& text = entry.get_ref<const std::string&>();
        const std::size_t space = text.find(' ');
        if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos)
            return std::unexpected(VoxCpmError::tokenizer(fmt::format("invalid merge `{}`: expected two tokens", text)));
        return std::pair{text.substr(0, space), text.substr(space + 1)};
    }
    if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string())
        return std::pair{entry[0].get<std::string>(), entry[1].get<std::string>()};
    return std::unexpected(tokenizer_json::type_error("merges", bpe_owner, "\"a b\" strings or [a, b] pairs"));
}

}  // namespace

// Held through a unique_ptr so BpeModel stays movable despite the mutex, and so the const tokenize
// can fill it.
struct BpeModel::WordCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<std::uint32_t>, TransparentStringHash, std::equal_to<>> words;
};

BpeModel::BpeModel() : cache_(std::make_unique<WordCache>()) {}
BpeModel::BpeModel(BpeModel&&) noexcept = default;
BpeModel& BpeModel::operator=(BpeModel&&) noexcept = default;
BpeModel::~BpeModel() = default;

Result<BpeModel> BpeModel::from_json(const Json& model) {
    BpeModel bpe;

    auto vocab = tokenizer_json::required_field(model, "vocab", bpe_owner);
    if (!vocab) return std::unexpected(vocab.error());
    if (!(*vocab)->is_object()) return std::unexpected(tokenizer_json::type_error("vocab", bpe_owner, "an object"));
    bpe.vocab_.reserve((*vocab)->size());
    std::uint32_t max_id = 0;
    for (const auto& [text, id] : (*vocab)->items()) {
        if (!id.is_number_unsigned() || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(VoxCpmError::tokenizer(fmt::format("invalid id for token `{}` in BPE model", text)));
        const auto value = static_cast<std::uint32_t>(id.get<std::uint64_t>());
        bpe.vocab_.emplace(text, value);
        max_id = std::max(max_id, value);
    }
    // Ids missing from the vocabulary leave null slots; the pointers stay valid when the map
    // rehashes or is moved, since unordered_map nodes do not relocate.
    bpe.texts_by_id_.assign(bpe.vocab_.empty() ? 0 : std::size_t{max_id} + 1, nullptr);
    for (const auto& [text, id] : bpe.vocab_) bpe.texts_by_id_[id] = &text;

    auto unk = tokenizer_json::optional_string(model, "unk_token", bpe_owner);
    if (!unk) return std::unexpected(unk.error());
    bpe.unk_token_ = std::move(*unk);
    // A named unknown token that is absent leaves unk_id_ empty; this fails only later, in
    // merge_word, when a character needs it.
    if (bpe.unk_token_) bpe.unk_id_ = bpe.token_to_id(*bpe.unk_token_);

    auto prefix = tokenizer_json::optional_string(model, "continuing_subword_prefix", bpe_owner);
    if (!prefix) return std::unexpected(prefix.error());
    bpe.continuing_subword_prefix_ = prefix->value_or("");
    auto suffix = tokenizer_json::optional_string(model, "end_of_word_suffix", bpe_owner);
    if (!suffix) return std::unexpected(suffix.error());
    bpe.end_of_word_suffix_ = suffix->value_or("");

    for (auto [key, target] : {std::pair{"fuse_unk", &bpe.fuse_unk_}, std::pair{"byte_fallback", &bpe.byte_fallback_},
                               std::pair{"ignore_merges", &bpe.ignore_merges_}}) {
        auto flag = tokenizer_json::bool_or(model, key, false, bpe_owner);
        if (!flag) return std::unexpected(flag.error());
        *target = *flag;
    }

    // Any non-zero dropout is refused, since apply_merges has no random step.
    if (const Json* dropout = tokenizer_json::optional_field(model, "dropout")) {
        if (!dropout->is_number()) return std::unexpected(tokenizer_json::type_error("dropout", bpe_owner, "a number or null"));
        if (dropout->get<double>() != 0.0) return std::unexpected(tokenizer_json::unsupported("BPE dropout"));
    }

    // Byte fallback tokens are looked up once for all 256 byte values; a byte without such a token
    // keeps an empty slot.
    for (int b = 0; b < 256; ++b) bpe.byte_ids_[static_cast<std::size_t>(b)] = bpe.token_to_id(fmt::format("<0x{:02X}>", b));

    auto merges = tokenizer_json::required_field(model, "merges", bpe_owner);
    if (!merges) return std::unexpected(merges.error());
    if (!(*merges)->is_array()) return std::unexpected(tokenizer_json::type_error("merges", bpe_owner, "an array"));
    bpe.merges_.reserve((*merges)->size());
    std::uint32_t rank = 0;
    for (const auto& entry : **merges) {
        auto pair = merge_pair(entry);
        if (!pair) return std::unexpected(pair.error());
        const auto& [left, right] = *pair;
        // The right part loses the continuing-subword prefix before joining, so "##a" + "##b"
        // makes "##ab" and "a" + "##b" makes "ab".
        std::string_view right_tail = right;
        if (!bpe.continuing_subword_prefix_.empty() && right_tail.starts_with(bpe.continuing_subword_prefix_))
            right_tail.remove_prefix(bpe.continuing_subword_prefix_.size());
        const std::string joined = left + std::string(right_tail);
        const auto left_id = bpe.token_to_id(left);
        const auto right_id = bpe.token_to_id(right);
        const auto new_id = bpe.token_to_id(joined);
        for (const auto& [text, id] : {std::pair{&left, left_id}, std::pair{&right, right_id}, std::pair{&joined, new_id}})
            if (!id)
                return std::unexpected(
                    VoxCpmError::tokenizer(fmt::format("merge token `{}` is not in the vocabulary", *text)));
        // A pair listed twice keeps its first (best) rank.
        bpe.merges_.try_emplace(pair_key(*left_id, *right_id), Merge{rank, *new_id});
        ++rank;
    }
    return bpe;
}

std::optional<std::uint32_t> BpeModel::token_to_id(std::string_view text) const {
    const auto it = vocab_.find(text);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
}

void BpeModel::for_each_token(const std::function<void(std::string_view)>& visit) const {
    for (const auto& entry : vocab_) visit(entry.first);
}

Result<void> BpeModel::merge_word(std::string_view word, std::vector<std::uint32_t>& ids) const {
    bool pending_unk = false;
    // With fuse_unk a run of unknown characters yields one unknown id; without it the flush before
    // setting pending_unk gives one per character, so two unknown characters give [unk] or [unk,
    // unk].
    auto flush_unk = [&] {
        if (pending_unk) ids.push_back(*unk_id_);
        pending_unk = false;
    };
    std::string piece;
    std::size_t at = 0;
    while (at < word.size()) {
        const std::size_t start = at;
        utf8_next(word, at);
        piece.clear();
        // Each character gets the continuing-subword prefix unless it is the first and the
        // end-of-word suffix if it is the last, so a one-character word gets only the suffix.
        if (start > 0) piece += continuing_subword_prefix_;
        piece.append(word.substr(start, at - start));
        if (at == word.size()) piece += end_of_word_suffix_;

        if (const auto id = token_to_id(piece)) {
            flush_unk();
            ids.push_back(*id);
            continue;
        }
        if (byte_fallback_) {
            bool all_bytes = true;
            // Byte fallback applies only when every byte of the piece, prefix and suffix included,
            // has a byte token; otherwise the unknown-token rule is tried.
            for (const char c : piece) all_bytes = all_bytes && byte_ids_[static_cast<unsigned char>(c)].has_value();
            if (all_bytes) {
                flush_unk();
                for (const char c : piece) ids.push_back(*byte_ids_[static_cast<unsigned char>(c)]);
                continue;
            }
        }
        if (unk_token_) {
            if (!unk_id_)
                return std::unexpected(
                    VoxCpmError::tokenizer(fmt::format("unknown token `{}` is not in the vocabulary", *unk_token_)));
            if (!fuse_unk_) flush_unk();
            pending_unk = true;
        }
        // Without an unknown token a character the vocabulary lacks yields nothing.
    }
    flush_unk();
    return {};
}

void BpeModel::apply_merges(std::vector<std::uint32_t>& ids) const {
    const std::size_t n = ids.size();
    if (n < 2) return;
    // Symbols form a doubly linked list over positions; a merge keeps the left symbol and kills
    // the right, so position 0 is never removed and the final walk can start there.
    struct Symbol {
        std::uint32_t id;
        std::int32_t prev;
        std::int32_t next;
        bool alive;
    };
    struct Candidate {
        std::uint32_t rank;
        std::int32_t pos;
        std::uint32_t new_id;
        // Under std::greater the queue pops the lowest rank first and, among equal ranks, the
        // leftmost position.
        bool operator>(const Candidate& other) const {
            return rank != other.rank ? rank > other.rank : pos > other.pos;
        }
    };
    std::vector<Symbol> symbols(n);
    for (std::size_t i = 0; i < n; ++i)
        symbols[i] = {ids[i], static_cast<std::int32_t>(i) - 1, i + 1 < n ? static_cast<std::int32_t>(i + 1) : -1, true};

    std::vector<Candidate> storage;
    storage.reserve(n);
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue(std::greater<>{}, std::move(storage));
    auto offer = [&](std::int32_t pos) {
        const std::int32_t next = symbols[static_cast<std::size_t>(pos)].next;
        if (next < 0) return;
        const auto it = merges_.find(pair_key(symbols[static_cast<std::size_t>(pos)].id, symbols[static_cast<std::size_t>(next)].id));
        if (it != merges_.end()) queue.push({it->second.rank, pos, it->second.new_id});
    };
    for (std::size_t i = 0; i + 1 < n; ++i) offer(static_cast<std::int32_t>(i));

    while (!queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        Symbol& left = symbols[static_cast<std::size_t>(top.pos)];
        // Candidates are not removed when a neighbour merges but checked when popped: a dead left
        // symbol, a missing right neighbour, or a pair that now maps to another merge means skip.
        if (!left.alive || left.next < 0) continue;
        Symbol& right = symbols[static_cast<std::size_t>(left.next)];
        // The pair may have changed since this candidate was queued.
        const auto it = merges_.find(pair_key(left.id, right.id));
        if (it == merges_.end() || it->second.rank != top.rank || it->second.new_id != top.new_id) continue;
        left.id = top.new_id;
        right.alive = false;
        left.next = right.next;
        if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = top.pos;
        // A merge changes the two pairs touching the new symbol, with its left neighbour and with
        // its new right neighbour, so both are offered again.
        if (left.prev >= 0) offer(left.prev);
        offer(top.pos);
    }
    // Example: ids [a, b, c] with merges (a,b) rank 0 to ab and (ab,c) rank 1 to abc: position 0
    // merges to [ab, c], the new pair is offered at rank 1 and merges to [abc].
    ids.clear();
    for (std::int32_t i = 0; i >= 0; i = symbols[static_cast<std::size_t>(i)].next) ids.push_back(symbols[static_cast<std::size_t>(i)].id);
}

Result<void> BpeModel::tokenize(std::string_view word, std::vector<Token>& out) const {
    if (word.empty()) return {};
    // With ignore_merges a word found whole in the vocabulary becomes one token without splitting.
    if (ignore_merges_) {
        if (const auto id = token_to_id(word)) {
            out.push_back({std::string(word), *id});
            return {};
        }
    }
    std::vector<std::uint32_t> ids;
    bool cached = false;
    const bool cacheable = word.size() <= cache_word_limit;
    // The lock is held only for the lookup and the insert, not while merging, so two threads may
    // compute the same word; emplace then keeps the first result.
    if (cacheable) {
        std::lock_guard lock(cache_->mutex);
        if (const auto it = cache_->words.find(word); it != cache_->words.end()) {
            ids = it->second;
            cached = true;
        }
    }
    if (!cached) {
        // On failure out is left untouched, since tokens are appended only after merging succeeds,
        // and the word is not cached.
        if (auto merged = merge_word(word, ids); !merged) return merged;
        apply_merges(ids);
        if (cacheable) {
            std::lock_guard lock(cache_->mutex);
            // Once the cache holds cache_capacity words no more are added; nothing is evicted.
            if (cache_->words.size() < cache_capacity) cache_->words.emplace(std::string(word), ids);
        }
    }
    // Each id here comes from the vocabulary, the checked merge results, the byte tokens or the
    // unknown token, so its text slot is non-null.
    for (const std::uint32_t id : ids) out.push_back({*texts_by_id_[id], id});
    return {};
}

}  // namespace tessalin
