/*
 * Generates on the CPU by running generate_on with a factory that builds a CpuGeneration for each
 * schedule and set of knobs, using the settings' guidance scale. All of it runs inside
 * InferenceMode, so no autograd history is kept, and inside guard_library_call under the label
 * "generating speech".
 */
#include "voxcpm2/model/generate.hpp"

#include <c10/core/InferenceMode.h>

#include "error/guard.hpp"
#include "voxcpm2/model/cpu_generation.hpp"
#include "voxcpm2/model/generation_loop.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {

Result<GenerateOutput> VoxCpm2Model::generate(const ModelInputs& inputs, const GenerateSettings& settings,
                                              const CancelPoller& cancel, ProgressTracker* progress,
                                              std::optional<std::vector<std::uint64_t>> prefill_lengths) const {
    return guard_library_call("generating speech", [&]() -> Result<GenerateOutput> {
        c10::InferenceMode inference;
        const auto on_cpu = [&](const TimeSchedule& schedule, const SamplerKnobs& knobs) -> Result<CpuGeneration> {
            return CpuGeneration(*this, schedule, knobs, settings.guidance_scale);
        };
        return generate_on(on_cpu, inputs, settings, cancel, progress, prefill_lengths);
    });
}

}  // namespace tessalin
