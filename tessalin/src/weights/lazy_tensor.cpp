/*
 * Turns prepared checkpoint tensors into LazyTensors whose producers hand out TensorData. It also
 * provides helpers for names, ids, matrix transposition and norm-parameter renaming. TensorData
 * keeps its bytes in one of three forms, checked in this order: deferred, then mapped, then an
 * owned shared buffer. byte_length, write_range and owned_bytes all follow that order. Every
 * tensor of a file captures one shared byte counter, so repeated producer runs advance a single
 * progress range. transposed_view wraps an existing producer so the transpose runs only when data
 * is requested.
 */
#include "weights/lazy_tensor.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "weights/parallel_chunks.hpp"

namespace tessalin {

// A null owned buffer counts as length 0.
std::size_t TensorData::byte_length() const {
    if (deferred.present()) return deferred.size();
    if (mapped.in_place()) return mapped.size();
    return bytes ? bytes->size() : 0;
}

Result<void> TensorData::write_range(std::size_t offset, std::span<std::byte> out) const {
    if (deferred.present()) return deferred.write_range(offset, out);
    // Mapped and owned bytes are range-checked against the whole length before either form is
    // read, so an out-of-range request fails the same way for both.
    if (auto within = check_byte_range(offset, out.size(), byte_length()); !within) return within;
    if (mapped.in_place()) return mapped.copy_out(offset, out);
    // An empty request never touches `bytes`, which may be null when the length is 0.
    if (!out.empty()) std::memcpy(out.data(), bytes->data() + offset, out.size());
    return {};
}

Result<std::shared_ptr<const std::vector<std::byte>>> TensorData::owned_bytes() const {
    if (deferred.present() || mapped.in_place()) {
        // Each call gathers or makes a fresh vector and then shares it, so two calls build two
        // buffers.
        auto made = deferred.present() ? deferred.materialize() : mapped.gather();
        if (!made) return std::unexpected(std::move(made).error());
        return std::make_shared<const std::vector<std::byte>>(std::move(*made));
    }
    // The owned buffer is shared as it is; a null one becomes an empty vector, so the result is
    // never null.
    return bytes ? bytes : std::make_shared<const std::vector<std::byte>>();
}

std::string LazyTensor::name() const {
    std::string joined;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) joined += '.';
        joined += path[i];
    }
    return joined;
}

// For example, "a..b" gives "a", "", "b"; "x." ends with an empty piece; and "" gives one empty
// piece.
std::vector<std::string> split_tensor_path(const std::string& name) {
    std::vector<std::string> path;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            path.push_back(name.substr(start));
            return path;
        }
        path.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
}

std::uint64_t fresh_param_id() {
    std::random_device device;
    // The first draw is shifted into the upper 32 bits and XORed with the second; 0 means "no id",
    // so it is replaced by 1.
    const std::uint64_t id = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return id == 0 ? 1 : id;
}

bool has_tensor_element_type(DtypeCode dtype) {
    return dtype != DtypeCode::BOOL && dtype != DtypeCode::F8_E5M2 && dtype != DtypeCode::F8_E4M3;
}

