#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "error/voxcpm_error.hpp"
#include "platform/file_identity.hpp"

namespace tessalin {

// The 16-bit value a sample is stored as: clamped to -1..1, scaled by 32767 and truncated
// toward zero; NaN becomes 0.
std::int16_t wav_sample_value(float sample);

// A file that a write must not land in, and how a refusal names it.
struct ProtectedFile {
    platform::FileIdentity identity;
    std::string description;  // "the server's standard output", say
};

// Writes `samples` as a mono 16-bit PCM RIFF/WAVE file (a 44-byte header with exactly a
// "fmt " and a "data" chunk) at `sample_rate`. A symbolic link at `path` stays in place and
// the file it leads to is written; in a shared folder (sticky, and anyone may write it, such as
// /tmp) only a link of the user's own or of the folder's owner is followed, and only a file of
// theirs is written: another user's is refused with a permission error (resolve_write_target).
// A regular file is written beside its place under a short temporary name of its own
// (".sonarel-<random>.tmp", whatever the length of the file's name), flushed to the disk and
// only then moved into place, so a failed write leaves whatever was there untouched, and so
// does a power cut soon after the call; the temporary file goes also when a signal that ends the
// process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, ...: platform/ending_signals.hpp)
// ends it, whenever it comes. It keeps the
// permission bits (and, where the process may set it, the owner) of the file it replaces, also
// those of a file its user may write but not read, and a file the process's user may not write
// is refused with the system's reason (a permission error also where the system would let a
// superuser write it). Where no new file can take the target's place (a folder the user may not
// write, a sticky folder where the old file is not the user's, an append-only folder, a file
// mounted on its name, a file since deleted that a link of /proc's stands for), the target
// itself is written: a file the user may write in place, a new name created directly, then
// flushed to the disk before the call returns, with the interrupts held meanwhile, so that one
// leaves it whole old or whole new (only SIGKILL or a power cut can cut it short); a failure
// then leaves it partly written, its sizes those of the samples written so far. Nothing is left
// beside the target. A device is written in place; a folder, a pipe or a socket is refused. A file that cannot be created or opened, or is refused (a path holding a
// NUL character among them), is an `Io` error; a failure while writing or flushing (a full
// disk, a file-size limit once SIGXFSZ is ignored, a failing device) is a `Wav` error. Rates of
// 0 or above 2147483647, and more samples than the 32-bit size fields can describe, are refused
// as `Wav` errors before anything is created.
// `protected_files` are files the write must never land in, however the path spells them (a
// link, /dev/stdout, /proc/self/fd/N): a program's own protocol stream, say. A path that leads to
// one is refused before anything is opened, as an `Io` error "cannot write a WAV file to
// {description}".
Result<void> write_wav(const std::filesystem::path& path, std::span<const float> samples, std::uint32_t sample_rate,
                       std::span<const ProtectedFile> protected_files = {});

// The refusal write_wav would give `path` for leading to one of `protected_files`, found as the
// write finds its target; none where it leads elsewhere, or cannot be followed (the write itself
// then says why). For a caller that would rather know before the work whose result it writes.
std::optional<VoxCpmError> protected_file_refusal(const std::filesystem::path& path,
                                                  std::span<const ProtectedFile> protected_files);

}  // namespace tessalin
