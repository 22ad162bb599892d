// The VoxCPM2 model's passes on the device against the CPU's, on a tiny float32 model with random
// weights: the patch encoder, the estimator pass and its guided velocity, whole patch solves with
// each integrator, the prefill of both language models (padded batches too), their updates step
// after step and the stop head; the same bits every time; f16 weights close to the f32 result;
// and the dispatches one patch takes with the real model's layer counts.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "minicpm4/primitives.hpp"
#include "support/child_process.hpp"
#include "tools/model_folder_writer.hpp"
#include "voxcpm2/model/generation_state.hpp"
#include "voxcpm2/model/patch_solver.hpp"
#include "voxcpm2/model/patch_solver_loop.hpp"
#include "voxcpm2/model/prefill_plan.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "vulkan/support/stream_test.hpp"
#include "vulkan/support/tensor_values.hpp"
#include "vulkan/support/vulkan_harness.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"
#include "vulkan/voxcpm2/generate.hpp"
#include "vulkan/voxcpm2/generation_state.hpp"
#include "vulkan/voxcpm2/patch_solver.hpp"
#include "vulkan/voxcpm2/voxcpm2_model.hpp"

namespace tessalin::vulkan::voxcpm2_passes_test {
namespace {

using testing::read_rows;
using testing::read_tensor;
using testing::relative_error;
using testing::same_bits;
using testing::upload_tensor;

// The largest relative_error that any f32 comparison between a device pass and its CPU counterpart
// in this file may reach.
constexpr double kTolerance = 2e-6;
// The guidance value given to every CPU and device patch solver below, so each guided velocity is
// compared at the same setting.
constexpr double kGuidance = 2.0;

// Builds the tiny model from the tiny folder config, letting `change` edit the config first. The
// fixed seed makes every call with the same change give the same random weights, so two calls
// build twin models. It checks with EXPECT rather than ASSERT because gtest's ASSERT macros need a
// function returning void.
std::shared_ptr<VoxCpm2Model> tiny_model(const std::function<void(VoxCpm2Config&)>& change = {}) {
    auto config = VoxCpm2Config::from_json(model_folder_config_json(ModelFolderSize::Tiny));
    EXPECT_TRUE(config.has_value());
    if (change) change(*config);
    torch::manual_seed(3);  // before the build too: some parameters are drawn as it makes them
    auto model = VoxCpm2Model::build(*config, ComputeDevice{c10::Device(c10::kCPU), c10::kFloat});
    EXPECT_TRUE(model.has_value());
    // Runs after the seed, so any values it draws are fixed per call as well.
    EXPECT_TRUE((*model)->initialize_unloaded_parameters({}).has_value());
    return *model;
}

// A model tree and its passes on the device, with its weights in `type`.
struct Passes {
    // The host model: the reference every device pass is compared with, and the tree the device
    // weights are uploaded from.
    std::shared_ptr<VoxCpm2Model> cpu;
    // Declared before `device`, so members are destroyed in reverse order: the device model first,
    // then these weights, then the host model.
    DeviceWeights weights;
    std::unique_ptr<DeviceVoxCpm2Model> device;

