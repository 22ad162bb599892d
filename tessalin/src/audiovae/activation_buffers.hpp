#pragma once

// The two activation buffers of the audio VAE's time-major passes (the activation between stages,
// and each stage's work area), kept between calls and shared by the encoder and the decoder,
// which run one after the other: fresh memory costs a page fault per page on first touch, about
// a third of a second for the buffers of a minute of audio. A call that finds them in use by
// another call gets buffers of its own.

#include <cstdint>
#include <mutex>

#include <torch/types.h>

namespace tessalin {

class ActivationBuffers {
public:
    // Buffers of at least these many elements of `options`' type, held until the lease ends.
    struct Lease {
        torch::Tensor stream;
        torch::Tensor work;
        std::unique_lock<std::mutex> hold;
    };
    Lease lease(std::int64_t stream_elements, std::int64_t work_elements, const torch::TensorOptions& options);

private:
    std::mutex mutex_;
    torch::Tensor stream_;
    torch::Tensor work_;
};

// A [shape] view of the front of a buffer.
torch::Tensor buffer_view(const torch::Tensor& buffer, const std::vector<std::int64_t>& shape);

}  // namespace tessalin
