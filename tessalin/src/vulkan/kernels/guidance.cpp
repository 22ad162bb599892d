/*
 * Records one dispatch with a group per batch row that combines the velocity rows into the guided
 * velocity, passing cfg as gain and 1 - cfg as keep (cfg 2.0 gives 2 and -1). When an update is
 * given, the same dispatch also updates the state with the given step.
 */
#include "vulkan/kernels/guidance.hpp"

#include "vulkan/kernels/launch.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

struct GuidedStepPush {
    std::uint32_t batch;
    std::uint32_t frames;
    std::uint32_t features;
    std::uint32_t velocity_offset;
    std::uint32_t velocity_stride;
    std::uint32_t guided_offset;
    std::uint32_t state_offset;
    float gain;
    float keep;
    float step;
    std::uint32_t update;
};

}  // namespace

void record_guided_step(CommandStream& stream, const GuidedStep& step) {
    if (step.batch == 0) return;
    const Pipeline* pipeline = launch_pipeline(stream, shaders::guided_step, 3, sizeof(GuidedStepPush));
    if (pipeline == nullptr) return;
    // state_offset, step and update stay 0 unless an update is asked for.
    GuidedStepPush push{step.batch,
                        step.frames,
                        step.features,
                        element_index(step.velocity.offset),
                        step.velocity.row_stride,
                        element_index(step.guided.offset),
                        0,
                        static_cast<float>(step.cfg),
                        static_cast<float>(1.0 - step.cfg),
                        0.0f,
                        0};
    // Without an update the guided velocity's buffer stands in as the state, which the kernel then
    // leaves alone: a binding the shader may write is tracked as written.
    Binding state{step.guided.buffer, Access::ReadWrite};
    if (step.update) {
        state = Binding{step.update->state.buffer, Access::ReadWrite};
        push.state_offset = element_index(step.update->state.offset);
        push.step = static_cast<float>(step.update->step);
        push.update = 1;
    }
    stream.dispatch(*pipeline,
                    {Binding{step.velocity.buffer, Access::Read}, Binding{step.guided.buffer, Access::Write}, state},
                    push, Groups{step.batch, 1, 1});
}

}  // namespace tessalin::vulkan
