// tokenizer_bench TOKENIZER_JSON CORPUS [MEGABYTES]
//
// Encodes about MEGABYTES (default 1) of mixed text, made by repeating the lines of CORPUS
// (a file with \n \r \t \\ escapes, like the tokenizer test corpus), and prints the speed of
// the model's text tokenization line by line and of the tokenizer on the whole text at once.
// Every measurement starts from a freshly loaded tokenizer, so no word is cached at first.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tokenizer/text_tokenizer.hpp"

namespace {

std::string unescape(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            const char c = line[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c == '\\' ? '\\' : (out += '\\', c);
        } else {
            out += line[i];
        }
    }
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tokenizer_bench TOKENIZER_JSON CORPUS [MEGABYTES]\n");
        return 2;
    }
    const double megabytes = argc > 3 ? std::stod(argv[3]) : 1.0;
    std::ifstream corpus_file(argv[2], std::ios::binary);
    std::vector<std::string> corpus;
    for (std::string line; std::getline(corpus_file, line);) corpus.push_back(unescape(line));
    if (corpus.empty()) {
        std::fprintf(stderr, "empty corpus\n");
        return 1;
    }
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    for (std::size_t i = 0; bytes < static_cast<std::size_t>(megabytes * 1e6); ++i) {
        lines.push_back(corpus[i % corpus.size()]);
        bytes += lines.back().size() + 1;
    }
    std::string whole;
    for (const auto& line : lines) whole += line + "\n";

    const auto load_start = std::chrono::steady_clock::now();
    auto probe = tessalin::TextTokenizer::load(argv[1]);
    if (!probe) {
        std::fprintf(stderr, "%s\n", probe.error().message().c_str());
        return 1;
    }
    std::printf("load: %.3f s\n", seconds_since(load_start));

    {
        auto tokenizer = tessalin::TextTokenizer::load(argv[1]);
        std::size_t ids = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& line : lines) {
            auto encoded = tokenizer->encode(line);
            if (!encoded) {
                std::fprintf(stderr, "%s\n", encoded.error().message().c_str());
                return 1;
            }
            ids += encoded->size();
        }
        const double elapsed = seconds_since(start);
        std::printf("TextTokenizer::encode, %zu lines, %zu bytes, %zu ids: %.3f s, %.2f MB/s\n", lines.size(), bytes, ids,
                    elapsed, bytes / 1e6 / elapsed);
    }
    {
        auto tokenizer = tessalin::TextTokenizer::load(argv[1]);
        const auto start = std::chrono::steady_clock::now();
        auto tokens = tokenizer->tokenizer().encode(whole);
        const double elapsed = seconds_since(start);
        if (!tokens) {
            std::fprintf(stderr, "%s\n", tokens.error().message().c_str());
            return 1;
        }
        std::printf("Tokenizer::encode, one text of %zu bytes, %zu tokens: %.3f s, %.2f MB/s\n", whole.size(),
                    tokens->size(), elapsed, whole.size() / 1e6 / elapsed);
    }
    return 0;
}