    // Uploads the host tree into `type` (F16 stores the f32 weights at half precision), then
    // builds the device passes over those weights. Failures are reported with their message
    // through EXPECT.
    Passes(Device& device_, CommandStream& stream, std::shared_ptr<VoxCpm2Model> model, ElementType type)
        : cpu(std::move(model)) {
        auto uploaded = upload_tree(device_, stream, *cpu, type);
        EXPECT_TRUE(uploaded.has_value()) << uploaded.error().message();
        weights = std::move(*uploaded);
        auto made = DeviceVoxCpm2Model::create(*cpu, weights);
        EXPECT_TRUE(made.has_value()) << made.error().message();
        device = std::move(*made);
    }
    // Width, frames and features are H, P and D in the [B, H] and [B, P, D] shapes used
    // throughout.
    std::int64_t width() const { return static_cast<std::int64_t>(cpu->config.lm_config.hidden_size); }
    std::int64_t frames() const { return static_cast<std::int64_t>(cpu->config.patch_size); }
    std::int64_t features() const { return static_cast<std::int64_t>(cpu->config.feat_dim); }
};

// The fixture supplies `device_` and `stream_`, which every TEST_F here shares.
class VoxCpm2Passes : public testing::StreamTest {};

TEST_F(VoxCpm2Passes, PatchEncoderMatchesTheCpuForEveryCount) {
    torch::manual_seed(51);
    Passes passes(*device_, *stream_, tiny_model(), ElementType::F32);
    const VoxCpm2Model& m = *passes.cpu;
    // Counts that grow and shrink: the summary tokens are written for the largest one only.
    for (std::int64_t count : {2, 5, 3, 1}) {
        SCOPED_TRACE(count);
        // Patches shaped [1, count, P, D]: one sequence of `count` patches, as the CPU encoder
        // takes them.
        const torch::Tensor patches = torch::randn({1, count, passes.frames(), passes.features()});
        // The CPU reference is the encoder followed by its projection to the language model,
        // flattened to one row of width H per patch.
        const torch::Tensor expected = m.enc_to_lm_proj->forward(*m.feat_encoder->forward(patches)).reshape({count, -1});
        DeviceBuffer in = upload_tensor(*stream_, patches);
        // A zeroed output buffer, so a pass that wrote nothing cannot match by accident.
        DeviceBuffer out = upload_tensor(*stream_, torch::zeros({count, passes.width()}));
        const auto n = static_cast<std::uint32_t>(count);
        const Activations features = Activations::packed(out.view(), n, static_cast<std::uint32_t>(passes.width()));
        // The device encoder reads the patches as count·P consecutive rows of D features (count 5
        // gives 5·P rows), plus the patch count n, so it can tell where each patch's frames end.
        ASSERT_TRUE(passes.device->feat_encoder
                        .forward(*stream_,
                                 Activations::packed(in.view(), n * static_cast<std::uint32_t>(passes.frames()),
                                                     static_cast<std::uint32_t>(passes.features())),
                                 n, features)
                        .has_value());
        EXPECT_LE(relative_error(read_rows(*stream_, features), expected), kTolerance);
    }
}

// What a patch is solved from: both language models' states and the previous patch, on the
// host (the residual state both before and after its final norm) and on the device.
struct PatchConditions {
    // The field order fixes both the order of the random draws and the initialization order.
    // `res_hidden` needs `residual` to be initialized first, so these fields must not be
    // reordered.
    torch::Tensor lm_hidden;  // [B, H]
    torch::Tensor residual;   // [B, H], before the final norm
    // The residual state after residual_lm's final norm: the form the CPU solver is given. The
    // device solver takes the pre-norm `residual` instead.
    torch::Tensor res_hidden;
    torch::Tensor previous;  // [B, P, D]
    DeviceBuffer lm_buffer;
    DeviceBuffer residual_buffer;
    DeviceBuffer patch_buffer;

    // Scaling the residual by 2 keeps the norm in res_hidden from acting on unit-variance input
    // alone. All the buffers are uploads of the host tensors above.
    PatchConditions(CommandStream& stream, const Passes& passes, std::int64_t batch)
        : lm_hidden(torch::randn({batch, passes.width()})),
          residual(torch::randn({batch, passes.width()}) * 2.0),
          res_hidden(passes.cpu->residual_lm->norm->forward(residual)),
          previous(torch::randn({batch, passes.frames(), passes.features()})),
          lm_buffer(upload_tensor(stream, lm_hidden)),
          residual_buffer(upload_tensor(stream, residual)),
          patch_buffer(upload_tensor(stream, previous)) {}

