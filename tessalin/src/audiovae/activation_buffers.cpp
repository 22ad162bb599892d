/*
 * Lends out the kept stream and work buffers, grown or replaced whenever they are too small or of
 * another element type. Only a call that gets the mutex without waiting reuses the kept tensors
 * and stores back what it ends with. buffer_view then cuts a shaped view from a buffer's front.
 */
#include "audiovae/activation_buffers.hpp"

namespace tessalin {

ActivationBuffers::Lease ActivationBuffers::lease(std::int64_t stream_elements, std::int64_t work_elements,
                                                  const torch::TensorOptions& options) {
    // try_to_lock never blocks: while another lease holds the mutex, hold stays unlocked and this
    // lease gets fresh tensors that are never stored back.
    Lease lease{torch::Tensor(), torch::Tensor(), std::unique_lock(mutex_, std::try_to_lock)};
    if (lease.hold) {
        lease.stream = stream_;
        lease.work = work_;
    }
    const auto fits = [&](const torch::Tensor& buffer, std::int64_t elements) {
        return buffer.defined() && buffer.scalar_type() == options.dtype() && buffer.numel() >= elements;
    };
    if (!fits(lease.stream, stream_elements)) lease.stream = torch::empty({stream_elements}, options);
    if (!fits(lease.work, work_elements)) lease.work = torch::empty({work_elements}, options);
    if (lease.hold) {
        stream_ = lease.stream;
        work_ = lease.work;
    }
    return lease;
}

torch::Tensor buffer_view(const torch::Tensor& buffer, const std::vector<std::int64_t>& shape) {
    std::int64_t elements = 1;
    // The product of the sizes, e.g. {2, 3, 4} takes the buffer's first 24 elements, so the buffer
    // must hold at least that many.
    for (const std::int64_t size : shape) elements *= size;
    return buffer.narrow(0, 0, elements).view(shape);
}

}  // namespace tessalin
