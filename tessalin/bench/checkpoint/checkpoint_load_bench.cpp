// Writes (once, cached under the temporary directory) a model directory whose
// model.safetensors holds every parameter of a tree with a 1024-wide, 24-layer base LM and the
// default sizes elsewhere, as BF16; then times VoxCpm2Wrapper::load against a plain read of
// the same file's bytes.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <torch/torch.h>

#include "config/config.hpp"
#include "platform/mapped_file.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace {

using namespace tessalin;

std::string rope_factors(int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i) list += i ? ", 1.0" : "1.0";
    return list + "]";
}

std::string config_json() {
    return R"({"lm_config": {"bos_token_id": 1, "eos_token_id": 2, "hidden_size": 1024, "intermediate_size": 4096,
        "max_position_embeddings": 32768, "num_attention_heads": 16, "num_hidden_layers": 24,
        "num_key_value_heads": 2, "rms_norm_eps": 1e-5, "rope_scaling": {"type": "longrope", "long_factor": )" +
           rope_factors(32) + R"(, "short_factor": )" + rope_factors(32) +
           R"(, "original_max_position_embeddings": 32768}, "vocab_size": 73448, "scale_emb": 12.0,
        "dim_model_base": 256.0, "scale_depth": 1.4, "rope_theta": 10000.0},
      "encoder_config": {}, "dit_config": {"cfm_config": {}}})";
}

const char* kTokenizer =
    R"({"version": "1.0", "truncation": null, "padding": null, "added_tokens": [], "normalizer": null,
        "pre_tokenizer": null, "post_processor": null, "decoder": null,
        "model": {"type": "BPE", "dropout": null, "unk_token": null, "fuse_unk": false, "byte_fallback": false,
                  "vocab": {"a": 0}, "merges": []}})";

bool write_model_dir(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << config_json();
    std::ofstream(dir / "tokenizer.json") << kTokenizer;
    auto config = VoxCpm2Config::from_json(config_json());
    if (!config) return false;
    auto model = VoxCpm2Model::build(*config, ComputeDevice::cpu());
    if (!model) {
        std::fprintf(stderr, "build: %s\n", model.error().message().c_str());
        return false;
    }
    std::string header = "{";
    std::uint64_t offset = 0;
    const auto listing = list_parameters(**model);
    for (const auto& p : listing) {
        std::uint64_t count = 1;
        std::string shape;
        for (auto d : p.shape) {
            count *= static_cast<std::uint64_t>(d);
            if (!shape.empty()) shape += ',';
            shape += std::to_string(d);
        }
        if (header.size() > 1) header += ",";
        header += "\"" + p.name + "\":{\"dtype\":\"BF16\",\"shape\":[" + shape + "],\"data_offsets\":[" +
                  std::to_string(offset) + "," + std::to_string(offset + 2 * count) + "]}";
        offset += 2 * count;
    }
    header += "}";
    const std::filesystem::path partial = dir / "model.safetensors.partial";
    std::ofstream out(partial, std::ios::binary);
    const std::uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((n >> (8 * i)) & 0xff));
    out << header;
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); i += 2) {  // small BF16 values
        block[i] = static_cast<char>(i & 0x7f);
        block[i + 1] = static_cast<char>(0x3c);
    }
    for (std::uint64_t left = offset; left > 0;) {
        const auto now = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(now));
        left -= now;
    }
    out.close();
    std::filesystem::rename(partial, dir / "model.safetensors");
    std::printf("wrote %zu tensors, %.2f GB, to %s\n", listing.size(), static_cast<double>(offset) / 1e9,
                dir.string().c_str());
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / "sonarel-bench" / "checkpoint-h1024-l24";
    if (!std::filesystem::exists(dir / "model.safetensors") && !write_model_dir(dir)) return 1;
    const auto file = dir / "model.safetensors";

    auto read_bytes = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto bytes = platform::read_whole_file(file);
        const double took = seconds_since(start);
        return bytes ? took : -1.0;
    };
    read_bytes();  // bring the file into the page cache, as a second load would find it
    const double read_time = read_bytes();

    const auto start = std::chrono::steady_clock::now();
    auto wrapper = VoxCpm2Wrapper::load(dir);
    const double load_time = seconds_since(start);
    if (!wrapper) {
        std::fprintf(stderr, "%s: %s\n", wrapper.error().message().c_str(), wrapper.error().root().message().c_str());
        return 1;
    }
    std::printf("file size          %.2f GB\n", static_cast<double>(std::filesystem::file_size(file)) / 1e9);
    std::printf("read the bytes     %.3f s\n", read_time);
    std::printf("VoxCpm2Wrapper::load %.3f s (%.2fx the read)\n", load_time, load_time / read_time);
    return 0;
}
