// tessalin-tokenize [--plain] [--escaped] TOKENIZER_JSON
//
// Reads lines of UTF-8 text (ending at \n) on standard input and prints one line per input line: the ids of
// the model's text tokenization separated by blanks, or the error text. --plain prints the
// tokenizer's own ids instead (multi-character CJK tokens kept whole). --escaped reads \n, \r,
// \t and \\ in the input as the characters they name, so a line can carry line breaks.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "tokenizer/text_tokenizer.hpp"

namespace {

std::string unescape(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            out += line[i];
            continue;
        }
        switch (line[++i]) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += line[i];
        }
    }
    return out;
}

int usage() {
    std::cerr << "usage: tessalin-tokenize [--plain] [--escaped] TOKENIZER_JSON\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool plain = false;
    bool escaped = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--plain")
            plain = true;
        else if (arg == "--escaped")
            escaped = true;
        else if (path == nullptr && !arg.starts_with("--"))
            path = argv[i];
        else
            return usage();
    }
    if (path == nullptr) return usage();

    auto tokenizer = tessalin::TextTokenizer::load(path);
    if (!tokenizer) {
        std::cerr << tokenizer.error().message() << '\n';
        return 1;
    }

    std::ios::sync_with_stdio(false);
    std::string line;
    std::string out;
    while (std::getline(std::cin, line)) {
        const std::string text = escaped ? unescape(line) : line;
        out.clear();
        if (plain) {
            auto tokens = tokenizer->tokenizer().encode(text);
            if (!tokens) {
                out = tokens.error().message();
            } else {
                for (const auto& token : *tokens) {
                    if (!out.empty()) out += ' ';
                    out += std::to_string(token.id);
                }
            }
        } else {
            auto ids = tokenizer->encode(text);
            if (!ids) {
                out = ids.error().message();
            } else {
                for (const auto id : *ids) {
                    if (!out.empty()) out += ' ';
                    out += std::to_string(id);
                }
            }
        }
        out += '\n';
        std::cout << out;
    }
    std::cout.flush();
    return 0;
}
