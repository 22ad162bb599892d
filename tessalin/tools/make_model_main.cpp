// tessalin-make-model: writes a model folder of random weights in the real formats.
// Usage: tessalin-make-model <folder> [tiny|medium|realistic] [f32|bf16] [seed] [original|fused]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/model_folder_writer.hpp"

int main(int argc, char** argv) {
    // Only the folder is required. The optional arguments are positional, so giving a seed also
    // means giving a size and an element type before it.
    if (argc < 2 || argc > 6) {
        std::fprintf(stderr, "usage: tessalin-make-model <folder> [tiny|medium|realistic] [f32|bf16] [seed] [original|fused]\n");
        return 2;
    }
    tessalin::ModelFolderSpec spec;
    if (argc > 2 && !tessalin::parse_model_folder_size(argv[2], spec.size)) {
        std::fprintf(stderr, "unknown size %s (tiny, medium or realistic)\n", argv[2]);
        return 2;
    }
    if (argc > 3 && !tessalin::parse_model_folder_dtype(argv[3], spec.dtype)) {
        std::fprintf(stderr, "unknown element type %s (f32 or bf16)\n", argv[3]);
        return 2;
    }
    // strtoull gives 0 for text that is not a number, with no error.
    if (argc > 4) spec.seed = std::strtoull(argv[4], nullptr, 10);
    if (argc > 5 && !tessalin::parse_model_folder_layout(argv[5], spec.layout)) {
        std::fprintf(stderr, "unknown layout %s (original or fused)\n", argv[5]);
        return 2;
    }
    // Status 2 means bad arguments, and 1 means the folder could not be written.
    if (auto written = tessalin::write_model_folder(argv[1], spec); !written) {
        std::fprintf(stderr, "%s\n", written.error().message().c_str());
        return 1;
    }
    return 0;
}
