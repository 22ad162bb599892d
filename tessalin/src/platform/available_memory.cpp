/*
 * Reports the physical memory the system could give this process now: on Windows by asking the
 * system, on Linux by reading /proc/meminfo and parsing its MemAvailable line, elsewhere none. The
 * parser takes any text, so it can be tried without the file.
 */
#include "platform/available_memory.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace tessalin::platform {

namespace {

// Strips spaces and tabs from both ends and a carriage return from the end, so a line ending in
// \r\n still compares equal to "kB".
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::uint64_t> mem_available_from_meminfo(std::string_view meminfo) {
    constexpr std::string_view key = "MemAvailable:";
    while (!meminfo.empty()) {
        const std::size_t end = meminfo.find('\n');
        std::string_view line = meminfo.substr(0, end);
        // With no newline left, find gives npos and the whole rest is taken as the last line.
        meminfo.remove_prefix(end == std::string_view::npos ? meminfo.size() : end + 1);
        if (!line.starts_with(key)) continue;
        line = trim_blanks(line.substr(key.size()));
        std::uint64_t kib = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kib);
        if (error != std::errc() || rest == line.data()) return std::nullopt;
        // E.g. "MemAvailable:   8 kB" gives 8 and leaves " kB", which trims to "kB", so 8192 is
        // returned; any other unit or trailing text gives none.
        if (trim_blanks(line.substr(static_cast<std::size_t>(rest - line.data()))) != "kB") return std::nullopt;
        if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

#if defined(_WIN32)

std::optional<std::uint64_t> available_physical_memory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return static_cast<std::uint64_t>(status.ullAvailPhys);
}

#elif defined(__linux__)

std::optional<std::uint64_t> available_physical_memory() {
    // The file reports a size of 0, so it is read as a stream rather than by its size.
    std::ifstream file("/proc/meminfo", std::ios::binary);
    if (!file) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return mem_available_from_meminfo(text);
}

#else

std::optional<std::uint64_t> available_physical_memory() { return std::nullopt; }

#endif

}  // namespace tessalin::platform
