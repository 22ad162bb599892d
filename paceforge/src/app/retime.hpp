#pragma once

#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "error/voxcpm_error.hpp"

namespace paceforge {

// "<file>: <error's display text>".
std::string file_error_text(std::string_view file, const tessalin::VoxCpmError& error);
// The error's display text alone.
std::string error_text(const tessalin::VoxCpmError& error);
// "running ffmpeg: <system error text>".
std::string spawn_error_text(const tessalin::IoError& error);

// The re-timing command. `arguments` are the process arguments, the program name first:
// <speed> <ffmpeg> <files...>. A file that the process's user may not write is refused before
// any work on it. Each file is decoded to mono, stretched by the speed, written as a 16-bit WAV
// file in a private temporary folder and re-encoded by ffmpeg (its standard input the null
// device) into a new file beside it, which replaces the file only once ffmpeg has succeeded
// and the new file is on the disk and decodes to the whole stretched audio; one report line
// per file goes to `report`. The first failure ends the run and is returned as the message to
// show, the failing file left as it was; a failure concerning one file (its own temporary WAV
// file's included) starts with that file. The temporary folder is removed at the end of the
// run, whatever its outcome, and with the new file when a signal that ends the process comes
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE from a reader of the report lines that has gone,
// SIGUSR1 and the others of platform/ending_signals.hpp; ffmpeg ended first); ffmpeg also ends when the process ends in any other way (on Linux).
std::expected<void, std::string> main(std::span<const std::string> arguments, std::ostream& report);

}  // namespace paceforge
