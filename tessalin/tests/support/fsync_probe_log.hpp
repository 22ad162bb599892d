#pragma once

// The log that the preloaded fsync probe (fsync_probe.cpp) writes to FSYNC_PROBE_LOG, read back
// by the tests that watch a program's flushes and renames and by the benchmarks that time them.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tessalin::testing {

// One call the probe saw, in the order of the log.
struct ProbedCall {
    enum class Kind { Flush, FailedFlush, Rename };
    Kind kind = Kind::Flush;
    std::filesystem::path path;  // the flushed file (as it was named then), or the one renamed
    std::filesystem::path to;    // a rename's new name
    std::uint64_t bytes = 0;     // the flushed file's size
    double seconds = 0.0;        // how long a flush took
};

// The calls in the log at `log`; none when there is no log.
inline std::vector<ProbedCall> read_probe_log(const std::filesystem::path& log) {
    std::vector<ProbedCall> calls;
    std::ifstream file(log);
    for (std::string line; std::getline(file, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() == 3 && fields[0] == "rename") {
            calls.push_back({ProbedCall::Kind::Rename, fields[1], fields[2]});
        } else if (fields.size() == 4 && fields[0] == "fsync" && fields[2] != "?") {
            const bool failed = fields[3] == "failed";
            calls.push_back({failed ? ProbedCall::Kind::FailedFlush : ProbedCall::Kind::Flush, fields[1], {},
                             std::stoull(fields[2]), failed ? 0.0 : std::stod(fields[3])});
        }
    }
    return calls;
}

// The completed flushes among `calls` of files whose name starts with `prefix`, added up.
inline ProbedCall flushes_named(const std::vector<ProbedCall>& calls, std::string_view prefix) {
    ProbedCall sum;
    for (const ProbedCall& call : calls) {
        if (call.kind != ProbedCall::Kind::Flush || !call.path.filename().string().starts_with(prefix)) continue;
        sum.path = call.path;
        sum.bytes += call.bytes;
        sum.seconds += call.seconds;
    }
    return sum;
}

}  // namespace tessalin::testing