    std::uint32_t batch() const { return static_cast<std::uint32_t>(lm_hidden.size(0)); }
    Activations lm() const { return Activations::packed(lm_buffer.view(), batch(), lm_hidden.size(1)); }
    Activations stream_rows() const { return Activations::packed(residual_buffer.view(), batch(), residual.size(1)); }
    // The previous patch as B·P rows of D features, frame-major, the layout the device solver
    // reads and writes.
    Activations patch() const {
        return Activations::packed(patch_buffer.view(), batch() * previous.size(1), previous.size(2));
    }
};

// The start noise the CPU's solver draws after manual_seed(seed), frame-major.
torch::Tensor start_noise(std::uint64_t seed, const torch::Tensor& previous) {
    // Reseeding makes these values the ones the CPU solver draws when it is seeded the same way
    // just before begin. The noise is drawn as [B, D, P] and transposed to a contiguous [B, P, D].
    // With B=2 this is 2·P rows of D values.
    torch::manual_seed(seed);
    return torch::randn({previous.size(0), previous.size(2), previous.size(1)}).transpose(1, 2).contiguous();
}

TEST_F(VoxCpm2Passes, EstimatorPassAndGuidedVelocityMatchTheCpu) {
    // Both estimator modes are run, each on a freshly built model with the mode set in its config.
    for (bool mean_mode : {false, true}) {
        SCOPED_TRACE(mean_mode ? "mean mode" : "one step size");
        Passes passes(*device_, *stream_, tiny_model([&](VoxCpm2Config& c) { c.dit_config.dit_mean_mode = mean_mode; }),
                      ElementType::F32);
        const VoxCpm2Model& m = *passes.cpu;
        // Seeded after the model build, so the conditions come from this seed and not from the
        // generator state tiny_model leaves.
        torch::manual_seed(52);
        PatchConditions conditions(*stream_, passes, 3);
        const TimeSchedule schedule = *time_schedule(SamplerKnobs{}, 5);
        const SamplerKnobs knobs{};
        PatchSolver cpu(m, schedule, knobs, kGuidance);
        auto device = DevicePatchSolver::create(*stream_, *passes.device, schedule, knobs, kGuidance);
        ASSERT_TRUE(device.has_value()) << device.error().message();
        // The device gets seed 7's noise as explicit host values; the reseed below makes the CPU
        // draw the same numbers inside its begin.
        const torch::Tensor noise = start_noise(7, conditions.previous);
        ASSERT_TRUE(device->begin(conditions.lm(), conditions.stream_rows(), conditions.patch(),
                                  testing::host_floats(noise))
                        .has_value());
        torch::manual_seed(7);
        // The last argument is false here; the zero-start test passes true while the device gets
        // an empty start.
        ASSERT_TRUE(cpu.begin(conditions.lm_hidden, conditions.res_hidden, conditions.previous, false).has_value());

        // The schedule's last interval supplies the t and dt at which both velocities are
        // evaluated once.
        const SolverInterval interval = solver_intervals(schedule).back();
        auto v = device->velocity(PatchPoint::State, interval.t, interval.dt, false);
        ASSERT_TRUE(v.has_value()) << v.error().message();
        auto expected_v = cpu.velocity(PatchPoint::State, interval.t, interval.dt, false);
        ASSERT_TRUE(expected_v.has_value());

        // The estimator's own pass over the doubled batch, before the guidance.
        const torch::Tensor mu = torch::cat({m.lm_to_dit_proj->forward(conditions.lm_hidden),
                                             m.res_to_dit_proj->forward(conditions.res_hidden)},
                                            1);
        const torch::Tensor mu_in = torch::cat({mu, torch::zeros_like(mu)});
        const torch::Tensor cond = conditions.previous.transpose(1, 2);
        // The estimator receives the step size only in mean mode; otherwise it gets 0.
        const double dt = mean_mode ? interval.dt : 0.0;
        // One value per row of the doubled batch: 6 = 2 × the batch of 3.
        auto prefix = m.feat_decoder->estimator->prepare_prefix(mu_in, torch::cat({cond, cond}),
                                                                torch::full({6}, static_cast<float>(dt)));
        ASSERT_TRUE(prefix.has_value());
        // The same noise for both halves, transposed to feature-major as the CPU estimator takes
        // it.
        auto raw = m.feat_decoder->estimator->forward(torch::cat({noise, noise}).transpose(1, 2),
                                                      torch::full({6}, static_cast<float>(interval.t)), *prefix);
        ASSERT_TRUE(raw.has_value());
        // After velocity(), the device estimator's output buffer still holds the raw doubled pass,
        // so it can be checked apart from the guided result.
        const torch::Tensor device_raw = read_rows(*stream_, passes.device->feat_decoder.estimator().velocity());
        EXPECT_LE(relative_error(device_raw, raw->transpose(1, 2).reshape({-1, passes.features()})), kTolerance);
        // The CPU velocity is compared frame-major. It is used as is when its shape already equals
        // the patch's, and is transposed otherwise.
        const torch::Tensor frame_major = expected_v->sizes() == conditions.previous.sizes()
                                              ? *expected_v
                                              : expected_v->transpose(1, 2);
        EXPECT_LE(relative_error(read_rows(*stream_, v->values()), frame_major.reshape({-1, passes.features()})),
                  kTolerance);
    }
}

TEST_F(VoxCpm2Passes, PatchSolvesMatchTheCpuWithEveryIntegrator) {
    Passes passes(*device_, *stream_, tiny_model(), ElementType::F32);
    torch::manual_seed(53);
    PatchConditions conditions(*stream_, passes, 2);
    // A 6-step schedule is shared by every integrator and vnorm setting.
    const TimeSchedule schedule = *time_schedule(SamplerKnobs{}, 6);
    for (OdeSolver integrator : {OdeSolver::Euler, OdeSolver::Midpoint, OdeSolver::Ab2}) {
        for (bool vnorm : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(integrator)) + (vnorm ? " with the vnorm line" : ""));
            SamplerKnobs knobs;
            knobs.log_vnorm = vnorm;
            knobs.solver = integrator;
            PatchSolver cpu(*passes.cpu, schedule, knobs, kGuidance);
            // Seed 8 both here and in start_noise below, so the CPU and device solves start from
            // the same noise.
            torch::manual_seed(8);
            ASSERT_TRUE(cpu.begin(conditions.lm_hidden, conditions.res_hidden, conditions.previous, false).has_value());
            // solve_patch_on drives the solver through every interval of the schedule with these
            // knobs.
            ASSERT_TRUE(solve_patch_on(cpu, schedule, knobs).has_value());

            auto device = DevicePatchSolver::create(*stream_, *passes.device, schedule, knobs, kGuidance);
            ASSERT_TRUE(device.has_value());
            // Each solve starts from the same previous patch: the state is solved in place.
            DeviceBuffer patch = upload_tensor(*stream_, conditions.previous);
            // The solve writes the result into x, so this fresh upload is both its input and the
            // place the solved patch is read from.
            const Activations x = Activations::packed(patch.view(), conditions.patch().rows, conditions.patch().cols);
            ASSERT_TRUE(device->begin(conditions.lm(), conditions.stream_rows(), x,
                                      testing::host_floats(start_noise(8, conditions.previous)))
                            .has_value());
            ASSERT_TRUE(solve_patch_on(*device, schedule, knobs).has_value());
            EXPECT_LE(relative_error(read_rows(*stream_, x), cpu.patch().reshape({-1, passes.features()})), kTolerance);
        }
    }
}

