/*
 * Allocates uninitialised weight tensors, sending large CPU ones to a dedicated huge-page
 * allocation and everything else to the tensor library.
 */
#include "tensor/weight_storage.hpp"


#include <algorithm>

#include "platform/large_allocation.hpp"

namespace tessalin {

torch::Tensor empty_weight_tensor(const std::vector<std::int64_t>& shape, const torch::TensorOptions& options) {
    if (options.device().is_cpu()) {
        std::size_t bytes = c10::elementSize(c10::typeMetaToScalarType(options.dtype()));
        // The byte count is the element size times every dimension, with a negative dimension
        // counting as zero; if allocate_large returns null the call falls through to torch::empty.
        for (const std::int64_t size : shape) bytes *= static_cast<std::size_t>(std::max<std::int64_t>(size, 0));
        if (bytes >= kLargeWeightBytes) {
            if (void* data = platform::allocate_large(bytes))
                return torch::from_blob(
                    data, shape, [bytes](void* p) { platform::release_large_allocation(p, bytes); }, options);
        }
    }
    return torch::empty(shape, options);
}

}  // namespace tessalin
