// A program for the interrupt cleanup tests: registers what its arguments name, says it is
// ready, and waits to be signalled.
//   interrupt_probe <ready file> <entry>...
//     file=<path>      creates the file and registers it
//     folder=<path>    creates the folder and registers it
//     released=<path>  creates the file, registers it and releases the registration
//     run=<program>    after the others, runs the program as a child (which says it is ready)

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interrupt_cleanup.hpp"
#include "platform/process.hpp"

namespace platform = tessalin::platform;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::vector<platform::InterruptCleanup> held;
    std::string program;
    for (int i = 2; i < argc; ++i) {
        const std::string_view entry = argv[i];
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) return 2;
        const std::string_view kind = entry.substr(0, equals);
        const std::filesystem::path path(entry.substr(equals + 1));
        if (kind == "folder") {
            std::filesystem::create_directory(path);
            held.push_back(platform::InterruptCleanup::folder(path));
        } else if (kind == "file" || kind == "released") {
            std::ofstream(path) << "written";
            platform::InterruptCleanup registration = platform::InterruptCleanup::file(path);
            if (!registration.active()) return 3;
            if (kind == "file") held.push_back(std::move(registration));
        } else if (kind == "run") {
            program = path.string();
        } else {
            return 2;
        }
    }
    if (!program.empty()) {
        auto status = platform::run_process(program, {});
        return status && status->success() ? 0 : 4;
    }
    std::ofstream(argv[1]) << "ready";
    for (;;) ::pause();
}
