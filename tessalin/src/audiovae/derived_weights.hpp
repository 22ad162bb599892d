#pragma once

// Weights a time-major pass derives from a module's parameters (rearranged, widened, repeated),
// kept between calls and derived again whenever a parameter has been replaced or written since:
// its storage or its version counter changed. Parameters made under inference mode keep no
// version, so nothing derived from them is kept.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <torch/types.h>

#include "audiovae/parameter_version.hpp"

namespace tessalin {

template <class Weights>
class DerivedWeights {
public:
    // The weights `derive` makes from `parameters`, the kept ones while those are unchanged.
    template <class Derive>
    std::shared_ptr<const Weights> get(const std::vector<torch::Tensor>& parameters, Derive&& derive) const {
        std::vector<std::pair<const void*, std::int64_t>> key;
        bool keepable = true;
        for (const torch::Tensor& p : parameters) {
            key.emplace_back(p.data_ptr(), parameter_version(p));
            keepable = keepable && key.back().second >= 0;
        }
        const std::lock_guard lock(mutex_);
        if (cached_ && key == key_) return cached_;
        std::shared_ptr<const Weights> made = derive();
        if (keepable) {
            key_ = std::move(key);
            cached_ = made;
        }
        return made;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<const void*, std::int64_t>> key_;
    mutable std::shared_ptr<const Weights> cached_;
};

}  // namespace tessalin
