/*
 * Computes attention one query row at a time. fused_attention allocates the [B, Sq, Hq*d] output
 * and first asks with_row_loops for vectorised row loops of q's type; when none apply, it uses the
 * scalar attend_row here. attend spreads (batch, head, query) units over parallel_for and widens
 * each query to f32 in per-task scratch. It then points the row at the key/value head its query
 * head shares and writes the result with the heads side by side. Masking combines a causal cut on
 * the visible keys with an optional per-batch boolean padding row.
 */
#include "kernels/fused_attention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "parallel/parallel_loop.hpp"
#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "kernels/fused_scalar.hpp"

namespace tessalin {

namespace {

using fused_detail::round_to;

constexpr std::int64_t kDotLanes = 8;

// Eight independent partial sums cover the largest multiple of 8 elements. The tail goes into
// total first, and the lanes are added last, so the summation order depends only on d. Example, d
// = 20: lanes take elements 0..15, total takes 16..19, then the lanes 0..7 are added.
template <typename T>
inline float dot(const float* q, const T* k, std::int64_t d) {
    float lanes[kDotLanes] = {};
    std::int64_t i = 0;
    for (; i + kDotLanes <= d; i += kDotLanes)
        for (std::int64_t l = 0; l < kDotLanes; ++l) lanes[l] += q[i + l] * static_cast<float>(k[i + l]);
    float total = 0.0f;
    for (; i < d; ++i) total += q[i] * static_cast<float>(k[i]);
    for (std::int64_t l = 0; l < kDotLanes; ++l) total += lanes[l];
    return total;
}

struct Strides {
    std::int64_t batch;
    std::int64_t head;
    std::int64_t position;
};

Strides strides_of(const torch::Tensor& t) { return Strides{t.stride(0), t.stride(1), t.stride(2)}; }

// One query's attention in the element type T, with the library's exponential: the fallback of
// the types the row loops do not take (see kernels::FusedRowLoops::attend_row).
template <typename T>
void attend_row(const kernels::AttentionRow<T>& row, float* scores, float* sum, T* out) {
    // Hidden keys get -inf so that exp gives 0 for them. If every key is hidden, largest stays
    // -inf, and exp(-inf - -inf) is NaN for the whole row.
    constexpr float kHidden = -std::numeric_limits<float>::infinity();
    float largest = kHidden;
    for (std::int64_t j = 0; j < row.keys; ++j) {
        const bool hidden = j >= row.visible_keys || (row.padding != nullptr && row.padding[j * row.padding_stride]);
        if (hidden) {
            scores[j] = kHidden;
            continue;
        }
        // Rounded twice to match the separate steps: once for the raw score, once for the scaled
        // score.
        const float score = round_to<T>(round_to<T>(dot(row.query, row.keys_base + j * row.key_stride, row.d)) * row.scale);
        scores[j] = score;
        largest = std::max(largest, score);
    }
    float total = 0.0f;
    for (std::int64_t j = 0; j < row.keys; ++j) {
        // Subtracting the largest score keeps every exponential at most 1, so total cannot
        // overflow.
        scores[j] = std::exp(scores[j] - largest);
        total += scores[j];
    }
    std::fill(sum, sum + row.d, 0.0f);
    for (std::int64_t j = 0; j < row.keys; ++j) {
        // Each probability is rounded to T before it weights the values, as a stored softmax would
        // be. The weighted sum itself stays in f32 until the final conversion.
        const float p = round_to<T>(scores[j] / total);
        const T* v_row = row.values_base + j * row.value_stride;
        for (std::int64_t t = 0; t < row.d; ++t) sum[t] += p * static_cast<float>(v_row[t]);
    }
    for (std::int64_t t = 0; t < row.d; ++t) out[t] = T(sum[t]);
}

// Every query row of q over the threads, each widened to f32 with widen(in, out, d) and attended
// with attend(row, scores, sum, out). E is the element's storage type.
template <typename E, typename Widen, typename AttendRow>
void attend(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v, float scale,
            const AttentionMasking& masking, torch::Tensor& out, Widen widen, AttendRow attend_one) {
    const std::int64_t batch = q.size(0);
    const std::int64_t heads = q.size(1);
    const std::int64_t queries = q.size(2);
    const std::int64_t d = q.size(3);
    const std::int64_t kv_heads = k.size(1);
    const std::int64_t keys = k.size(2);
    // Grouped query heads: rep query heads share one key/value head. Example: 32 query heads over
    // 8 kv heads gives rep 4, so head 13 reads kv head 3.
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
    // The grain aims at about 16384 multiply-adds per task. Example: keys 64 and d 128 make 8192
    // per row, so the grain is 2. Once keys*d exceeds 16384, the grain is 1.
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(1, keys * d));
    parallel::parallel_for(0, units, grain, [&](std::int64_t begin, std::int64_t end) {
        // Scratch is allocated once per task and reused for every row in it.
        std::vector<float> query(static_cast<std::size_t>(d));
        std::vector<float> scores(static_cast<std::size_t>(keys));
        std::vector<float> sum(static_cast<std::size_t>(d));
        for (std::int64_t unit = begin; unit < end; ++unit) {
            // The query index varies fastest, then the head, then the batch. Example: with queries
            // 4 and heads 8, unit 37 gives i 1, h 1, b 1.
            const std::int64_t i = unit % queries;
            const std::int64_t h = (unit / queries) % heads;
            const std::int64_t b = unit / (queries * heads);
            const std::int64_t g = h / rep;
            widen(q_data + b * qs.batch + h * qs.head + i * qs.position, query.data(), d);
            // Causal masking sets the visible keys to min(keys, i+1). With padding, only batch b's
            // row pointer is passed, and key j is read at j times the column stride.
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
            // ((b*queries + i)*heads + h)*d places head h's d values side by side within output
            // row (b, i).
            attend_one(row, scores.data(), sum.data(), o + ((b * queries + i) * heads + h) * d);
        }
    });
}

}  // namespace

torch::Tensor fused_attention(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v, double scale,
                              const AttentionMasking& masking) {
    c10::InferenceMode inference;
    torch::Tensor out = torch::empty({q.size(0), q.size(2), q.size(1) * q.size(3)}, q.options());
    const float factor = static_cast<float>(scale);
    // with_row_loops reports whether it ran the callback for this type; false sends the work to
    // the scalar path.
    const bool vectorized = fused_detail::with_row_loops(q.scalar_type(), [&](const auto& loops, auto tag) {
        using E = std::remove_pointer_t<decltype(tag)>;
        attend<E>(q, k, v, factor, masking, out, loops.widen, loops.attend_row);
    });
    if (vectorized) return out;
    fused_detail::with_element_type(q.scalar_type(), [&](auto tag) {
        using T = decltype(tag);
        // Plain element-by-element widening for the scalar path.
        const auto widen = [](const T* in, float* row, std::int64_t n) {
            for (std::int64_t t = 0; t < n; ++t) row[t] = static_cast<float>(in[t]);
        };
        attend<T>(q, k, v, factor, masking, out, widen, &attend_row<T>);
    });
    return out;
}

}  // namespace tessalin