TEST_F(VoxCpm2Passes, ZeroStartsAndRefusedStarts) {
    Passes passes(*device_, *stream_, tiny_model(), ElementType::F32);
    torch::manual_seed(54);
    PatchConditions conditions(*stream_, passes, 1);
    const TimeSchedule schedule = *time_schedule(SamplerKnobs{}, 4);
    PatchSolver cpu(*passes.cpu, schedule, SamplerKnobs{}, kGuidance);
    // true asks the CPU solver for a zero start; the device's matching request is the empty start
    // given below.
    ASSERT_TRUE(cpu.begin(conditions.lm_hidden, conditions.res_hidden, conditions.previous, true).has_value());
    ASSERT_TRUE(solve_patch_on(cpu, schedule, SamplerKnobs{}).has_value());
    auto device = DevicePatchSolver::create(*stream_, *passes.device, schedule, SamplerKnobs{}, kGuidance);
    ASSERT_TRUE(device.has_value());
    // Three values, where a patch of batch 1 needs P·D; the device must refuse it before recording
    // anything.
    const std::vector<float> short_start(3, 0.0f);
    const auto refused = device->begin(conditions.lm(), conditions.stream_rows(), conditions.patch(), short_start);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "the start of a patch must hold as many values as the patch");
    // An empty start is accepted and must solve to the CPU's zero-start patch.
    ASSERT_TRUE(device->begin(conditions.lm(), conditions.stream_rows(), conditions.patch(), {}).has_value());
    ASSERT_TRUE(solve_patch_on(*device, schedule, SamplerKnobs{}).has_value());
    // The device solves in place, so the result is read from the conditions' own patch buffer.
    EXPECT_LE(relative_error(read_rows(*stream_, conditions.patch()), cpu.patch().reshape({-1, passes.features()})),
              kTolerance);
}

// Prompts of `tokens` text positions each with an audio patch at position 1, right-padded into
// one batch.
ModelInputs prompts(const VoxCpm2Model& model, const std::vector<std::int64_t>& tokens) {
    const auto p = static_cast<std::int64_t>(model.config.patch_size);
    const auto d = static_cast<std::int64_t>(model.config.feat_dim);
    std::int64_t longest = 0;
    // Each prompt takes tokens+1 positions (its text plus the audio position). For {6, 2, 4} the
    // rows fill 7, 3 and 5 of 7 positions.
    for (std::int64_t t : tokens) longest = std::max(longest, t + 1);
    const auto b = static_cast<std::int64_t>(tokens.size());
    // All four inputs start at zero, so the positions past each prompt's length are left as
    // padding.
    ModelInputs in{torch::zeros({b, longest}, torch::kInt64), torch::zeros({b, longest}), torch::zeros({b, longest, p, d}),
                   torch::zeros({b, longest})};
    for (std::int64_t r = 0; r < b; ++r) {
        const std::int64_t s = tokens[r] + 1;
        // Random text ids in [200, 300), which stay inside the tiny embedding table.
        in.text_tokens[r].narrow(0, 0, s).copy_(torch::randint(200, 300, {s}, torch::kInt64));
        // Position 1 is the audio position: its token id is 0, its text mask is 0, its audio mask
        // is 1, and it holds a random patch.
        in.text_tokens[r][1] = 0;
        in.text_mask[r].narrow(0, 0, s).fill_(1.0);
        in.text_mask[r][1] = 0.0;
        in.audio_mask[r][1] = 1.0;
        in.audio_feats[r][1] = torch::randn({p, d});
    }
    return in;
}

