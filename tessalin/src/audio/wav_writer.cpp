#include "audio/wav_writer.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "platform/c_file.hpp"
#include "platform/existing_file.hpp"
#include "platform/interrupt_cleanup.hpp"
#include "platform/nul_in_path.hpp"
#include "platform/replacement_file.hpp"
#include "platform/write_target.hpp"

namespace tessalin {

namespace {

constexpr std::size_t kHeaderSize = 44;
constexpr std::size_t kBufferSize = 8192;
constexpr std::uint64_t kMaxSamples = (0xFFFFFFFFull - 36) / 2;  // the RIFF size must fit 32 bits

void put_u16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::array<std::uint8_t, kHeaderSize> header(std::uint32_t sample_rate) {
    std::array<std::uint8_t, kHeaderSize> h{};
    std::memcpy(h.data(), "RIFF", 4);
    put_u32(h.data() + 4, 0);  // patched at the end
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put_u32(h.data() + 16, 16);
    put_u16(h.data() + 20, 1);  // integer PCM
    put_u16(h.data() + 22, 1);  // mono
    put_u32(h.data() + 24, sample_rate);
    put_u32(h.data() + 28, sample_rate * 2);
    put_u16(h.data() + 32, 2);
    put_u16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put_u32(h.data() + 40, 0);  // patched at the end
    return h;
}

WavError last_write_error() {
    return WavError(IoError::from_last_errno().message());
}

bool write_all(std::FILE* file, const void* data, std::size_t size) {
    errno = 0;
    return std::fwrite(data, 1, size, file) == size;
}

bool patch_sizes(std::FILE* file, std::uint32_t data_bytes) {
    std::uint8_t field[4];
    errno = 0;
    if (std::fflush(file) != 0) return false;
    put_u32(field, 36 + data_bytes);
    if (std::fseek(file, 4, SEEK_SET) != 0 || !write_all(file, field, 4)) return false;
    put_u32(field, data_bytes);
    if (std::fseek(file, 40, SEEK_SET) != 0 || !write_all(file, field, 4)) return false;
    return std::fflush(file) == 0;
}

// The header, the samples and the final sizes, into a file open at its start. When a write
// fails, the sizes of what was written before are still tried once, so that a file left
// partly written reads as the audio it holds.
std::optional<WavError> write_contents(std::FILE* file, std::span<const float> samples, std::uint32_t sample_rate) {
    const auto head = header(sample_rate);
    if (!write_all(file, head.data(), head.size())) return last_write_error();

    std::array<std::uint8_t, kBufferSize> buffer;
    std::size_t filled = 0;
    std::uint32_t data_bytes = 0;
    auto failed = [&] {
        WavError error = last_write_error();
        patch_sizes(file, data_bytes);  // its own failure adds nothing to the first one
        return error;
    };
    for (float sample : samples) {
        put_u16(buffer.data() + filled, static_cast<std::uint16_t>(wav_sample_value(sample)));
        filled += 2;
        if (filled == buffer.size()) {
            if (!write_all(file, buffer.data(), filled)) return failed();
            data_bytes += static_cast<std::uint32_t>(filled);
            filled = 0;
        }
    }
    if (filled != 0) {
        if (!write_all(file, buffer.data(), filled)) return failed();
        data_bytes += static_cast<std::uint32_t>(filled);
    }
    if (!patch_sizes(file, data_bytes)) return last_write_error();
    return std::nullopt;
}

// Whether a new file beside the target, or its move into the target's place, was refused by
// the folder (one the user may not write, a sticky folder where the old file is another user's,
// an append-only folder) or by the target (a mount point): the target itself is then written.
bool replacement_refused(const IoError& error) {
    return error.kind() == IoError::Kind::PermissionDenied || error.os_error() == EBUSY;
}

// Writes an opened file where it is (a device, or a regular file whose place no new file may
// take) and closes it; `flush` brings a regular file's contents to the
// disk before the call succeeds. A failure on the way leaves it partly written.
Result<void> write_in_place(std::expected<platform::CFile, IoError> file, std::span<const float> samples,
                            std::uint32_t sample_rate, bool flush) {
    if (!file) return std::unexpected(std::move(file.error()));
    std::optional<WavError> failed = write_contents(file->get(), samples, sample_rate);
    if (flush && !failed && !file->flush_to_disk()) failed = last_write_error();
    errno = 0;
    if (!file->close() && !failed) failed = last_write_error();
    if (failed) return std::unexpected(std::move(*failed));
    return {};
}

// Opens a regular file with `open` and writes it where it is, flushed to the disk, with the
// signals that end the program held from before it is emptied or created until it is complete
// (a matter of milliseconds): an interrupt leaves it whole old, or, coming during the write,
// whole new, and then ends the program. No device is written under the hold, as a terminal or
// a pipe may keep a write waiting for as long as it likes.
template <typename Open>
Result<void> write_regular_file_in_place(Open open, std::span<const float> samples, std::uint32_t sample_rate) {
    const platform::HeldInterrupts held;
    return write_in_place(open(), samples, sample_rate, /*flush=*/true);
}

// Writes a complete file beside the target and moves it into place, so that a failed write
// leaves whatever was there untouched. The new file takes over the permission bits (and, where
// the process may, the owner) of the regular file it replaces, before anything is written to it;
// its short name of its own fits wherever the target's name fits. Where the replacement is
// refused, the target itself is written: an existing file (one the user may write) in place, a
// new name created directly, which fails as a plain open would where the folder takes no new
// file at all.
Result<void> replace_atomically(const platform::WriteTarget& target, std::span<const float> samples,
                                std::uint32_t sample_rate) {
    const std::optional<platform::ExistingFile>& old = target.existing;
    {
        auto file = platform::ReplacementFile::create(target.folder, target.name, ".sonarel-", ".tmp", old);
        if (!file) {
            if (!replacement_refused(file.error())) return std::unexpected(std::move(file.error()));
        } else {
            std::optional<WavError> failed = write_contents(file->stream(), samples, sample_rate);
            errno = 0;
            if (!file->close() && !failed) failed = last_write_error();
            if (failed) return std::unexpected(std::move(*failed));
            // On the disk before it takes the old file's name: a file system that allocates late
            // could otherwise leave, after a power cut soon after, an empty or partial file under
            // that name, with the old one gone too. A write that the system had only accepted
            // fails here at the latest.
            if (auto flushed = file->flush_to_disk(); !flushed)
                return std::unexpected(WavError(flushed.error().message()));
            auto moved = file->commit();
            if (moved) return {};
            if (!old || !replacement_refused(moved.error())) return std::unexpected(std::move(moved.error()));
        }
    }  // a new file that could not take the old one's place is gone by now
    return write_regular_file_in_place(
        [&] {
            return old ? platform::open_regular_file_in_place(target.folder, target.name)
                       : platform::create_regular_file(target.folder, target.name);
        },
        samples, sample_rate);
}

// The refusal of a write to `target` for being one of `protected_files`.
std::optional<IoError> refusal_of_protected(const platform::WriteTarget& target,
                                            std::span<const ProtectedFile> protected_files) {
    if (!target.existing || !target.existing->identity) return std::nullopt;
    for (const ProtectedFile& file : protected_files) {
        if (file.identity == *target.existing->identity)
            return IoError::custom(IoError::Kind::Other, "cannot write a WAV file to " + file.description);
    }
    return std::nullopt;
}

}  // namespace

std::optional<VoxCpmError> protected_file_refusal(const std::filesystem::path& path,
                                                  std::span<const ProtectedFile> protected_files) {
    if (protected_files.empty() || platform::holds_nul(path)) return std::nullopt;
    auto target = platform::resolve_write_target(path);
    if (!target) return std::nullopt;
    if (auto refused = refusal_of_protected(*target, protected_files)) return VoxCpmError(std::move(*refused));
    return std::nullopt;
}

std::int16_t wav_sample_value(float sample) {
    float x = sample;
    if (x < -1.0f) x = -1.0f;
    if (x > 1.0f) x = 1.0f;
    x *= 32767.0f;
    if (std::isnan(x)) return 0;
    return static_cast<std::int16_t>(x);  // within -32767..32767, truncated toward zero
}

Result<void> write_wav(const std::filesystem::path& path, std::span<const float> samples, std::uint32_t sample_rate,
                       std::span<const ProtectedFile> protected_files) {
    if (sample_rate == 0 || sample_rate > 0x7FFFFFFFu)
        return std::unexpected(WavError("unsupported sample rate " + std::to_string(sample_rate)));
    if (samples.size() > kMaxSamples) return std::unexpected(WavError("too many samples for a WAV file"));
    // The system would take the name only up to the NUL, and write another file.
    if (platform::holds_nul(path)) return std::unexpected(platform::path_holds_nul());

    // Where the links at `path` lead, under the protections of shared folders, and what is there.
    auto target = platform::resolve_write_target(path);
    if (!target) return std::unexpected(std::move(target.error()));
    // Whatever it is (a pipe, a terminal, a regular file), nothing of it may be replaced or written.
    if (auto refused = refusal_of_protected(*target, protected_files)) return std::unexpected(std::move(*refused));
    // A link of /proc's standing for an open file that no name leads to is opened through the
    // link, as the system opens it; nothing can take that file's place.
    const platform::LinkAtName link =
        target->through_proc_link ? platform::LinkAtName::Followed : platform::LinkAtName::Refused;
    if (const std::optional<platform::ExistingFile>& existing = target->existing) {
        switch (existing->kind) {
            case platform::ExistingFile::Kind::Regular:
                // Moving a new file into place would pass over the file's own permissions.
                if (auto refused = platform::write_refusal(*existing, target->folder, target->name))
                    return std::unexpected(std::move(*refused));
                break;
            case platform::ExistingFile::Kind::Directory:
                return std::unexpected(IoError::from_errno(EISDIR));
            case platform::ExistingFile::Kind::Device:
                // A device (the null device, a terminal) cannot be replaced by a file, nor flushed.
                return write_in_place(platform::open_device_for_writing(target->folder, target->name, link), samples,
                                      sample_rate, /*flush=*/false);
            case platform::ExistingFile::Kind::Other:
                // A pipe cannot take the sizes written at the end, may have no reader to wait
                // for, and may be the very channel the caller talks on (/dev/stdout).
                return std::unexpected(
                    IoError::custom(IoError::Kind::Other, "cannot write a WAV file to a pipe or socket"));
        }
    }
    if (target->through_proc_link)
        return write_regular_file_in_place(
            [&] { return platform::open_regular_file_in_place(target->folder, target->name, link); }, samples,
            sample_rate);
    // A link stays a link: the file it leads to is replaced (or created).
    return replace_atomically(*target, samples, sample_rate);
}

}  // namespace tessalin
