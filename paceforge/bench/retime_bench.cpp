// What the check before a re-timed file replaces its input costs: paceforge (this tree's, and
// optionally another build of it, the runs alternating) on a 10-minute 48 kHz FLAC file, quiet
// and beside spinning processes, and the check's decoding pass alone on the re-timed file.
// Prints the medians beside the core count and the floor of the same run (the re-timed file's
// bytes / the memory read bandwidth; the check is bound by decoding, far above that floor).
// Where the tests' fsync probe is built, this tree's paceforge also runs with it preloaded,
// which times its two flushes to the disk: of the WAV file handed to ffmpeg, and of the new file
// before it replaces the input.
// Usage: retime_bench [another paceforge [rounds, default 5]]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/whole_encode.hpp"
#include "audio/load_audio.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "support/busy_processes.hpp"
#include "support/read_bandwidth.hpp"
#ifdef FSYNC_PROBE_LIBRARY
#include "support/fsync_probe_log.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Program {
    std::string label, path;
    std::vector<double> quiet, busy;
};

// One run of `program` on a fresh copy of `source`, with the `environment` assignments before it
// on the shell's command line: its seconds, or a negative value if it failed.
double retime(const Program& program, const fs::path& source, const fs::path& copy, const std::string& environment = "") {
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    const std::string command =
        environment + " '" + program.path + "' 1.1 '" FFMPEG_PROGRAM "' '" + copy.string() + "' > /dev/null";
    int status = 0;
    const double took = seconds_of([&] { status = std::system(command.c_str()); });
    return status == 0 ? took : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Program> programs = {{"this tree", PACEFORGE_PROGRAM, {}, {}}};
    if (argc > 1) programs.push_back({"other", argv[1], {}, {}});
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const double bandwidth = sonarel::mcp::bench::read_bandwidth();

    auto temp_root = tessalin::platform::user_temp_dir();
    auto folder = temp_root ? tessalin::platform::TempDirectory::create(*temp_root, "retime-bench-")
                            : std::unexpected(temp_root.error());
    if (!folder) {
        std::fprintf(stderr, "no temporary folder: %s\n", folder.error().message().c_str());
        return 1;
    }
    // Pink noise, silent one second in three: about what FLAC makes of speech.
    const fs::path source = folder->path() / "long.flac", copy = folder->path() / "run.flac";
    auto made = tessalin::platform::run_process(
        FFMPEG_PROGRAM, {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                         "anoisesrc=d=600:c=pink:r=48000:a=0.2:s=3", "-af",
                         "volume=enable='gte(mod(t,3),2)':volume=0", "-sample_fmt", "s16", source.string()},
        tessalin::platform::ChildInput::NullDevice);
    if (!made || !made->success()) {
        std::fprintf(stderr, "ffmpeg could not make the 10-minute file\n");
        return 1;
    }
    std::printf("cores %u, read bandwidth %.1f GB/s\n", cores, bandwidth / 1e9);
    std::printf("input: 10 minutes at 48 kHz, mono FLAC, %.1f MB; speed 1.1; %d rounds, programs alternating\n",
                static_cast<double>(fs::file_size(source)) / 1e6, rounds);

    const int spinning = static_cast<int>(cores / 2);
    for (bool busy : {false, true}) {
        auto spinners = sonarel::mcp::bench::BusyProcesses::start(busy ? spinning : 0);
        if (!spinners) {
            std::fprintf(stderr, "%s\n", spinners.error().c_str());
            return 1;
        }
        retime(programs.front(), source, copy);  // untimed: the files and libraries into the caches
        for (int round = 0; round < rounds; ++round) {
            for (Program& program : programs) {
                const double took = retime(program, source, copy);
                if (took < 0) {
                    std::fprintf(stderr, "%s failed\n", program.path.c_str());
                    return 1;
                }
                (busy ? program.busy : program.quiet).push_back(took);
            }
        }
    }
    for (const Program& program : programs) {
        std::printf("%-10s median %.2f s quiet, %.2f s beside %d spinning processes (%s)\n", program.label.c_str(),
                    median(program.quiet), median(program.busy), spinning, program.path.c_str());
    }

    // The check alone, on the re-timed file the last run of this tree left.
    retime(programs.front(), source, copy);
    auto retimed = tessalin::measure_audio(copy);
    if (!retimed) {
        std::fprintf(stderr, "the re-timed file does not decode: %s\n", retimed.error().message().c_str());
        return 1;
    }
    std::vector<double> checks;
    for (int i = 0; i < rounds; ++i) {
        checks.push_back(seconds_of([&] {
            if (!paceforge::decodes_to_whole_encode(copy, retimed->samples, retimed->sample_rate))
                std::fprintf(stderr, "the check refused the re-timed file\n");
        }));
    }
    const double check = median(checks), run = median(programs.front().quiet);
    const auto bytes = static_cast<double>(fs::file_size(copy));
    std::printf("the check's decoding pass (%.1f MB): median %.3f s, %.1f %% of this tree's quiet run; "
                "floor %.4f s\n",
                bytes / 1e6, check, 100.0 * check / run, bytes / bandwidth);

#ifdef FSYNC_PROBE_LIBRARY
    // The flushes, timed by the probe in runs of their own (it adds nothing but the clock reads).
    const fs::path log = folder->path() / "flushes.log";
    const std::string probe =
        "LD_PRELOAD='" FSYNC_PROBE_LIBRARY "' FSYNC_PROBE_LOG='" + log.string() + "'";
    std::vector<double> handed, replacing, runs;
    tessalin::testing::ProbedCall handed_file, new_file;
    for (int i = 0; i < rounds; ++i) {
        fs::remove(log);
        const double took = retime(programs.front(), source, copy, probe);
        if (took < 0) {
            std::fprintf(stderr, "paceforge failed with the fsync probe preloaded\n");
            return 1;
        }
        const auto calls = tessalin::testing::read_probe_log(log);
        handed_file = tessalin::testing::flushes_named(calls, ".sonarel-");
        new_file = tessalin::testing::flushes_named(calls, ".paceforge-");
        handed.push_back(handed_file.seconds);
        replacing.push_back(new_file.seconds);
        runs.push_back(took);
    }
    const double probed_run = median(runs);
    std::printf("flushes, median of %d runs of %.2f s: the WAV file handed to ffmpeg (%.1f MB) %.4f s = %.2f %%; "
                "the new file (%.1f MB) %.4f s = %.2f %%\n",
                rounds, probed_run, handed_file.bytes / 1e6, median(handed), 100.0 * median(handed) / probed_run,
                new_file.bytes / 1e6, median(replacing), 100.0 * median(replacing) / probed_run);
#endif
}