PrefillPlan plan_of(const VoxCpm2Model& model, const ModelInputs& in, std::optional<std::vector<std::uint64_t>> lengths,
                    std::uint64_t max_steps) {
    const auto sizes = in.text_tokens.sizes();
    // The plan comes from the batch shape [B, S], the step limit, the model's max_length and the
    // optional per-prompt lengths.
    auto plan = plan_prefill(std::span<const std::int64_t>(sizes.data(), sizes.size()), max_steps,
                             model.config.max_length, lengths);
    EXPECT_TRUE(plan.has_value());
    return *plan;
}

// The CPU's generation steps written out as CpuGeneration takes them, with the solver's start
// drawn after manual_seed(100 + step); and the same on the device.
struct Trace {
    // One entry per generation step, holding the patch solved at that step and the stop logits
    // computed from the state before that step's update.
    std::vector<torch::Tensor> patches;  // [B, P, D] each
    std::vector<torch::Tensor> stops;    // [B, 2] each
    // The states after the last step. res_hidden is always taken after the residual model's final
    // norm.
    torch::Tensor lm_hidden;
    torch::Tensor res_hidden;
};

// Both traces must use this same schedule length, or their patches differ.
constexpr int kSolverSteps = 5;

// Each step solves a patch from the previous one, records stop logits from the current lm_hidden,
// then encodes the new patch. That encoding is fed to the base model at its cache's next position
// and, fused with the new lm_hidden, to the residual model at its own next position.
Trace cpu_trace(const VoxCpm2Model& m, const ModelInputs& in, const PrefillPlan& plan, int steps) {
    Trace trace;
    auto state = prefill_on_cpu(m, in, plan);
    EXPECT_TRUE(state.has_value()) << state.error().message();
    const TimeSchedule schedule = *time_schedule(SamplerKnobs{}, kSolverSteps);
    PatchSolver solver(m, schedule, SamplerKnobs{}, kGuidance);
    for (int k = 0; k < steps; ++k) {
        torch::manual_seed(100 + k);
        EXPECT_TRUE(solver.begin(state->lm_hidden, state->res_hidden, state->prefix_cond, false).has_value());
        EXPECT_TRUE(solve_patch_on(solver, schedule, SamplerKnobs{}).has_value());
        // The solved patch becomes the condition for the next step's solve.
        state->prefix_cond = solver.patch();
        trace.patches.push_back(state->prefix_cond);
        trace.stops.push_back(m.stop_head->forward(tessalin::silu(m.stop_proj->forward(state->lm_hidden))));
        const torch::Tensor curr =
            m.enc_to_lm_proj->forward(*m.feat_encoder->forward(state->prefix_cond.unsqueeze(1))).squeeze(1);
        const std::uint64_t position = *state->base_cache.next_position();
        state->lm_hidden = m.fsq_layer->forward(
            *m.base_lm->forward_step(curr, position, state->base_cache.layers(), state->padding_mask));
        // The residual model's input joins the updated lm_hidden with the encoded patch, in that
        // order.
        const torch::Tensor residual_in = m.fusion_concat_proj->forward(torch::cat({state->lm_hidden, curr}, 1));
        const std::uint64_t residual_position = *state->residual_cache.next_position();
        state->res_hidden = *m.residual_lm->forward_step(residual_in, residual_position, state->residual_cache.layers(),
                                                        state->padding_mask);
    }
    trace.lm_hidden = state->lm_hidden;
    trace.res_hidden = state->res_hidden;
    return trace;
}

