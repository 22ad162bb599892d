#pragma once

// The flow-matching decoder: the LocDiT estimator and the solver settings it is run with.

#include <cstdint>
#include <memory>

#include "config/config.hpp"
#include "locdit/local_dit.hpp"
#include "minicpm4/tree_module.hpp"

namespace tessalin {

class UnifiedCfm : public TreeModule {
public:
    UnifiedCfm(std::shared_ptr<VoxCpmLocDiTV2> estimator, std::uint64_t feat_dim, const VoxCpmDitConfig& dit_config);

    std::shared_ptr<VoxCpmLocDiTV2> estimator;
    std::uint64_t in_channels;  // F
    std::uint64_t feat_dim;     // F: the feature size of the solver state
    double sigma_min;
    double cfg_rate;  // inference_cfg_rate
    bool mean_mode;   // dit_mean_mode
};

}  // namespace tessalin
