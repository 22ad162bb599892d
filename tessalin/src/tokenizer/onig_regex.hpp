#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// A byte range [first, second) of a text.
using ByteRange = std::pair<std::size_t, std::size_t>;

// One compiled Oniguruma pattern over UTF-8 text. Searching does not change the object, so one
// pattern may serve several threads at once.
class OnigRegex {
public:
    // Fails with a Tokenizer error naming the pattern when Oniguruma rejects it.
    static Result<OnigRegex> compile(std::string_view pattern);

    // Every non-empty match, left to right, as byte ranges. After a match the search goes on
    // at its end; an empty match only moves the search on by one character.
    std::vector<ByteRange> find_all(std::string_view text) const;

private:
    struct Deleter {
        void operator()(void* regex) const;
    };
    explicit OnigRegex(void* regex) : regex_(regex) {}

    std::unique_ptr<void, Deleter> regex_;
};

}  // namespace tessalin
