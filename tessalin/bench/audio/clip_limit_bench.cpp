// What a voice clip costs to load under the server's clip limits (60 s, 1 to 384 kHz, 8 channels,
// 2 s of work): for each file, whether it is accepted or refused (and why), the samples kept, what
// was read and decoded, the time taken and the loading thread's processor time beside the work
// budget, and the process's peak resident memory so far (VmHWM). For an accepted clip the same load
// without limits is timed beside it (its floor: the bounds' own cost is the difference). Give one file per run to see that file's own peak.
// make_tag_clips.py beside it writes clips whose only oddity is their tags, each beside the plain
// clip it is made from (the tags are hidden from FFmpeg, so each loads in its plain clip's time).
// usage: clip_limit_bench <file>...
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "audio/load_audio.hpp"
#include "kernels/kernel_isa.hpp"
#include "platform/thread_cpu_time.hpp"

namespace {

// The server's: VoxCpm2Wrapper::max_prompt_seconds and the defaults.
const tessalin::ClipLimits kLimits{.max_seconds = 60.0};

std::string outcome(const tessalin::DecodedAudio& audio) {
    if (!audio.refusal) return "accepted";
    return std::visit(
        [](const auto& reason) -> std::string {
            using Reason = std::decay_t<decltype(reason)>;
            if constexpr (std::is_same_v<Reason, tessalin::OverLimit>)
                return fmt::format("refused: {}{:.3f} s", reason.at_least ? "longer than " : "", reason.seconds);
            else if constexpr (std::is_same_v<Reason, tessalin::RateOutOfRange>)
                return fmt::format("refused: {} Hz", reason.sample_rate);
            else if constexpr (std::is_same_v<Reason, tessalin::TooManyChannels>)
                return fmt::format("refused: {} channels", reason.channels);
            else
                return "refused: over the work budget";
        },
        *audio.refusal);
}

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
    std::printf("%u cores, %s; work budget %.1f s of the loading thread's processor time\n",
                std::thread::hardware_concurrency(),
                std::string(tessalin::kernels::isa_name(tessalin::kernels::machine_isa())).c_str(), kLimits.work_seconds);
    for (int i = 1; i < argc; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = tessalin::platform::current_thread_cpu_seconds().value_or(0);
        auto audio = tessalin::load_audio(argv[i], kLimits);
        const double cpu = tessalin::platform::current_thread_cpu_seconds().value_or(0) - cpu_start;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string result = audio ? outcome(*audio) : "error: " + audio.error().message();
        const std::size_t kept = audio ? audio->samples.size() : 0;
        const std::size_t runs = audio ? audio->runs.size() : 0;
        const unsigned rate = audio ? audio->sample_rate : 0;
        const tessalin::LoadWork work = audio ? audio->work : tessalin::LoadWork{};
        std::printf("%s: %s; %zu samples kept at %u Hz in %zu runs; read %llu bytes, %llu packets, decoded %llu samples; "
                    "%.3f s, %.3f s of processor time (%.0f%% of the budget); peak memory %s\n",
                    argv[i], result.c_str(), kept, rate, runs, static_cast<unsigned long long>(work.bytes_read),
                    static_cast<unsigned long long>(work.packets_read),
                    static_cast<unsigned long long>(work.samples_decoded), took, cpu, 100 * cpu / kLimits.work_seconds,
                    peak_memory().c_str());
        if (audio && !audio->refusal) {
            const auto floor_start = std::chrono::steady_clock::now();
            (void)tessalin::load_audio(argv[i]);
            std::printf("  without limits: %.3f s\n",
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - floor_start).count());
        }
    }
}