Result<LazyTensor> raw_tensor_to_lazy(std::string name, PreparedTensor tensor, ByteCounter counter,
                                      ProgressCallback progress, std::uint64_t total, float lo, float hi) {
    // The type is checked before anything moves, so a rejected tensor is simply released along
    // with the parameter.
    if (!has_tensor_element_type(tensor.dtype))
        return std::unexpected(VoxCpmError::unsupported(fmt::format(
            "safetensors dtype {} has no equivalent element type in the tensor library", dtype_name(tensor.dtype))));
    const std::uint64_t bytes = tensor.byte_length();
    // Mapped or deferred bytes stay where they are; only fully read bytes move into a new shared
    // buffer.
    const bool shared = tensor.mapped.in_place() || tensor.deferred.present();
    TensorData data{shared ? nullptr : std::make_shared<const std::vector<std::byte>>(std::move(tensor.data)),
                    tensor.shape, tensor.dtype, std::move(tensor.mapped), std::move(tensor.deferred)};
    auto produce = [data = std::move(data), counter = std::move(counter), progress = std::move(progress), bytes, total,
                    lo, hi]() -> Result<TensorData> {
        // The copy shares the owned buffer rather than duplicating its bytes.
        TensorData copy = data;
        if (progress && *progress) {
            // fetch_add returns the count before this tensor, so `done` includes it. Each run adds
            // the bytes again, so a tensor produced twice counts twice toward done.
            const std::uint64_t done = counter->fetch_add(bytes) + bytes;
            (*progress)(progress_in_range(done, total, lo, hi));
        }
        return copy;
    };
    LazyTensor lazy;
    lazy.param_id = fresh_param_id();
    lazy.dtype = tensor.dtype;
    lazy.path = split_tensor_path(name);
    lazy.shape = std::move(tensor.shape);
    lazy.producer = std::make_shared<const std::function<Result<TensorData>()>>(std::move(produce));
    return lazy;
}

Result<std::vector<LazyTensor>> lazy_tensors_of_file(PreparedTensors tensors, ProgressCallback progress, float lo,
                                                     float hi) {
    std::uint64_t total = 0;
    // The total is summed before any producer exists, so each one can report against the whole
    // file. For example, tensors of 100 and 300 bytes give a total of 400, and producing the first
    // reports lo + (hi - lo) * 0.25.
    for (const auto& [name, tensor] : tensors) total += tensor.byte_length();
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<LazyTensor> lazy;
    lazy.reserve(tensors.size());
    // Each entry is erased once its tensor has moved out. On the first failure the remaining
    // entries are destroyed together with the table on return.
    for (auto it = tensors.begin(); it != tensors.end(); it = tensors.erase(it)) {
        auto made = raw_tensor_to_lazy(it->first, std::move(it->second), counter, progress, total, lo, hi);
        if (!made) return std::unexpected(std::move(made).error());
        lazy.push_back(std::move(*made));
    }
    return lazy;
}

namespace {

// Source rows per tile band, and output rows per parallel chunk.
constexpr std::uint64_t kTile = 64;

template <std::size_t Width>
void transpose_tiles(const std::byte* src, std::byte* out, std::uint64_t rows, std::uint64_t cols,
                     std::uint64_t out_begin, std::uint64_t out_end) {
    // For each band of up to 64 source rows, every output row in the chunk gathers its column from
    // those rows, keeping the band's rows hot in cache.
    for (std::uint64_t k0 = 0; k0 < rows; k0 += kTile) {
        const std::uint64_t k1 = std::min(rows, k0 + kTile);
        for (std::uint64_t j = out_begin; j < out_end; ++j) {
            // Output row j is source column j, so element (k, j) lands at index j * rows + k.
            std::byte* dst = out + (j * rows) * Width;
            for (std::uint64_t k = k0; k < k1; ++k) std::memcpy(dst + k * Width, src + (k * cols + j) * Width, Width);
        }
    }
}

}  // namespace

std::vector<std::byte> transpose_matrix(const std::vector<std::byte>& source, std::uint64_t rows, std::uint64_t cols,
                                        std::size_t width) {
    // For example, with rows 2, cols 3 and width 4 the result is 24 bytes, and source element (0,
    // 1) at byte 4 moves to byte (1 * 2 + 0) * 4 = 8.
    std::vector<std::byte> out(rows * cols * width);
    if (out.empty()) return out;
    const std::byte* src = source.data();
    std::byte* dst = out.data();
    if (width == 1) {
        for (std::uint64_t i = 0; i < rows; ++i)
            for (std::uint64_t j = 0; j < cols; ++j) dst[j * rows + i] = src[i * cols + j];
        return out;
    }
    // Chunks split the output rows, so each worker writes a disjoint range of `out` and the source
    // is only read.
    for_each_chunk(cols, kTile, [&](std::size_t, std::size_t begin, std::size_t end) {
        switch (width) {
            case 2: transpose_tiles<2>(src, dst, rows, cols, begin, end); break;
            case 4: transpose_tiles<4>(src, dst, rows, cols, begin, end); break;
            // Any width other than 1, 2 or 4 takes the 8-byte copy.
            default: transpose_tiles<8>(src, dst, rows, cols, begin, end); break;
        }
    });
    return out;
}

