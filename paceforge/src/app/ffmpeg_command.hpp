#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace paceforge {

// A path as ffmpeg should get it: a name that ffmpeg would read as an option ("-x.wav") or
// as a protocol URL ("pipe:1", "http:x") gets "./" in front, so that it names the file;
// every other path is passed unchanged.
std::string ffmpeg_path_argument(const std::string& path);

// The arguments that encode the WAV file `wav` into `output`, replacing whatever `output`
// holds: "-y", "-loglevel", "error", "-i", wav, "-sample_fmt", "s16", "-compression_level",
// "8", output.
std::vector<std::string> ffmpeg_arguments(const std::string& wav, const std::string& output);

// The end of `path`'s file name from its last dot (".flac"; empty without a dot), which is what
// ffmpeg chooses an output's container and codec from: a file written under another name with
// this ending is encoded as `path` would be.
std::filesystem::path ffmpeg_name_suffix(const std::string& path);

}  // namespace paceforge
