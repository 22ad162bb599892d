/*
 * Writes a safetensors file: an 8-byte little-endian header length, then the JSON header, then
 * each tensor's bytes back to back in list order, first into a .partial file that is then renamed.
 */
#include "tools/safetensors_writer.hpp"

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace tessalin {

Result<void> write_safetensors_file(const std::filesystem::path& path, const std::vector<RawTensor>& tensors) {
    nlohmann::json header = nlohmann::json::object();
    // Offsets count from the end of the header, start inclusive and end exclusive; e.g. tensors of
    // 8 and 12 bytes get [0, 8] and [8, 20].
    std::uint64_t offset = 0;
    for (const RawTensor& t : tensors) {
        header[t.name] = {{"dtype", std::string(dtype_name(t.dtype))},
                          {"shape", t.shape},
                          {"data_offsets", {offset, offset + t.data.size()}}};
        offset += t.data.size();
    }
    // The JSON object orders its keys by name, so the header may list tensors in another order
    // than the data, while data_offsets still tie each name to its bytes.
    const std::string text = header.dump();
    const std::filesystem::path partial = path.string() + ".partial";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    const std::uint64_t length = text.size();
    // The length goes out byte by byte, least significant first, whatever the host's byte order.
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xff));
    out << text;
    for (const RawTensor& t : tensors)
        out.write(reinterpret_cast<const char*>(t.data.data()), static_cast<std::streamsize>(t.data.size()));
    out.close();
    if (!out) return std::unexpected(VoxCpmError::other("cannot write " + partial.string()));
    std::error_code error;
    // On success the rename replaces any file already at path. If it fails, the .partial file is
    // left behind.
    std::filesystem::rename(partial, path, error);
    if (error) return std::unexpected(VoxCpmError::other("cannot rename " + partial.string()));
    return {};
}

}  // namespace tessalin