LazyTensor transposed_view(const LazyTensor& tensor) {
    // at() throws when the shape has fewer than two dimensions.
    const std::uint64_t rows = tensor.shape.at(0);
    const std::uint64_t cols = tensor.shape.at(1);
    auto produce = [inner = tensor.producer, rows, cols]() -> Result<TensorData> {
        auto data = (*inner)();
        if (!data) return data;
        const std::size_t width = dtype_size(data->dtype);
        // Only a buffer that is too short is rejected; bytes past rows * cols * width are ignored
        // by the transpose.
        if (data->byte_length() < rows * cols * width)
            return std::unexpected(VoxCpmError::other(fmt::format(
                "tensor data of {} bytes is too short for a [{}, {}] matrix", data->byte_length(), rows, cols)));
        // The transpose needs contiguous bytes, so mapped or deferred data is gathered into one
        // buffer first.
        auto source = data->owned_bytes();
        if (!source) return std::unexpected(std::move(source).error());
        auto out = transpose_matrix(**source, rows, cols, width);
        // The result is always an owned buffer, with the shape swapped to [cols, rows].
        return TensorData{std::make_shared<const std::vector<std::byte>>(std::move(out)), {cols, rows}, data->dtype};
    };
    LazyTensor view = tensor;
    view.shape = {cols, rows};
    // The view keeps the wrapped tensor's id; only a tensor without one gets a fresh id.
    if (view.param_id == 0) view.param_id = fresh_param_id();
    view.producer = std::make_shared<const std::function<Result<TensorData>()>>(std::move(produce));
    return view;
}

namespace {

bool is_norm_container(std::string_view type) {
    return type == "Struct:BatchNorm" || type == "Struct:LayerNorm" || type == "Struct:GroupNorm";
}

}  // namespace

LazyTensor TorchLayoutAdapter::adapt(const LazyTensor& tensor) const {
    const std::string* module_type = nullptr;
    // Searches from the innermost container outward for the nearest struct or enum type;
    // list-element and other entries are skipped.
    for (auto it = tensor.container_types.rbegin(); it != tensor.container_types.rend(); ++it) {
        if (it->starts_with("Struct:") || it->starts_with("Enum:")) {
            module_type = &*it;
            break;
        }
    }
    if (tensor.path.empty() || module_type == nullptr) return tensor;
    // "Struct:Linear": our layers store [out, in] like the checkpoints, so the weight goes
    // on untransposed (transposed_view serves a layer that stores [in, out]).
    if (is_norm_container(*module_type)) {
        const std::string& last = tensor.path.back();
        // Only a norm's weight and bias are renamed; other parameters of a norm pass through
        // unchanged.
        if (last == "weight" || last == "bias") {
            LazyTensor renamed = tensor;
            renamed.path.back() = last == "weight" ? "gamma" : "beta";
            return renamed;
        }
    }
    return tensor;
}

std::optional<std::string> TorchLayoutAdapter::alternative_param_name(std::string_view param_name,
                                                                       std::string_view container_type) const {
    // The reverse of adapt: for a norm layer's gamma or beta it gives the checkpoint name to try
    // instead.
    if (!is_norm_container(container_type)) return std::nullopt;
    if (param_name == "gamma") return "weight";
    if (param_name == "beta") return "bias";
    return std::nullopt;
}

}  // namespace tessalin
