#include "kernels/fused_attention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/torch.h>

#include "kernels/fused_scalar.hpp"

namespace tessalin {

namespace {

using fused_detail::round_to;

constexpr std::int64_t kLanes = 8;

template <typename T>
inline float dot(const float* q, const T* k, std::int64_t d) {
    float lanes[kLanes] = {};
    std::int64_t i = 0;
    for (; i + kLanes <= d; i += kLanes)
        for (std::int64_t l = 0; l < kLanes; ++l) lanes[l] += q[i + l] * static_cast<float>(k[i + l]);
    float total = 0.0f;
    for (; i < d; ++i) total += q[i] * static_cast<float>(k[i]);
    for (std::int64_t l = 0; l < kLanes; ++l) total += lanes[l];
    return total;
}

struct Strides {
    std::int64_t batch;
    std::int64_t head;
    std::int64_t position;
};

Strides strides_of(const torch::Tensor& t) { return Strides{t.stride(0), t.stride(1), t.stride(2)}; }

template <typename T>
void attend(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v, float scale,
            const AttentionMasking& masking, torch::Tensor& out) {
    const std::int64_t batch = q.size(0);
    const std::int64_t heads = q.size(1);
    const std::int64_t queries = q.size(2);
    const std::int64_t d = q.size(3);
    const std::int64_t kv_heads = k.size(1);
    const std::int64_t keys = k.size(2);
    const std::int64_t rep = heads / kv_heads;
    const T* q_data = q.data_ptr<T>();
    const T* k_data = k.data_ptr<T>();
    const T* v_data = v.data_ptr<T>();
    const Strides qs = strides_of(q);
    const Strides ks = strides_of(k);
    const Strides vs = strides_of(v);
    const bool* padding = masking.padding.defined() ? masking.padding.data_ptr<bool>() : nullptr;
    const std::int64_t padding_row = masking.padding.defined() ? masking.padding.stride(0) : 0;
    const std::int64_t padding_col = masking.padding.defined() ? masking.padding.stride(1) : 0;
    T* o = out.data_ptr<T>();
    constexpr float kHidden = -std::numeric_limits<float>::infinity();

    const std::int64_t units = batch * heads * queries;
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(1, keys * d));
    at::parallel_for(0, units, grain, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> query(static_cast<std::size_t>(d));
        std::vector<float> scores(static_cast<std::size_t>(keys));
        std::vector<float> sum(static_cast<std::size_t>(d));
        for (std::int64_t unit = begin; unit < end; ++unit) {
            const std::int64_t i = unit % queries;
            const std::int64_t h = (unit / queries) % heads;
            const std::int64_t b = unit / (queries * heads);
            const std::int64_t g = h / rep;
            const T* q_row = q_data + b * qs.batch + h * qs.head + i * qs.position;
            for (std::int64_t t = 0; t < d; ++t) query[t] = static_cast<float>(q_row[t]);
            const T* k_head = k_data + b * ks.batch + g * ks.head;
            const T* v_head = v_data + b * vs.batch + g * vs.head;
            float largest = kHidden;
            for (std::int64_t j = 0; j < keys; ++j) {
                const bool hidden = (masking.causal && j > i) ||
                                    (padding != nullptr && padding[b * padding_row + j * padding_col]);
                if (hidden) {
                    scores[j] = kHidden;
                    continue;
                }
                const float score = round_to<T>(round_to<T>(dot(query.data(), k_head + j * ks.position, d)) * scale);
                scores[j] = score;
                largest = std::max(largest, score);
            }
            float total = 0.0f;
            for (std::int64_t j = 0; j < keys; ++j) {
                scores[j] = std::exp(scores[j] - largest);
                total += scores[j];
            }
            std::fill(sum.begin(), sum.end(), 0.0f);
            for (std::int64_t j = 0; j < keys; ++j) {
                const float p = round_to<T>(scores[j] / total);
                const T* v_row = v_head + j * vs.position;
                for (std::int64_t t = 0; t < d; ++t) sum[t] += p * static_cast<float>(v_row[t]);
            }
            T* target = o + ((b * queries + i) * heads + h) * d;
            for (std::int64_t t = 0; t < d; ++t) target[t] = T(sum[t]);
        }
    });
}

// The same through the vectorized row loops of E (float, or bfloat16 as its bits).
template <typename E>
void attend_rows(const kernels::FusedRowLoops<E>& loops, const torch::Tensor& q, const torch::Tensor& k,
                 const torch::Tensor& v, float scale, const AttentionMasking& masking, torch::Tensor& out) {
    const std::int64_t batch = q.size(0);
    const std::int64_t heads = q.size(1);
    const std::int64_t queries = q.size(2);
    const std::int64_t d = q.size(3);
    const std::int64_t kv_heads = k.size(1);
    const std::int64_t keys = k.size(2);
    const std::int64_t rep = heads / kv_heads;
    const auto* q_data = static_cast<const E*>(q.data_ptr());
    const auto* k_data = static_cast<const E*>(k.data_ptr());
    const auto* v_data = static_cast<const E*>(v.data_ptr());
    const Strides qs = strides_of(q);
    const Strides ks = strides_of(k);
    const Strides vs = strides_of(v);
    const bool* padding = masking.padding.defined() ? masking.padding.data_ptr<bool>() : nullptr;
    const std::int64_t padding_row = masking.padding.defined() ? masking.padding.stride(0) : 0;
    const std::int64_t padding_col = masking.padding.defined() ? masking.padding.stride(1) : 0;
    auto* o = static_cast<E*>(out.data_ptr());

    const std::int64_t units = batch * heads * queries;
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(1, keys * d));
    at::parallel_for(0, units, grain, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> query(static_cast<std::size_t>(d));
        std::vector<float> scores(static_cast<std::size_t>(keys));
        std::vector<float> sum(static_cast<std::size_t>(d));
        for (std::int64_t unit = begin; unit < end; ++unit) {
            const std::int64_t i = unit % queries;
            const std::int64_t h = (unit / queries) % heads;
            const std::int64_t b = unit / (queries * heads);
            const std::int64_t g = h / rep;
            loops.widen(q_data + b * qs.batch + h * qs.head + i * qs.position, query.data(), d);
            const kernels::AttentionRow<E> row{query.data(),
                                               k_data + b * ks.batch + g * ks.head,
                                               ks.position,
                                               v_data + b * vs.batch + g * vs.head,
                                               vs.position,
                                               keys,
                                               d,
                                               scale,
                                               masking.causal ? std::min(keys, i + 1) : keys,
                                               padding != nullptr ? padding + b * padding_row : nullptr,
                                               padding_col};
            loops.attend_row(row, scores.data(), sum.data(), o + ((b * queries + i) * heads + h) * d);
        }
    });
}

}  // namespace

torch::Tensor fused_attention(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v, double scale,
                              const AttentionMasking& masking) {
    c10::InferenceMode inference;
    torch::Tensor out = torch::empty({q.size(0), q.size(2), q.size(1) * q.size(3)}, q.options());
    const float factor = static_cast<float>(scale);
    const bool vectorized = fused_detail::with_row_loops(q.scalar_type(), [&](const auto& loops, auto) {
        attend_rows(loops, q, k, v, factor, masking, out);
    });
    if (vectorized) return out;
    fused_detail::with_element_type(q.scalar_type(), [&](auto tag) {
        attend<decltype(tag)>(q, k, v, factor, masking, out);
    });
    return out;
}

}  // namespace tessalin
