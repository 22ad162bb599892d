/*
 * Wraps the Oniguruma library for UTF-8 patterns. compile turns a pattern into a compiled object
 * owned through a custom deleter, and the library is initialized on the first compile. find_all
 * then searches the text repeatedly from an advancing byte offset and gathers the non-empty
 * matches.
 */
#include "tokenizer/onig_regex.hpp"

#include <mutex>

#include <oniguruma.h>

#include "tokenizer/utf8_text.hpp"

namespace tessalin {

namespace {

// call_once runs onig_initialize a single time even when several threads compile their first
// pattern together, and always before onig_new.
void initialize_oniguruma() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

// The flag 1 makes onig_region_free release the region struct itself as well as its offset arrays.
struct RegionDeleter {
    void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

}  // namespace

void OnigRegex::Deleter::operator()(void* regex) const { onig_free(static_cast<regex_t*>(regex)); }

Result<OnigRegex> OnigRegex::compile(std::string_view pattern) {
    initialize_oniguruma();
    regex_t* regex = nullptr;
    OnigErrorInfo info{};
    const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    // The pattern is passed as a start/end pointer pair, so it need not be nul-terminated.
    const int status = onig_new(&regex, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                                ONIG_SYNTAX_DEFAULT, &info);
    if (status != ONIG_NORMAL) {
        OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN] = {};
        onig_error_code_to_str(text, status, &info);
        return std::unexpected(VoxCpmError::tokenizer("invalid regex `" + std::string(pattern) +
                                                      "`: " + reinterpret_cast<const char*>(text)));
    }
    return OnigRegex(regex);
}

std::vector<ByteRange> OnigRegex::find_all(std::string_view text) const {
    std::vector<ByteRange> matches;
    auto* regex = static_cast<regex_t*>(regex_.get());
    std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
    const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = begin + text.size();
    std::size_t at = 0;
    while (at <= text.size()) {
        const int found = onig_search(regex, begin, end, begin + at, end, region.get(), ONIG_OPTION_NONE);
        // A negative result is either no match or a library error, and both end the search with
        // the matches found so far.
        if (found < 0) break;
        const auto start = static_cast<std::size_t>(region->beg[0]);
        const auto stop = static_cast<std::size_t>(region->end[0]);
        if (stop > start) {
            matches.emplace_back(start, stop);
            at = stop;
        } else {
            // An empty match moves the start on by one whole UTF-8 character, so the next search
            // begins on a character boundary. For example, an empty match at byte 3 of a 3-byte
            // character resumes at byte 6.
            if (start >= text.size()) break;
            at = start + utf8_char_length(static_cast<unsigned char>(text[start]));
        }
    }
    return matches;
}

}  // namespace tessalin
