// Server start-up: spawns the built sonarel-mcp 20 times over pipes (with its settings, voice
// library and model folders sandboxed in a temporary folder), times spawn -> the complete answer
// line of `initialize`, then, after `notifications/initialized` (and a ping, so that the server
// has read it), reads the idle resident memory, closes standard input and waits for the exit.
// Prints min/median/max milliseconds and the idle RSS beside the floor measured in the same
// run: the same exchange with `cat` as the child (a spawn and a pipe round trip, no server),
// and the core count. One untimed spawn of each program comes first (cold page cache).
// Usage: startup_bench [path to sonarel-mcp]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/server_process.hpp"
#include "support/settings_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using sonarel::mcp::bench::ServerProcess;

constexpr int kRuns = 20;
const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"startup_bench","version":"1.0"}}})";
const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const char* kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

struct Run {
    double ms = 0.0;                          // spawn -> the whole first answer line
    std::optional<std::uint64_t> rss_bytes;   // after the handshake, idle
};

// One conversation. `echo` means the child is `cat`: every line comes back as sent.
std::optional<Run> run_once(const fs::path& program, const std::vector<std::string>& environment,
                            const fs::path& stderr_path, bool echo) {
    auto child = ServerProcess::start(program, environment, stderr_path);
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().c_str());
        return std::nullopt;
    }
    if (!child->send_line(kInitialize)) return std::nullopt;
    const std::optional<std::string> answer = child->read_line();
    const auto answered = std::chrono::steady_clock::now();
    if (!answer) {
        std::fprintf(stderr, "%s gave no answer to initialize\n", program.c_str());
        return std::nullopt;
    }
    if (!echo) {
        const auto parsed = nlohmann::json::parse(*answer, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_discarded() || !parsed.contains("result")) {
            std::fprintf(stderr, "unexpected answer to initialize: %s\n", answer->c_str());
            return std::nullopt;
        }
    }
    Run run;
    run.ms = std::chrono::duration<double, std::milli>(answered - child->started()).count();
    if (!child->send_line(kInitialized) || !child->send_line(kPing)) return std::nullopt;
    // The server answers only the ping; cat echoes both lines.
    if (echo && !child->read_line()) return std::nullopt;
    if (!child->read_line()) {
        std::fprintf(stderr, "%s gave no answer to ping\n", program.c_str());
        return std::nullopt;
    }
    run.rss_bytes = sonarel::mcp::bench::resident_bytes(child->pid());
    const std::optional<int> code = child->wait();
    if (code != 0) {
        std::fprintf(stderr, "%s ended with %s\n", program.c_str(),
                     code ? ("exit code " + std::to_string(*code)).c_str() : "a signal");
        return std::nullopt;
    }
    return run;
}

struct Summary {
    double min_ms = 0.0;
    double median_ms = 0.0;
    double max_ms = 0.0;
    std::optional<double> median_rss_mib;
    std::optional<double> max_rss_mib;
};

std::optional<Summary> measure(const fs::path& program, const std::vector<std::string>& environment,
                               const fs::path& stderr_path, bool echo) {
    if (!run_once(program, environment, stderr_path, echo)) return std::nullopt;  // untimed, cold
    std::vector<double> times;
    std::vector<double> rss;
    for (int i = 0; i < kRuns; ++i) {
        const std::optional<Run> run = run_once(program, environment, stderr_path, echo);
        if (!run) return std::nullopt;
        times.push_back(run->ms);
        if (run->rss_bytes) rss.push_back(static_cast<double>(*run->rss_bytes) / (1024.0 * 1024.0));
    }
    std::sort(times.begin(), times.end());
    std::sort(rss.begin(), rss.end());
    Summary summary{times.front(), times[times.size() / 2], times.back(), std::nullopt, std::nullopt};
    if (!rss.empty()) {
        summary.median_rss_mib = rss[rss.size() / 2];
        summary.max_rss_mib = rss.back();
    }
    return summary;
}

std::string rss_text(const Summary& summary) {
    if (!summary.median_rss_mib) return "idle RSS not available on this platform";
    char text[96];
    std::snprintf(text, sizeof text, "idle RSS median %.1f MiB, max %.1f MiB", *summary.median_rss_mib,
                  *summary.max_rss_mib);
    return text;
}

void print_row(const char* label, const Summary& summary) {
    std::printf("%-12s spawn -> initialize answer: min %.1f ms, median %.1f ms, max %.1f ms | %s\n", label,
                summary.min_ms, summary.median_ms, summary.max_ms, rss_text(summary).c_str());
}

// The cat program of this system, for the floor.
std::optional<fs::path> cat_program() {
    for (const char* candidate : {"/bin/cat", "/usr/bin/cat"}) {
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) return fs::path(candidate);
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path server = argc > 1 ? fs::path(argv[1]) : fs::path(SONAREL_MCP_BINARY);
    auto sandbox = sonarel::mcp::bench::SettingsSandbox::create("sonarel-startup-bench-");
    if (!sandbox) {
        std::fprintf(stderr, "%s\n", sandbox.error().c_str());
        return 1;
    }
    std::vector<std::string>& environment = sandbox->environment;
    const fs::path stderr_path = sandbox->path() / "stderr.txt";

    std::printf("cores %u | %d spawns each after one untimed spawn | server %s\n", std::thread::hardware_concurrency(),
                kRuns, server.c_str());
    const std::optional<Summary> measured = measure(server, environment, stderr_path, /*echo=*/false);
    if (!measured) {
        std::ifstream log(stderr_path);
        std::fprintf(stderr, "the server run failed; its standard error:\n%s", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
        return 1;
    }
    print_row("sonarel-mcp", *measured);
    if (const std::optional<fs::path> cat = cat_program()) {
        if (const std::optional<Summary> floor = measure(*cat, environment, stderr_path, /*echo=*/true)) {
            print_row("floor (cat)", *floor);
        }
    }
    std::printf("goal: median < 50 ms and idle RSS < 20 MB\n");
    return 0;
}
