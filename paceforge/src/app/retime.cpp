#include "app/retime.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/ffmpeg_command.hpp"
#include "app/speed_argument.hpp"
#include "audio/load_audio.hpp"
#include "audio/wav_writer.hpp"
#include "delivery/time_stretch.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

namespace paceforge {

namespace {

float seconds(std::size_t sample_count, std::uint32_t sample_rate) {
    return static_cast<float>(sample_count) / static_cast<float>(sample_rate);
}

}  // namespace

std::string file_error_text(std::string_view file, const tessalin::VoxCpmError& error) {
    return std::string(file) + ": " + error.message();
}

std::string error_text(const tessalin::VoxCpmError& error) { return error.message(); }

std::string spawn_error_text(const tessalin::IoError& error) { return "running ffmpeg: " + error.message(); }

std::expected<void, std::string> main(std::span<const std::string> arguments, std::ostream& report) {
    if (arguments.size() < 2) return std::unexpected("usage: paceforge <speed> <ffmpeg> <files...>");
    auto speed = parse_speed(arguments[1]);
    if (!speed) return std::unexpected(speed.error());
    if (arguments.size() < 3) return std::unexpected("missing ffmpeg path");
    const std::string& ffmpeg = arguments[2];
    const auto files = arguments.subspan(3);
    if (files.empty()) return {};

    // A folder of this run's own holds the WAV file handed to ffmpeg, so that neither a
    // concurrent run nor another user can touch it; it goes away with the run.
    auto temp_root = tessalin::platform::user_temp_dir();
    if (!temp_root) return std::unexpected(error_text(temp_root.error()));
    auto temp_dir = tessalin::platform::TempDirectory::create(*temp_root, "paceforge-");
    if (!temp_dir) return std::unexpected(error_text(temp_dir.error()));
    const std::filesystem::path wav_path = temp_dir->path() / "paceforge.wav";
    const std::string wav_argument = wav_path.string();

    for (const std::string& file : files) {
        auto audio = tessalin::load_audio(std::filesystem::path(file));
        if (!audio) return std::unexpected(file_error_text(file, audio.error()));

        const std::vector<float> stretched = time_stretch(audio->samples, audio->sample_rate, *speed);
        if (auto written = tessalin::write_wav(wav_path, stretched, audio->sample_rate); !written)
            return std::unexpected(error_text(written.error()));

        report.flush();
        auto status = tessalin::platform::run_process(ffmpeg, ffmpeg_arguments(wav_argument, file));
        if (!status) return std::unexpected(spawn_error_text(status.error()));
        if (!status->success()) return std::unexpected("ffmpeg failed on " + file);

        report << fmt::format("{}: {:.2f} s -> {:.2f} s\n", file, seconds(audio->samples.size(), audio->sample_rate),
                              seconds(stretched.size(), audio->sample_rate));
        report.flush();
    }
    return {};
}

}  // namespace paceforge
