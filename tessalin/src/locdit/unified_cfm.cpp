#include "locdit/unified_cfm.hpp"

#include <torch/torch.h>

namespace tessalin {

UnifiedCfm::UnifiedCfm(std::shared_ptr<VoxCpmLocDiTV2> estimator_, std::uint64_t feat_dim_,
                       const VoxCpmDitConfig& dit_config)
    : TreeModule("UnifiedCfm"),
      in_channels(feat_dim_),
      feat_dim(feat_dim_),
      sigma_min(static_cast<double>(dit_config.cfm_config.sigma_min)),
      cfg_rate(static_cast<double>(dit_config.cfm_config.inference_cfg_rate)),
      mean_mode(dit_config.dit_mean_mode) {
    estimator = register_module("estimator", std::move(estimator_));
}

}  // namespace tessalin
