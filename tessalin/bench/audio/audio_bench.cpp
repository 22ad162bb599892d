// Throughput of the resampler and the WAV writer on one minute of a tone.
// usage: audio_bench [output folder]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <vector>

#include "audio/resample.hpp"
#include "audio/wav_writer.hpp"

namespace {

// Wall time of a single call of body, by the steady clock.
template <class Body>
double seconds_of(Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t rate = 48000;
    // 48000 × 60 = 2,880,000 samples of a 440 Hz tone at half amplitude.
    std::vector<float> minute(rate * 60);
    for (std::size_t i = 0; i < minute.size(); ++i)
        minute[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / rate));

    // The same samples are labelled with each source rate, so the 44100 Hz case simply treats them
    // as a slightly longer clip; only speed is measured.
    const struct {
        std::uint32_t from, to;
    } conversions[] = {{48000, 16000}, {44100, 16000}, {16000, 48000}};
    for (const auto& c : conversions) {
        std::size_t produced = 0;
        const double took = seconds_of([&] {
            auto out = tessalin::resample(minute, c.from, c.to);
            // A failed resample is reported as zero frames rather than ending the run.
            produced = out ? out->size() : 0;
        });
        // The real-time factor is 60 s of input divided by the time taken.
        std::printf("resample %u -> %u Hz: 60 s of input in %.3f s (%.0fx real time), %zu frames\n", c.from, c.to,
                    took, 60.0 / took, produced);
    }

    const std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    const std::filesystem::path path = folder / "audio_bench.wav";
    // The write's result is ignored and the file is removed afterwards, since only the timing is
    // reported.
    const double took = seconds_of([&] { (void)tessalin::write_wav(path, minute, rate); });
    std::printf("write_wav: 60 s at 48 kHz in %.3f s\n", took);
    std::filesystem::remove(path);
}
