// Load time of the realistic-size bf16 model folders (written once under the temporary folder by
// the first benchmark that needs them): the layout a released checkpoint ships (separate projections, the audio
// VAE with weight norm in its own file; what users load) and, beside it, the fused one. Compared
// with what the load cannot beat: the files' bytes read from the page cache into one reused
// buffer (as `cat file > /dev/null` does), the files' bytes over the memory bandwidth measured in
// this run, and the first touch of as much fresh memory (plain and with huge pages). Each load
// makes fresh memory for the weights, so every load is a cold one; each folder is loaded twice,
// alternating, after its files have been read into the page cache.
// Usage: checkpoint_load_bench [bf16 | f32, default bf16]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/c_file.hpp"
#include "platform/large_allocation.hpp"
#include "support/bench_support.hpp"
#include "tools/model_folder_writer.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace {

using namespace tessalin;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads the whole file through one reused 1 MiB buffer; seconds, or -1 when it cannot be read.
double cat_seconds(const std::filesystem::path& file) {
    std::vector<char> buffer(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    std::FILE* f = platform::open_c_file(file, "rb");
    if (f == nullptr) return -1.0;
    while (std::fread(buffer.data(), 1, buffer.size(), f) == buffer.size()) {
    }
    std::fclose(f);
    return seconds_since(start);
}

// Seconds to write every page of `bytes` of fresh memory once.
double first_touch_seconds(std::size_t bytes, bool huge) {
    const auto start = std::chrono::steady_clock::now();
    if (huge) {
        void* data = platform::allocate_large(bytes);
        if (data == nullptr) return -1.0;
        std::memset(data, 1, bytes);
        const double took = seconds_since(start);
        platform::release_large_allocation(data, bytes);
        return took;
    }
    std::vector<char> plain(bytes, 1);
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dtype = argc > 1 && std::string(argv[1]) == "f32" ? "float32" : "bfloat16";
    struct Folder {
        const char* label;
        std::filesystem::path path;
        std::size_t bytes = 0;
        double cat = 0.0;
        std::vector<double> loads;
    };
    std::vector<Folder> folders{{"original", bench::realistic_model_folder(ModelFolderLayout::Original), 0, 0.0, {}},
                                {"fused", bench::realistic_model_folder(ModelFolderLayout::Fused), 0, 0.0, {}}};
    ::setenv("SONAREL_DTYPE", dtype.c_str(), 1);

    const double bandwidth = bench::read_bandwidth();
    bench::print_machine_line(bandwidth);
    for (Folder& folder : folders) {
        for (const char* name : {"model.safetensors", "audiovae.safetensors"}) {
            const auto file = folder.path / name;
            if (!std::filesystem::exists(file)) continue;
            folder.bytes += static_cast<std::size_t>(std::filesystem::file_size(file));
            cat_seconds(file);  // into the page cache, as a second load finds it
            folder.cat += cat_seconds(file);
        }
    }
    const double touch = first_touch_seconds(folders[0].bytes, false);
    const double touch_huge = first_touch_seconds(folders[0].bytes, true);

    for (int i = 0; i < 2; ++i) {
        for (Folder& folder : folders) {
            const auto start = std::chrono::steady_clock::now();
            auto wrapper = VoxCpm2Wrapper::load(folder.path);
            folder.loads.push_back(seconds_since(start));
            if (!wrapper) {
                std::fprintf(stderr, "%s: %s\n", wrapper.error().message().c_str(),
                             wrapper.error().root().message().c_str());
                return 1;
            }
        }
    }
    for (const Folder& folder : folders) {
        const double floor = static_cast<double>(folder.bytes) / bandwidth;
        std::printf("%-8s %s load of %.2f GB: %.3f s, again %.3f s | floor %.3f s (files / bandwidth) | cat %.3f s\n",
                    folder.label, dtype.c_str(), static_cast<double>(folder.bytes) / 1e9, folder.loads[0],
                    folder.loads[1], floor, folder.cat);
    }
    std::printf("first touch of %.2f GB of fresh memory %.3f s, with huge pages %.3f s\n",
                static_cast<double>(folders[0].bytes) / 1e9, touch, touch_huge);
    return 0;
}
