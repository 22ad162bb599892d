#pragma once

// The flushes a program made, as the preloaded fsync probe of the tests logs them
// (FSYNC_PROBE_LOG): a benchmark preloads the probe to time a program's flushes from outside.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonarel::mcp::bench {

struct Flush {
    std::filesystem::path path;  // the flushed file, as it was named then
    std::uint64_t bytes = 0;
    double seconds = 0.0;
};

// The completed flushes in the log at `log`, in order; none when there is no log.
std::vector<Flush> read_flush_log(const std::filesystem::path& log);

// The flushes among `flushes` of files whose name starts with `prefix`, added up.
Flush flushes_named(const std::vector<Flush>& flushes, std::string_view prefix);

}  // namespace sonarel::mcp::bench
