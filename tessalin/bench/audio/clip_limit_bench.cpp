// What a voice clip costs to load under the server's limit of 60 s: for each file, whether it is
// accepted or refused (and the length given), the samples kept, the time taken, and the process's
// peak resident memory so far (VmHWM). Give one file per run to see that file's own peak.
// usage: clip_limit_bench <file>...
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "audio/load_audio.hpp"

namespace {

constexpr double kLimitSeconds = 60.0;  // VoxCpm2Wrapper::max_prompt_seconds

// The process's peak resident memory, as /proc/self/status gives it ("VmHWM: 1234 kB").
std::string peak_memory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return line.substr(line.find_first_not_of(" \t", 6));
    return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: clip_limit_bench <file>...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto audio = tessalin::load_audio(argv[i], kLimitSeconds);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string outcome;
        if (!audio) outcome = "error: " + audio.error().message();
        else if (!audio->over_limit) outcome = "accepted";
        else outcome = std::string("refused: ") + (audio->over_limit->at_least ? "longer than " : "") +
                       std::to_string(audio->over_limit->seconds) + " s";
        const std::size_t kept = audio ? audio->samples.size() : 0;
        const unsigned rate = audio ? audio->sample_rate : 0;
        std::printf("%s: %s; %zu samples kept at %u Hz; %.3f s; peak memory %s\n", argv[i], outcome.c_str(), kept, rate,
                    took, peak_memory().c_str());
    }
}
