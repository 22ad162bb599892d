#pragma once

#include <string>
#include <vector>

namespace paceforge {

// A path as ffmpeg should get it: a name that ffmpeg would read as an option ("-x.wav") or
// as a protocol URL ("pipe:1", "http:x") gets "./" in front, so that it names the file;
// every other path is passed unchanged.
std::string ffmpeg_path_argument(const std::string& path);

// The arguments that re-encode the WAV file `wav` into `output`, in place of `output`'s old
// content: "-y", "-loglevel", "error", "-i", wav, "-sample_fmt", "s16",
// "-compression_level", "8", output.
std::vector<std::string> ffmpeg_arguments(const std::string& wav, const std::string& output);

}  // namespace paceforge
