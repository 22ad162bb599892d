/*
 * Splits a fused q/k/v projection into per-head query, key and value tensors in one parallel pass,
 * rotating the queries and keys when rotary rows are given. fused_split_heads makes the input
 * contiguous and the rotary rows f32. For float32 and bfloat16 it runs split with the row loops'
 * vectorized rotate_half; for half it runs split with rotate_into over c10's element types. split
 * handles one unit per (batch, position, head) row, finds where that row goes in q, k or v through
 * a HeadView, and then either rotates or copies it.
 */
#include "kernels/fused_rotary.hpp"

#include <cstring>
#include <type_traits>

#include "parallel/parallel_loop.hpp"
#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "kernels/fused_scalar.hpp"

namespace tessalin {

namespace {

// Where head h of sequence b at position s starts in a [B, H, S, d] tensor with unit last stride.
template <typename T>
struct HeadView {
    T* base;
    std::int64_t batch_stride;
    std::int64_t head_stride;
    std::int64_t position_stride;

    explicit HeadView(torch::Tensor& t)
        : base(static_cast<T*>(t.data_ptr())), batch_stride(t.stride(0)), head_stride(t.stride(1)), position_stride(t.stride(2)) {}

    // Offsets use element strides read from the tensor, so q, k and v can be views such as slices
    // of a cache.
    T* at(std::int64_t b, std::int64_t h, std::int64_t s) const {
        return base + b * batch_stride + h * head_stride + s * position_stride;
    }
};

// Scalar rotation for element types without vectorized loops: the same f32 arithmetic in the same
// order as rotate_half, with each output rounded once by T's constructor.
template <typename T>
void rotate_into(const T* in, const float* cos, const float* sin, std::int64_t d, T* out) {
    const std::int64_t half = d / 2;
    for (std::int64_t i = 0; i < half; ++i) {
        const float x1 = static_cast<float>(in[i]);
        const float x2 = static_cast<float>(in[i + half]);
        out[i] = T(x1 * cos[i] + (-x2) * sin[i]);
        out[i + half] = T(x2 * cos[i + half] + x1 * sin[i + half]);
    }
}

// Copies each head row of qkv into q, k or v, rotating the query and key rows with
// rotate(in, cos, sin, d, out) when cos and sin are given. T is the element's storage type.
template <typename T, typename Rotate>
void split(const torch::Tensor& qkv, const HeadCounts& counts, const float* cos, const float* sin, torch::Tensor& q,
           torch::Tensor& k, torch::Tensor& v, Rotate rotate) {
    const std::int64_t batch = qkv.size(0);
    const std::int64_t positions = qkv.size(1);
    const std::int64_t d = counts.head_dim;
    const std::int64_t total_heads = counts.heads + 2 * counts.kv_heads;
    const T* in = static_cast<const T*>(qkv.data_ptr());
    const HeadView<T> q_view(q);
    const HeadView<T> k_view(k);
    const HeadView<T> v_view(v);
    const std::int64_t units = batch * positions * total_heads;
    // row_grain(d) sets how many rows one task takes; with d 64 that is 65536 / 64 = 1024 rows, so
    // small inputs stay on the calling thread.
    parallel::parallel_for(0, units, fused_detail::row_grain(d), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t unit = begin; unit < end; ++unit) {
            const std::int64_t head = unit % total_heads;
            const std::int64_t s = (unit / total_heads) % positions;
            const std::int64_t b = unit / (total_heads * positions);
            // Example: with heads 2 and kv_heads 1 (total 4) and positions 3, unit 13 is head 1,
            // position 0, batch 1. Its source starts at 13*d because the contiguous input is laid
            // out [B, S, total_heads*d].
            const T* source = in + unit * d;
            const float* c = cos ? cos + s * d : nullptr;
            const float* sn = sin ? sin + s * d : nullptr;
            T* target = nullptr;
            bool rotated = c != nullptr;
            if (head < counts.heads) {
                target = q_view.at(b, head, s);
            } else if (head < counts.heads + counts.kv_heads) {
                target = k_view.at(b, head - counts.heads, s);
            } else {
                target = v_view.at(b, head - counts.heads - counts.kv_heads, s);
                // Value heads are only copied, even when rotary rows are given.
                rotated = false;
            }
            if (rotated) {
                rotate(source, c, sn, d, target);
            } else {
                std::memcpy(target, source, static_cast<std::size_t>(d) * sizeof(T));
            }
        }
    });
}

}  // namespace

void fused_split_heads(const torch::Tensor& qkv, const HeadCounts& counts, const torch::Tensor& cos,
                       const torch::Tensor& sin, torch::Tensor& q, torch::Tensor& k, torch::Tensor& v) {
    // Keeps the temporary contiguous and f32 tensors out of autograd tracking.
    c10::InferenceMode inference;
    const torch::Tensor input = qkv.contiguous();
    torch::Tensor cos_rows;
    torch::Tensor sin_rows;
    if (cos.defined()) {
        // cos_rows and sin_rows own the f32 rows, so the raw pointers taken below stay valid
        // through split.
        cos_rows = cos.to(torch::kFloat32).contiguous();
        sin_rows = sin.to(torch::kFloat32).contiguous();
    }
    const float* c = cos_rows.defined() ? cos_rows.data_ptr<float>() : nullptr;
    const float* s = sin_rows.defined() ? sin_rows.data_ptr<float>() : nullptr;
    // Returns false for half, which then goes to the element-type loop below.
    const bool vectorized = fused_detail::with_row_loops(input.scalar_type(), [&](const auto& loops, auto tag) {
        using E = std::remove_pointer_t<decltype(tag)>;
        split<E>(input, counts, c, s, q, k, v, loops.rotate_half);
    });
    if (vectorized) return;
    fused_detail::with_element_type(input.scalar_type(), [&](auto tag) {
        split<decltype(tag)>(input, counts, c, s, q, k, v, &rotate_into<decltype(tag)>);
    });
}

}  // namespace tessalin
