// The model load through the server, as users meet it: the built sonarel-mcp as a child process
// (settings and voice library sandboxed in a temporary folder) gets one `speak` (one forced
// patch), and the load is timed from the "[sonarel-mcp] loading checkpoint" line to the ready
// line on its standard error, watched as it is written. Runs on the realistic-size bf16 folders
// that checkpoint_load_bench writes under the temporary folder: the layout a released checkpoint
// ships (what users load) and, beside it, the fused one; the runs alternate between the two, each
// in a fresh server, with the files in the page cache. Prints every load, the best and the median
// beside the floor of the same run (the weight files' bytes / the memory read bandwidth) and the
// core count.
// Usage: load_bench [runs per folder, default 3 [path to sonarel-mcp]]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cpu_features.hpp"
#include "support/read_bandwidth.hpp"
#include "support/server_process.hpp"
#include "support/settings_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using sonarel::mcp::bench::file_text;
using sonarel::mcp::bench::ServerProcess;
using Clock = std::chrono::steady_clock;

struct Folder {
    const char* label;
    fs::path path;
    std::uint64_t bytes = 0;  // of the weight files
    std::vector<double> loads;
};

// Reads every weight file once (into the page cache, as a second load finds it); their bytes.
std::uint64_t warm_weight_files(const fs::path& folder) {
    std::uint64_t bytes = 0;
    std::vector<char> buffer(1 << 20);
    for (const char* name : {"model.safetensors", "audiovae.safetensors"}) {
        std::ifstream file(folder / name, std::ios::binary);
        while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0)
            bytes += static_cast<std::uint64_t>(file.gcount());
    }
    return bytes;
}

// When the loading and the ready line first appear in the server's standard error.
class LoadLines {
public:
    explicit LoadLines(fs::path stderr_path)
        : watcher_([this, path = std::move(stderr_path)] { watch(path); }) {}
    ~LoadLines() {
        stop_ = true;
        if (watcher_.joinable()) watcher_.join();
    }
    LoadLines(const LoadLines&) = delete;
    LoadLines& operator=(const LoadLines&) = delete;

    // Seconds from the loading line to the ready line; none when either is missing.
    std::optional<double> seconds() {
        stop_ = true;
        if (watcher_.joinable()) watcher_.join();
        if (!loading_ || !ready_) return std::nullopt;
        return std::chrono::duration<double>(*ready_ - *loading_).count();
    }

private:
    void watch(const fs::path& path) {
        while (!stop_ && !ready_) {
            const std::string text = file_text(path);
            const auto now = Clock::now();
            if (!loading_ && text.find("[sonarel-mcp] loading checkpoint") != std::string::npos) loading_ = now;
            if (loading_ && text.find("[sonarel-mcp] ready (") != std::string::npos) ready_ = now;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    std::atomic<bool> stop_{false};
    std::optional<Clock::time_point> loading_;
    std::optional<Clock::time_point> ready_;
    std::thread watcher_;
};

// One fresh server, one speak; the load's seconds, none (with the reason printed) on failure.
std::optional<double> load_once(const fs::path& program, std::vector<std::string> environment, const Folder& folder,
                                const fs::path& sandbox) {
    environment.push_back("SONAREL_MODEL_DIR=" + folder.path.string());
    const fs::path stderr_path = sandbox / "stderr.txt";
    fs::remove(stderr_path);
    auto server = ServerProcess::start(program, environment, stderr_path);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return std::nullopt;
    }
    if (!server->initialize("load_bench")) {
        std::fprintf(stderr, "the server did not answer initialize\n");
        return std::nullopt;
    }
    std::optional<double> load;
    {
        LoadLines lines(stderr_path);
        const nlohmann::json speak = {
            {"jsonrpc", "2.0"},
            {"id", 2},
            {"method", "tools/call"},
            {"params",
             {{"name", "speak"},
              {"arguments", {{"text", "Hello."}, {"output_path", (sandbox / "speech.wav").string()}}}}}};
        if (!server->send_line(speak.dump()) || !server->read_line()) {
            std::fprintf(stderr, "the server gave no answer to speak\n");
            return std::nullopt;
        }
        load = lines.seconds();
    }
    server->close_input();
    const std::optional<int> code = server->wait();
    if (!load || code != 0) {
        std::fprintf(stderr, "no load lines or no clean exit; the server's standard error:\n%s",
                     file_text(stderr_path).c_str());
        return std::nullopt;
    }
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const fs::path program = argc > 2 ? fs::path(argv[2]) : fs::path(SONAREL_MCP_BINARY);
    const fs::path root = fs::temp_directory_path() / "sonarel-bench";
    std::vector<Folder> folders{{"original", root / "model-realistic-bf16-original", 0, {}},
                                {"fused", root / "model-realistic-bf16-fused", 0, {}}};
    for (Folder& folder : folders) {
        if (!fs::exists(folder.path / "model.safetensors")) {
            std::fprintf(stderr, "no model folder at %s: run build/bench/checkpoint_load_bench once to write it\n",
                         folder.path.c_str());
            return 1;
        }
        folder.bytes = warm_weight_files(folder.path);
    }
    auto sandbox = sonarel::mcp::bench::SettingsSandbox::create("sonarel-load-bench-");
    if (!sandbox) {
        std::fprintf(stderr, "%s\n", sandbox.error().c_str());
        return 1;
    }
    std::vector<std::string> environment = sandbox->environment;
    environment.insert(environment.end(), {"VOXCPM_FORCE_LEN=1", "VOXCPM_Z_ZERO=1", "SONAREL_DTYPE", "VOXCPM_PROFILE"});

    const double bandwidth = sonarel::mcp::bench::read_bandwidth();
    std::printf("cores %u (%u usable by this process), read bandwidth %.1f GB/s (sum over 1 GiB, one thread per core)\n",
                std::thread::hardware_concurrency(), tessalin::platform::usable_core_count(), bandwidth / 1e9);
    std::fflush(stdout);
    for (int run = 0; run < runs; ++run) {
        for (Folder& folder : folders) {
            const auto load = load_once(program, environment, folder, sandbox->path());
            if (!load) return 1;
            folder.loads.push_back(*load);
            std::printf("%-8s load %.2f s\n", folder.label, *load);
            std::fflush(stdout);
        }
    }
    for (Folder& folder : folders) {
        std::sort(folder.loads.begin(), folder.loads.end());
        std::printf("%-8s %.2f GB | load best %.2f s, median %.2f s | floor %.2f s (files / bandwidth)\n", folder.label,
                    static_cast<double>(folder.bytes) / 1e9, folder.loads.front(),
                    folder.loads[folder.loads.size() / 2], static_cast<double>(folder.bytes) / bandwidth);
    }
    return 0;
}
