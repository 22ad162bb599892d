#include "kernels/fused_guidance.hpp"

#include <c10/core/InferenceMode.h>
#include <torch/torch.h>

#include "kernels/fused_scalar.hpp"

namespace tessalin {

torch::Tensor fused_cfg_zero_star(const torch::Tensor& conditional, const torch::Tensor& unconditional, double cfg) {
    c10::InferenceMode inference;
    const torch::Tensor c = conditional.contiguous();
    const torch::Tensor u = unconditional.contiguous();
    torch::Tensor out = torch::empty_like(c, at::MemoryFormat::Contiguous);
    const std::int64_t rows = c.size(0);
    const std::int64_t width = rows > 0 ? c.numel() / rows : 0;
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
            const float st = dot / (square + 1e-8f);
            const float weight = st * keep;
            for (std::int64_t i = 0; i < width; ++i)
                o[r * width + i] = T(static_cast<float>(ur[i]) * weight + static_cast<float>(cr[i]) * gain);
        }
    });
    return out;
}

}  // namespace tessalin