Trace device_trace(CommandStream& stream, Passes& passes, const ModelInputs& in, const PrefillPlan& plan, int steps) {
    Trace trace;
    DeviceVoxCpm2Model& model = *passes.device;
    // Device prefill keeps the residual state before its final norm, which is why the solver below
    // is given state->residual.
    auto state = prefill(stream, model, in, plan);
    EXPECT_TRUE(state.has_value()) << state.error().message();
    const TimeSchedule schedule = *time_schedule(SamplerKnobs{}, kSolverSteps);
    auto solver = DevicePatchSolver::create(stream, model, schedule, SamplerKnobs{}, kGuidance);
    EXPECT_TRUE(solver.has_value());
    // A zeroed B×2 buffer for the stop logits, reused at every step.
    DeviceBuffer logits = upload_tensor(stream, torch::zeros({state->batch, 2}));
    const Activations logit_rows = Activations::packed(logits.view(), state->batch, 2);
    const std::vector<std::int64_t> patch_shape{state->batch, passes.frames(), passes.features()};
    for (int k = 0; k < steps; ++k) {
        // The empty tensor only supplies the shape. Seed 100+k matches the CPU trace, and since
        // each trace reseeds before every draw, the order in which the two traces run does not
        // matter.
        const torch::Tensor noise = start_noise(100 + k, torch::empty(patch_shape));
        EXPECT_TRUE(solver->begin(state->lm_hidden, state->residual, state->patch, testing::host_floats(noise)));
        EXPECT_TRUE(solve_patch_on(*solver, schedule, SamplerKnobs{}).has_value());
        trace.patches.push_back(read_rows(stream, state->patch).reshape(patch_shape));
        // Stop logits are recorded before the update, matching the CPU trace's order.
        EXPECT_TRUE(model.record_stop_logits(stream, state->lm_hidden, logit_rows).has_value());
        trace.stops.push_back(read_rows(stream, logit_rows));
        EXPECT_TRUE(record_language_model_update(stream, model, *state).has_value());
    }
    trace.lm_hidden = read_rows(stream, state->lm_hidden);
    // The device residual state is pre-norm, so it is normed into this fresh buffer for comparison
    // with the CPU's normed res_hidden.
    DeviceBuffer normed = upload_tensor(stream, torch::zeros({state->batch, passes.width()}));
    const Activations normed_rows = Activations::packed(normed.view(), state->batch, state->residual.cols);
    model.residual_lm.record_norm(stream, state->residual, normed_rows);
    trace.res_hidden = read_rows(stream, normed_rows);
    return trace;
}

// Compares step by step, then the final states. The ASSERT on the step count stops early before
// indexing mismatched vectors.
void expect_close(const Trace& got, const Trace& expected, double tolerance) {
    ASSERT_EQ(got.patches.size(), expected.patches.size());
    for (std::size_t k = 0; k < got.patches.size(); ++k) {
        EXPECT_LE(relative_error(got.patches[k], expected.patches[k]), tolerance) << "patch " << k;
        EXPECT_LE(relative_error(got.stops[k], expected.stops[k]), tolerance) << "stop logits " << k;
    }
    EXPECT_LE(relative_error(got.lm_hidden, expected.lm_hidden), tolerance);
    EXPECT_LE(relative_error(got.res_hidden, expected.res_hidden), tolerance);
}

TEST_F(VoxCpm2Passes, PrefillAndStepsMatchTheCpuPaddedOrNot) {
    Passes passes(*device_, *stream_, tiny_model(), ElementType::F32);
    struct Case {
        const char* what;
        std::vector<std::int64_t> tokens;
        bool lengths;
    };
    // Covers one unpadded prompt, equal lengths given explicitly, and three lengths whose shorter
    // rows are right-padded.
    const Case cases[] = {
        {"one prompt", {6}, false},
        {"prompts of one length with their lengths", {4, 4}, true},
        {"prompts of three lengths", {6, 2, 4}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same seed per case, so each case's inputs are fixed independent of the cases before
        // it.
        torch::manual_seed(55);
        const ModelInputs in = prompts(*passes.cpu, c.tokens);
        std::optional<std::vector<std::uint64_t>> lengths;
        if (c.lengths) {
            lengths.emplace();
            // The lengths count the audio position too: tokens {6, 2, 4} give {7, 3, 5}.
            for (std::int64_t t : c.tokens) lengths->push_back(static_cast<std::uint64_t>(t + 1));
        }
        // Room for 8 steps, of which 3 are traced on both sides.
        const PrefillPlan plan = plan_of(*passes.cpu, in, lengths, 8);
        expect_close(device_trace(*stream_, passes, in, plan, 3), cpu_trace(*passes.cpu, in, plan, 3), kTolerance);
    }
}

TEST_F(VoxCpm2Passes, PrefillRefusesInputsOfAnotherPlanAndTokensOffTheTable) {
    Passes passes(*device_, *stream_, tiny_model(), ElementType::F32);
    torch::manual_seed(56);
    ModelInputs in = prompts(*passes.cpu, {3, 2});
    // A plan made for a single prompt of 6 positions, while `in` is 2 prompts of 4.
    const PrefillPlan other = plan_of(*passes.cpu, prompts(*passes.cpu, {5}), std::nullopt, 4);
    auto refused = prefill(*stream_, *passes.device, in, other);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "the model inputs do not match their prefill plan");
    // The tiny table has 512 rows (ids 0 to 511), so 512 is the first id past its end. The plan
    // below is rebuilt from `in`, so only the token is wrong.
    in.text_tokens[1][2] = 512;
    refused = prefill(*stream_, *passes.device, in, plan_of(*passes.cpu, in, std::nullopt, 4));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "token id 512 lies outside the embedding table of 512 rows");
}

