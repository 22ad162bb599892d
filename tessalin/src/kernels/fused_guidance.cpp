/*
 * Two CFG-Zero* guidance routines, each a single-threaded loop over sequences. For each sequence
 * they first sum <c, u> and |u|^2 in f32, then write u * (st * (1 - cfg)) + c * cfg, rounded once
 * to the element type. fused_cfg_zero_star reads contiguous copies of its two inputs.
 * fused_guided_euler_step reads both halves of one strided velocity tensor and can apply the Euler
 * update to the state in the same pass.
 */
#include "kernels/fused_guidance.hpp"

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "kernels/fused_scalar.hpp"

namespace tessalin {

torch::Tensor fused_cfg_zero_star(const torch::Tensor& conditional, const torch::Tensor& unconditional, double cfg) {
    c10::InferenceMode inference;
    const torch::Tensor c = conditional.contiguous();
    const torch::Tensor u = unconditional.contiguous();
    torch::Tensor out = torch::empty_like(c, at::MemoryFormat::Contiguous);
    const std::int64_t rows = c.size(0);
    // A batch of 0 rows gives width 0, which avoids dividing by zero; the row loop then does
    // nothing.
    const std::int64_t width = rows > 0 ? c.numel() / rows : 0;
    // 1 - cfg is formed in double and narrowed to f32 once, outside the loops.
    const auto keep = static_cast<float>(1.0 - cfg);
    const auto gain = static_cast<float>(cfg);
    fused_detail::with_element_type(c.scalar_type(), [&](auto tag) {
        using T = decltype(tag);
        const T* cd = c.data_ptr<T>();
        const T* ud = u.data_ptr<T>();
        T* o = out.data_ptr<T>();
        for (std::int64_t r = 0; r < rows; ++r) {
            const T* cr = cd + r * width;
            const T* ur = ud + r * width;
            float dot = 0.0f;
            float square = 0.0f;
            for (std::int64_t i = 0; i < width; ++i) {
                const float cv = static_cast<float>(cr[i]);
                const float uv = static_cast<float>(ur[i]);
                dot += cv * uv;
                square += uv * uv;
            }
            // The 1e-8 keeps st finite for an all-zero u: dot is then 0, st is 0, and the output
            // is just c * cfg.
            const float st = dot / (square + 1e-8f);
            const float weight = st * keep;
            for (std::int64_t i = 0; i < width; ++i)
                o[r * width + i] = T(static_cast<float>(ur[i]) * weight + static_cast<float>(cr[i]) * gain);
        }
    });
    return out;
}

void fused_guided_euler_step(const torch::Tensor& velocity, double cfg, double dt, torch::Tensor& guided,
                             torch::Tensor& state) {
    c10::InferenceMode inference;
    const std::int64_t rows = guided.size(0);
    const std::int64_t frames = guided.size(1);
    const std::int64_t features = guided.size(2);
    const std::int64_t row_stride = velocity.stride(0);
    const std::int64_t frame_stride = velocity.stride(1);
    const std::int64_t feature_stride = velocity.stride(2);
    const auto keep = static_cast<float>(1.0 - cfg);
    const auto gain = static_cast<float>(cfg);
    // The tensor library rounds a scalar factor to the element type before it multiplies.
    const auto step = static_cast<float>(dt);
    const bool update = state.defined();
    fused_detail::with_element_type(guided.scalar_type(), [&](auto tag) {
        using T = decltype(tag);
        const T* v = velocity.data_ptr<T>();
        T* g = guided.data_ptr<T>();
        T* x = update ? state.data_ptr<T>() : nullptr;
        for (std::int64_t r = 0; r < rows; ++r) {
            const T* cr = v + r * row_stride;
            // The unconditional half starts rows rows later. Example, B = 2: sequence 1 reads
            // conditional row 1 and unconditional row 3.
            const T* ur = v + (r + rows) * row_stride;
            float dot = 0.0f;
            float square = 0.0f;
            // These loops fix the f32 summation order, features outer and frames inner; swapping
            // them changes how dot and square round.
            for (std::int64_t f = 0; f < features; ++f) {
                for (std::int64_t p = 0; p < frames; ++p) {
                    const std::int64_t at = p * frame_stride + f * feature_stride;
                    const float cv = static_cast<float>(cr[at]);
                    const float uv = static_cast<float>(ur[at]);
                    dot += cv * uv;
                    square += uv * uv;
                }
            }
            const float weight = (dot / (square + 1e-8f)) * keep;
            for (std::int64_t p = 0; p < frames; ++p) {
                for (std::int64_t f = 0; f < features; ++f) {
                    const std::int64_t at = p * frame_stride + f * feature_stride;
                    // guided and state are contiguous [B, P, D], so their index comes from the
                    // shape, while velocity is read through its own strides.
                    const std::int64_t out = (r * frames + p) * features + f;
                    const T value = T(static_cast<float>(ur[at]) * weight + static_cast<float>(cr[at]) * gain);
                    g[out] = value;
                    // value is the guided element already rounded to T. The state update rounds
                    // dt, then the product, then the difference, each to T.
                    if (update)
                        x[out] = T(static_cast<float>(x[out]) - fused_detail::round_to<T>(static_cast<float>(value) * fused_detail::round_to<T>(step)));
                }
            }
        }
    });
}

}  // namespace tessalin
