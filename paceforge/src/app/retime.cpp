#include "app/retime.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/ffmpeg_command.hpp"
#include "app/speed_argument.hpp"
#include "app/whole_encode.hpp"
#include "audio/load_audio.hpp"
#include "audio/wav_writer.hpp"
#include "delivery/time_stretch.hpp"
#include "platform/existing_file.hpp"
#include "platform/interrupt_cleanup.hpp"
#include "platform/process.hpp"
#include "platform/replacement_file.hpp"
#include "platform/temp_dir.hpp"
#include "platform/write_target.hpp"

namespace paceforge {

namespace {

namespace platform = tessalin::platform;

float seconds(std::size_t sample_count, std::uint32_t sample_rate) {
    return static_cast<float>(sample_count) / static_cast<float>(sample_rate);
}

}  // namespace

std::string file_error_text(std::string_view file, const tessalin::VoxCpmError& error) {
    return std::string(file) + ": " + error.message();
}

std::string error_text(const tessalin::VoxCpmError& error) { return error.message(); }

std::string spawn_error_text(const tessalin::IoError& error) { return "running ffmpeg: " + error.message(); }

namespace {

// "cannot create a new file in <folder>: <cause>": where the file that replaces the target (as
// `shown`) was to be made, which is what the cause concerns (a read-only folder, say, with the
// file itself writable).
tessalin::IoError creation_error(const std::filesystem::path& shown, const tessalin::IoError& cause) {
    const std::filesystem::path folder = shown.parent_path();
    const std::string where = folder.empty() ? "the current folder" : folder.string();
    return tessalin::IoError::custom(cause.kind(), "cannot create a new file in " + where + ": " + cause.message());
}

// What ffmpeg is handed to encode: the WAV file, and how many samples at what rate it holds.
struct HandedAudio {
    const std::string& wav;
    std::uint64_t samples;
    std::uint32_t sample_rate;
};

// Has ffmpeg encode the handed WAV file into a new file beside the target (where the links at
// `file` lead), named with the target's ending so that the container and codec are those of the
// file it replaces, which takes the target's place, with its permission bits and owner, only once
// it is known whole: a refused encoder, a full disk or an interrupt leave the file as it was.
// ffmpeg reaches the new file through the folder's handle, whatever the folder's path.
std::expected<void, std::string> encode_over(const std::string& ffmpeg, const HandedAudio& handed,
                                             const std::string& file, const platform::WriteTarget& target) {
    std::optional<platform::ExistingFile> existing = target.existing;
    if (existing && existing->kind != platform::ExistingFile::Kind::Regular) existing.reset();
    auto encoded = platform::ReplacementFile::create(target.folder, target.name, ".paceforge-",
                                                     ffmpeg_name_suffix(target.name.string()), existing);
    if (!encoded) return std::unexpected(file_error_text(file, creation_error(target.shown, encoded.error())));
    encoded->close();  // ffmpeg writes it by name
    auto output = encoded->folder().path_of(encoded->name());
    if (!output) return std::unexpected(file_error_text(file, creation_error(target.shown, output.error())));

    // ffmpeg reads keyboard commands from its standard input ("q" ends the encoding half way),
    // and that input is the caller's: a list piped into a loop around this tool, say.
    auto status = platform::run_process(ffmpeg, ffmpeg_arguments(handed.wav, output->string()),
                                        platform::ChildInput::NullDevice, &encoded->folder());
    if (!status) return std::unexpected(spawn_error_text(status.error()));
    const std::string failed = "ffmpeg failed on " + file;
    if (!status->success()) return std::unexpected(failed);
    // Exit status 0 does not prove the file whole: ffmpeg (5.1) also ends with 0 when the last
    // writes of an encode failed on a full disk, leaving it cut short. So it must reach the
    // disk, and decode back to all of the audio ffmpeg was handed.
    if (!encoded->flush_to_disk() || !decodes_to_whole_encode(*output, handed.samples, handed.sample_rate))
        return std::unexpected(failed);
    if (auto moved = encoded->commit(); !moved) return std::unexpected(file_error_text(file, moved.error()));
    return {};
}

// Where the rewritten file goes: the links at `file` are followed under the protections of
// shared folders, and a regular file that this process's user may not write is left alone, as
// writing it in place would be refused: replacing it needs only its folder to be writable,
// which would hand another user's file over to this one, or pass over a file made read-only.
std::expected<platform::WriteTarget, tessalin::IoError> writable_target(const std::string& file) {
    auto target = platform::resolve_write_target(file);
    if (!target || !target->existing || target->existing->kind != platform::ExistingFile::Kind::Regular) return target;
    if (auto refused = platform::write_refusal(*target->existing, target->folder, target->name))
        return std::unexpected(std::move(*refused));
    return target;
}

}  // namespace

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
    auto temp_root = platform::user_temp_dir();
    if (!temp_root) return std::unexpected(error_text(temp_root.error()));
    // An interrupt takes the folder and the WAV file in it along; declared before the folder,
    // these registrations last until it is gone.
    platform::InterruptCleanup folder_on_interrupt, wav_on_interrupt;
    std::optional<platform::HeldInterrupts> held(std::in_place);  // until the folder is registered
    auto temp_dir = platform::TempDirectory::create(*temp_root, "paceforge-");
    if (!temp_dir) return std::unexpected(error_text(temp_dir.error()));
    const std::filesystem::path wav_path = temp_dir->path() / "paceforge.wav";
    folder_on_interrupt = platform::InterruptCleanup::folder(temp_dir->path());
    wav_on_interrupt = platform::InterruptCleanup::file(wav_path);
    held.reset();
    const std::string wav_argument = wav_path.string();

    for (const std::string& file : files) {
        auto target = writable_target(file);
        if (!target) return std::unexpected(file_error_text(file, target.error()));
        auto audio = tessalin::load_audio(std::filesystem::path(file));
        if (!audio) return std::unexpected(file_error_text(file, audio.error()));

        const std::vector<float> stretched = time_stretch(audio->samples, audio->sample_rate, *speed);
        if (auto written = tessalin::write_wav(wav_path, stretched, audio->sample_rate); !written)
            return std::unexpected(file_error_text(file, written.error()));
        // ffmpeg reads it, whatever the umask took away (the folder is this run's alone).
        std::error_code readable;
        std::filesystem::permissions(wav_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, readable);
        if (readable) return std::unexpected(file_error_text(file, tessalin::IoError::from_errno(readable.value())));

        report.flush();
        const HandedAudio handed{wav_argument, stretched.size(), audio->sample_rate};
        if (auto encoded = encode_over(ffmpeg, handed, file, *target); !encoded) return encoded;

        report << fmt::format("{}: {:.2f} s -> {:.2f} s\n", file, seconds(audio->samples.size(), audio->sample_rate),
                              seconds(stretched.size(), audio->sample_rate));
        report.flush();
    }
    return {};
}

}  // namespace paceforge