TEST_F(VoxCpm2Passes, GiveTheSameBitsEveryTimeAndStayCloseWithF16Weights) {
    Passes f16(*device_, *stream_, tiny_model(), ElementType::F16);
    torch::manual_seed(57);
    const ModelInputs in = prompts(*f16.cpu, {5, 3});
    // The lengths are tokens+1: {5, 3} give {6, 4}.
    const PrefillPlan plan = plan_of(*f16.cpu, in, std::vector<std::uint64_t>{6, 4}, 4);
    const Trace first = device_trace(*stream_, f16, in, plan, 2);
    // A second run on the same device state must repeat the first bit for bit.
    const Trace second = device_trace(*stream_, f16, in, plan, 2);
    for (std::size_t k = 0; k < first.patches.size(); ++k) {
        EXPECT_TRUE(same_bits(first.patches[k], second.patches[k])) << k;
        EXPECT_TRUE(same_bits(first.stops[k], second.stops[k])) << k;
    }
    EXPECT_TRUE(same_bits(first.res_hidden, second.res_hidden));

    // The reference is the f32 CPU model the f16 weights were uploaded from.
    const Trace exact = cpu_trace(*f16.cpu, in, plan, 2);
    const torch::Tensor got = torch::cat({torch::cat(first.patches).reshape({-1}), first.res_hidden.reshape({-1})});
    const torch::Tensor expected = torch::cat({torch::cat(exact.patches).reshape({-1}), exact.res_hidden.reshape({-1})});
    // Checked before the dB figure, which a non-finite value would make meaningless.
    ASSERT_TRUE(torch::isfinite(got).all().item<bool>());
    const double db = testing::error_db(got, expected);
    std::printf("VoxCPM2 prefill and 2 patches, f16 weights against the f32 CPU: %.1f dB\n", db);
    EXPECT_LT(db, -40.0);
}

TEST_F(VoxCpm2Passes, OnePatchTakesAFewHundredDispatchesWithTheRealLayerCounts) {
    // The real model's depths (24 base layers, 8 residual, 4 in the encoder and the estimator) at
    // the tiny widths, and its 7 solver intervals (6 evaluated).
    Passes passes(*device_, *stream_, tiny_model([](VoxCpm2Config& c) {
                      c.lm_config.num_hidden_layers = 24;
                      c.residual_lm_num_layers = 8;
                      c.encoder_config.num_layers = 4;
                      c.dit_config.num_layers = 4;
                  }),
                  ElementType::F16);
    torch::manual_seed(58);
    const ModelInputs in = prompts(*passes.cpu, {6});
    const PrefillPlan plan = plan_of(*passes.cpu, in, std::nullopt, 4);
    DeviceVoxCpm2Model& model = *passes.device;
    const TimeSchedule schedule = *time_schedule(SamplerKnobs{}, 7);
    // Returns the dispatches counted since the last reset and resets, so each call measures only
    // the work recorded since the previous call.
    const auto dispatches = [&] {
        const std::uint64_t count = stream_->counters().dispatches;
        stream_->reset_counters();
        return count;
    };
    stream_->reset_counters();
    auto state = prefill(*stream_, model, in, plan);
    ASSERT_TRUE(state.has_value());
    const std::uint64_t prefill_dispatches = dispatches();
    auto solver = DevicePatchSolver::create(*stream_, model, schedule, SamplerKnobs{}, kGuidance);
    ASSERT_TRUE(solver.has_value());
    // Dispatches recorded while the solver is created, counted apart from the per-patch work.
    const std::uint64_t time_dispatches = dispatches();
    DeviceBuffer logits = upload_tensor(*stream_, torch::zeros({1, 2}));
    // A reset after the logits upload keeps any upload work out of the count for begin.
    stream_->reset_counters();
    ASSERT_TRUE(solver->begin(state->lm_hidden, state->residual, state->patch, {}).has_value());
    const std::uint64_t begin_dispatches = dispatches();
    ASSERT_TRUE(solve_patch_on(*solver, schedule, SamplerKnobs{}).has_value());
    const std::uint64_t solve_dispatches = dispatches();
    ASSERT_TRUE(model.record_stop_logits(*stream_, state->lm_hidden, Activations::packed(logits.view(), 1, 2)));
    const std::uint64_t stop_dispatches = dispatches();
    ASSERT_TRUE(record_language_model_update(*stream_, model, *state).has_value());
    const std::uint64_t update_dispatches = dispatches();
    ASSERT_TRUE(stream_->wait().has_value());
    // The per-patch cost is the start, the solve, the stop head and the update; prefill and solver
    // creation are excluded.
    const std::uint64_t patch = begin_dispatches + solve_dispatches + stop_dispatches + update_dispatches;
    std::printf("dispatches: prefill %llu, time tokens of a generation %llu; per patch %llu: its start %llu, "
                "6 guided velocities %llu, stop head %llu, language models' update %llu\n",
                static_cast<unsigned long long>(prefill_dispatches), static_cast<unsigned long long>(time_dispatches),
                static_cast<unsigned long long>(patch), static_cast<unsigned long long>(begin_dispatches),
                static_cast<unsigned long long>(solve_dispatches), static_cast<unsigned long long>(stop_dispatches),
                static_cast<unsigned long long>(update_dispatches));
    EXPECT_LE(patch, 500u);
}

