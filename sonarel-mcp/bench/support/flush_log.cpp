/*
 * Parses the tab-separated log of an fsync probe into Flush records, and adds up those whose file
 * name starts with a given prefix.
 */
#include "support/flush_log.hpp"

#include <fstream>
#include <sstream>

namespace sonarel::mcp::bench {

std::vector<Flush> read_flush_log(const std::filesystem::path& log) {
    std::vector<Flush> flushes;
    std::ifstream file(log);
    for (std::string line; std::getline(file, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        // Only four-field lines tagged fsync count, and a line whose time field reads failed is
        // left out, so the list holds only completed flushes.
        if (fields.size() != 4 || fields[0] != "fsync" || fields[3] == "failed") continue;
        flushes.push_back({fields[1], std::stoull(fields[2]), std::stod(fields[3])});
    }
    return flushes;
}

Flush flushes_named(const std::vector<Flush>& flushes, std::string_view prefix) {
    Flush sum;
    for (const Flush& flush : flushes) {
        if (!flush.path.filename().string().starts_with(prefix)) continue;
        // The sum keeps the path of the last matching flush; with no match it has an empty path
        // and zero bytes and seconds.
        sum.path = flush.path;
        sum.bytes += flush.bytes;
        sum.seconds += flush.seconds;
    }
    return sum;
}

}  // namespace sonarel::mcp::bench
