// What finding a write's target costs (resolve_write_target: the walk from folder handle to folder
// handle, judging every link), beside the floor measured in the same run: the system's own
// resolution of the same path (stat, which follows every link). Paths: a new name, an existing
// file and a link to it, in a short folder; and a new name behind 40 links that lead, 50 folders
// at a time, 2,000 folders deep.
// usage: write_target_bench [folder to work in]   (default: the system's temporary folder)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernels/kernel_isa.hpp"
#include "platform/write_target.hpp"

namespace {

namespace fs = std::filesystem;

// The fastest of `rounds` timed runs of `body` (repeated `repeat` times each), per run, in
// microseconds: the least disturbed by the rest of the machine.
double fastest_microseconds(int rounds, int repeat, const std::function<void()>& body) {
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeat; ++i) body();
        const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, took / repeat);
    }
    return best;
}

// A chain of `levels` folders named "a" below `base`, with a link every `every` folders to the
// next stretch; the path through the links to a new name at its end.
fs::path deep_chain(const fs::path& base, int levels, int every) {
    std::string stretch;
    for (int i = 0; i < every; ++i) stretch.append(i == 0 ? "a" : "/a");
    int folder = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    fs::path through = base;
    for (int level = 0; level < levels; ++level) {
        if (level % every == 0) {
            const std::string link = std::string("l").append(std::to_string(level / every));
            if (::symlinkat(stretch.c_str(), folder, link.c_str()) != 0) std::perror("symlinkat");
            through /= link;
        }
        if (::mkdirat(folder, "a", 0755) != 0) std::perror("mkdirat");
        const int inner = ::openat(folder, "a", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        folder = inner;
    }
    ::close(folder);
    return through / "new.wav";
}

void report(const char* what, const fs::path& path, int rounds, int repeat) {
    const double walk = fastest_microseconds(rounds, repeat, [&] {
        auto target = tessalin::platform::resolve_write_target(path);
        if (!target) std::fprintf(stderr, "%s: %s\n", what, target.error().message().c_str());
    });
    const double system = fastest_microseconds(rounds, repeat, [&] {
        struct stat info {};
        (void)::stat(path.c_str(), &info);
    });
    std::printf("%-44s %5zu chars  walk %9.1f us  system's stat %8.1f us  ratio %5.1f\n", what, path.native().size(),
                walk, system, walk / system);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path parent = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    char pattern[] = "wtb-XXXXXX";
    const fs::path work = parent / pattern;
    std::string name = work.string();
    if (::mkdtemp(name.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path base(name);
    std::printf("cores %u, instruction set %s (the walk is system calls: neither matters much)\n",
                std::thread::hardware_concurrency(),
                std::string(tessalin::kernels::isa_name(tessalin::kernels::machine_isa())).c_str());

    fs::create_directories(base / "out");
    std::ofstream(base / "out" / "take.wav") << "a take";
    fs::create_symlink("take.wav", base / "out" / "latest.wav");
    report("a new name", base / "out" / "new.wav", 5, 20000);
    report("an existing file", base / "out" / "take.wav", 5, 20000);
    report("a link to it", base / "out" / "latest.wav", 5, 20000);
    report("a new name 2,000 folders deep, by 40 links", deep_chain(base, 2000, 50), 5, 20);

    const std::string remove = "rm -rf '" + base.string() + "'";
    return std::system(remove.c_str()) == 0 ? 0 : 1;
}
