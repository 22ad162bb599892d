// A small stand-in for libFuzzer's driver where the compiler cannot give libFuzzer coverage
// feedback (g++): it mutates the files of the given corpus directories at random (byte flips,
// boundary values, truncation, repeated chunks) and feeds every mutant to the target, under
// the sanitizers, until the time is up. Accepts libFuzzer's -max_total_time=<seconds>.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Supplied by the fuzz target linked into the same program; its return value is ignored here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// A file that cannot be opened yields no characters and so gives an empty vector.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void mutate(std::vector<std::uint8_t>& input, std::mt19937_64& random) {
    // One to eight edits, each of one of five kinds; each edit sees the size left by the edits
    // before it.
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < edits; ++i) {
        const std::size_t size = input.size();
        switch (random() % 5) {
            case 0:
                // Flips one bit of one byte.
                if (size != 0) input[random() % size] ^= static_cast<std::uint8_t>(1u << (random() % 8));
                break;
            case 1: {
                static constexpr std::uint8_t kBoundaries[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
                if (size != 0) input[random() % size] = kBoundaries[random() % std::size(kBoundaries)];
                break;
            }
            case 2:
                // Truncates to a random length below the current one, possibly to empty.
                if (size != 0) input.resize(random() % size);
                break;
            case 3:
                // Only inputs under 1 MiB gain chunks, so repeated duplication cannot grow an
                // input without bound.
                if (size != 0 && size < (1u << 20)) {
                    const std::size_t at = random() % size;
                    // The length runs from 1 to min(64, size - at), so the chunk never passes the
                    // end: with size 10 and at 8 it is 1 or 2 bytes.
                    const std::size_t length = 1 + random() % std::min<std::size_t>(64, size - at);
                    std::vector<std::uint8_t> chunk(input.begin() + static_cast<std::ptrdiff_t>(at),
                                                    input.begin() + static_cast<std::ptrdiff_t>(at + length));
                    // The insertion point is below size, always a valid position in the unshrunk
                    // vector.
                    input.insert(input.begin() + static_cast<std::ptrdiff_t>(random() % size), chunk.begin(),
                                 chunk.end());
                }
                break;
            default:
                // Appends one random byte; this is the only edit that can grow an empty input.
                input.push_back(static_cast<std::uint8_t>(random()));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::vector<std::vector<std::uint8_t>> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("-max_total_time=")) {
            // The text after the 16-character prefix is the seconds; std::stod throws on text that
            // is not a number.
            seconds = std::stod(arg.substr(16));
        } else if (!arg.starts_with("-")) {
            std::error_code code;
            // With the error_code overload, a missing or unreadable directory ends the loop at
            // once instead of throwing.
            for (const auto& entry : std::filesystem::directory_iterator(arg, code))
                if (entry.is_regular_file()) corpus.push_back(read_file(entry.path()));
        }
    }
    // With no corpus files, mutation starts from one empty input, which only appends can grow.
    if (corpus.empty()) corpus.emplace_back();
    // A fixed seed gives the same sequence of mutants for the same corpus, though how many run
    // depends on speed.
    std::mt19937_64 random(20261215);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0;
    // Each corpus file runs once unmutated before mutation begins; these runs are not counted.
    for (const auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
    while (std::chrono::steady_clock::now() < end) {
        // Taken by copy, so the corpus stays unchanged and mutants are never fed back into it.
        std::vector<std::uint8_t> input = corpus[random() % corpus.size()];
        mutate(input, random);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    // Reached only if no target run ended the process, as a trap or a sanitizer report would.
    std::printf("mutation driver: %llu runs without a fault\n", static_cast<unsigned long long>(runs));
    return 0;
}