// The FNV-1a digest of the values' bits.
std::string digest(const std::vector<torch::Tensor>& values) {
    // The 64-bit FNV offset basis; each byte is XORed in and then multiplied by the 64-bit FNV
    // prime below.
    std::uint64_t hash = 14695981039346656037ull;
    for (const torch::Tensor& tensor : values) {
        const std::vector<float> floats = testing::host_floats(tensor);
        // The floats are hashed in host byte order, tensor after tensor, so the digest depends on
        // both the order and the exact bits.
        const auto* bytes = reinterpret_cast<const unsigned char*>(floats.data());
        for (std::size_t i = 0; i < floats.size() * sizeof(float); ++i) {
            hash ^= bytes[i];
            hash *= 1099511628211ull;
        }
    }
    // 16 hex digits plus the terminating null.
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// Writes the digest of a padded batch's generation with f16 weights on standard output, for
// the test below, which runs it under several LP_NUM_THREADS.
TEST_F(VoxCpm2Passes, DigestOfAGeneration) {
    Passes passes(*device_, *stream_, tiny_model(), ElementType::F16);
    torch::manual_seed(59);
    const ModelInputs in = prompts(*passes.cpu, {5, 3});
    const PrefillPlan plan = plan_of(*passes.cpu, in, std::vector<std::uint64_t>{6, 4}, 4);
    const Trace trace = device_trace(*stream_, passes, in, plan, 2);
    std::vector<torch::Tensor> values = trace.patches;
    values.insert(values.end(), trace.stops.begin(), trace.stops.end());
    // The order the digest covers: every patch, then every stop logit, then the final lm and
    // residual states.
    values.insert(values.end(), {trace.lm_hidden, trace.res_hidden});
    // The test below searches the child's output for this exact prefix.
    std::printf("generation digest %s\n", digest(values).c_str());
}

TEST(VoxCpm2PassesOnAnyTeam, GiveTheSameBitsWhateverTheDeviceThreads) {
    // llvmpipe runs the workgroups of a dispatch on LP_NUM_THREADS threads: no sum may depend on
    // how they are spread.
    std::string first;
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(threads);
        // Runs only the digest test in a child process, with llvmpipe given the thread count
        // through the environment.
        const auto run = ::tessalin::testing::run_child(
            VULKAN_LM_TEST, {.arguments = {"--gtest_filter=VoxCpm2Passes.DigestOfAGeneration"},
                             .environment = {std::string("LP_NUM_THREADS=") + threads}});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        const std::size_t at = run.out.find("generation digest ");
        ASSERT_NE(at, std::string::npos) << run.out;
        // Takes the digest line up to its newline; substr clamps the count when no newline
        // follows.
        const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
        // The first run's line becomes the reference, and every later run must print the same
        // digest.
        if (first.empty()) {
            first = line;
        } else {
            EXPECT_EQ(line, first);
        }
    }
}

}  // namespace
}  // namespace tessalin::vulkan::voxcpm2_passes_test
