// The generation loop and the solver's loop over a device that records what it is asked: when
// it is asked to wait (only at stop checks and for the profiling lines), the scalars the solver
// hands it for each integrator, the decisions it reads back and the errors it returns.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <torch/types.h>

#include "support/scoped_env.hpp"
#include "voxcpm2/model/generation_loop.hpp"

namespace tessalin {
namespace {

using testing::ScopedEnv;

// A device of B sequences whose stop head says stop for sequence b from step stop_at[b] on.
struct RecordingDevice {
    using Velocity = int;

    std::vector<std::string>* log;
    VoxCpm2Config configuration;
    std::vector<std::uint64_t> stop_at;
    std::optional<std::uint64_t> not_finite_at;  // logits of this step are NaN
    std::optional<std::string> fail_in;          // the operation that fails
    int velocities = 0;
    std::uint64_t batch = 0;

    Result<void> record(std::string what) {
        const bool fails = fail_in && what.starts_with(*fail_in);
        log->push_back(std::move(what));
        if (fails) return std::unexpected(VoxCpmError::other("the device was lost"));
        return {};
    }

    // PatchSolverDevice
    Result<Velocity> velocity(PatchPoint at, double t, double dt, bool euler) {
        if (auto ok = record(fmt::format("velocity {} t={:.6f} dt={:.6f}{}", at == PatchPoint::State ? "x" : "mid", t, dt,
                                         euler ? " +step" : ""));
            !ok)
            return std::unexpected(ok.error());
        return ++velocities;
    }
    Result<void> to_midpoint(const Velocity& v, double half_dt) { return record(fmt::format("midpoint v{} {:.6f}", v, half_dt)); }
    Result<void> step(const Velocity& u, double dt) { return record(fmt::format("step v{} {:.6f}", u, dt)); }
    Result<Velocity> extrapolate(const Velocity& v, const Velocity& previous, double factor) {
        if (auto ok = record(fmt::format("extrapolate v{} v{} {:.6f}", v, previous, factor)); !ok)
            return std::unexpected(ok.error());
        return ++velocities;
    }
    Result<float> mean_magnitude(const Velocity&) { return 1.0f; }
    Result<float> mean_difference(const Velocity&, const Velocity&) { return 0.5f; }

    // GenerationDevice
    const VoxCpm2Config& config() const { return configuration; }
    Result<void> check_memory(const PrefillPlan& plan) { return record(fmt::format("memory {}", plan.capacity)); }
    Result<void> prefill(const ModelInputs&, const PrefillPlan& plan) {
        batch = plan.batch;
        return record("prefill");
    }
    Result<void> begin_patch(bool zero) { return record(zero ? "begin zero" : "begin noise"); }
    RecordingDevice& solver() { return *this; }
    Result<void> finish_patch() { return record("finish"); }
    Result<void> queue_stop_logits(std::uint64_t step) { return record(fmt::format("queue {}", step)); }
    Result<std::vector<std::int64_t>> read_stop_decisions(std::span<const std::uint64_t> steps) {
        if (auto ok = record(fmt::format("read [{}]", fmt::join(steps, " "))); !ok) return std::unexpected(ok.error());
        std::vector<std::int64_t> decisions;
        for (std::uint64_t step : steps)
            for (std::uint64_t b = 0; b < batch; ++b)
                decisions.push_back(not_finite_at == step ? StopTracker::kNotFinite : step >= stop_at[b] ? 1 : 0);
        return decisions;
    }
    Result<void> advance_language_models() { return record("advance"); }
    Result<void> wait_for_patch() { return record("wait patch"); }
    Result<void> wait_for_language_models() { return record("wait lm"); }
    Result<void> end_step() { return record("end"); }
    Result<torch::Tensor> latents(std::uint64_t patches) {
        if (auto ok = record(fmt::format("latents {}", patches)); !ok) return std::unexpected(ok.error());
        return torch::zeros({static_cast<std::int64_t>(batch), 2, static_cast<std::int64_t>(patches)});
    }
};

static_assert(GenerationDevice<RecordingDevice>);

ModelInputs inputs_of(std::int64_t batch, std::int64_t positions) {
    return ModelInputs{torch::zeros({batch, positions}, torch::kInt64), {}, {}, {}};
}

struct Recorded {
    std::vector<std::string> log;
    Result<GenerateOutput> output = std::unexpected(VoxCpmError::other("not run"));
};

Recorded generate_with(RecordingDevice device, std::int64_t batch, GenerateSettings settings,
        std::optional<std::vector<std::uint64_t>> lengths = std::nullopt) {
    Recorded r;
    device.log = &r.log;
    device.configuration.max_length = 8;
    const auto make = [&](const TimeSchedule&, const SamplerKnobs&) -> Result<RecordingDevice> { return device; };
    r.output = generate_on(make, inputs_of(batch, 3), settings, {}, nullptr, lengths);
    return r;
}

std::vector<std::string> without_solver(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& line : log)
        if (!line.starts_with("velocity")) out.push_back(line);
    return out;
}

// With the default settings the device waits only at the stop checks: the read-backs at steps 3
// and 7 (steps 0 to 2 are at or below the minimum length), and the check at step 7 that ends the
// loop makes no update. Every other step is recorded and ended without a wait.
TEST(GenerationLoop, WaitsOnlyAtStopChecksAndEndsEveryStepItContinues) {
    ScopedEnv profile("VOXCPM_PROFILE", std::nullopt);
    ScopedEnv every("VOXCPM_STOP_EVERY", std::nullopt);
    ScopedEnv force("VOXCPM_FORCE_LEN", std::nullopt);
    ScopedEnv zero("VOXCPM_Z_ZERO", "");
    RecordingDevice device;
    device.stop_at = {5, 6};
    const Recorded r = generate_with(device, 2, GenerateSettings{.min_steps = 2, .max_steps = 500, .solver_steps = 7});
    ASSERT_TRUE(r.output) << r.output.error().message();
    EXPECT_EQ(r.output->lengths, (std::vector<std::uint64_t>{6, 7}));
    EXPECT_EQ(r.output->latents.size(2), 7);
    std::vector<std::string> expected{"memory 503", "prefill"};
    for (std::uint64_t step = 0; step < 8; ++step) {
        expected.insert(expected.end(), {"begin zero", "finish", fmt::format("queue {}", step)});
        if (step == 3) expected.push_back("read [3]");
        if (step == 7) {
            expected.push_back("read [4 5 6 7]");
            break;
        }
        expected.insert(expected.end(), {"advance", "end"});
    }
    expected.push_back("latents 7");
    EXPECT_EQ(without_solver(r.log), expected);
}

TEST(GenerationLoop, ProfilingWaitsTwicePerStepAndChecksEveryStep) {
    ScopedEnv profile("VOXCPM_PROFILE", "");
    ScopedEnv every("VOXCPM_STOP_EVERY", std::nullopt);
    ScopedEnv force("VOXCPM_FORCE_LEN", std::nullopt);
    ScopedEnv zero("VOXCPM_Z_ZERO", std::nullopt);
    RecordingDevice device;
    device.stop_at = {3};
    const Recorded r = generate_with(device, 1, GenerateSettings{.min_steps = 2, .max_steps = 500, .solver_steps = 7});
    ASSERT_TRUE(r.output) << r.output.error().message();
    EXPECT_EQ(r.output->lengths, (std::vector<std::uint64_t>{4}));
    const std::vector<std::string> step{"begin noise", "finish", "queue 0", "wait patch", "read []", "advance", "wait lm",
                                        "end"};
    const std::vector<std::string> log = without_solver(r.log);
    ASSERT_GE(log.size(), 2 + step.size());
    EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.begin() + 2 + step.size()), step);
    // The step whose logits say stop is the last: no update after it.
    EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()),
              (std::vector<std::string>{"finish", "queue 3", "wait patch", "read [3]", "latents 4"}));
}

// The scalars of each integrator over the default schedule of 3 intervals (sway 1: 1, 0.75, 0.5 ->
// warped): the first interval is a zero-init step, the other two are evaluated.
TEST(PatchSolverLoop, HandsTheDeviceTheScalarsOfEachIntegrator) {
    const TimeSchedule schedule = *time_schedule(SamplerKnobs{}, 3);
    const std::vector<SolverInterval> intervals = solver_intervals(schedule);
    ASSERT_EQ(intervals.size(), 3u);
    const SolverInterval& a = intervals[1];
    const SolverInterval& b = intervals[2];
    struct Case {
        OdeSolver solver;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {OdeSolver::Euler,
         {fmt::format("velocity x t={:.6f} dt={:.6f} +step", a.t, a.dt), fmt::format("velocity x t={:.6f} dt={:.6f} +step", b.t, b.dt)}},
        {OdeSolver::Midpoint,
         {fmt::format("velocity x t={:.6f} dt={:.6f}", a.t, a.dt), fmt::format("midpoint v1 {:.6f}", 0.5 * a.dt),
          fmt::format("velocity mid t={:.6f} dt={:.6f}", a.t - 0.5 * a.dt, a.dt), fmt::format("step v2 {:.6f}", a.dt),
          fmt::format("velocity x t={:.6f} dt={:.6f}", b.t, b.dt), fmt::format("midpoint v3 {:.6f}", 0.5 * b.dt),
          fmt::format("velocity mid t={:.6f} dt={:.6f}", b.t - 0.5 * b.dt, b.dt), fmt::format("step v4 {:.6f}", b.dt)}},
        // The first evaluated interval of a patch has no previous velocity: a plain step.
        {OdeSolver::Ab2,
         {fmt::format("velocity x t={:.6f} dt={:.6f}", a.t, a.dt), fmt::format("step v1 {:.6f}", a.dt),
          fmt::format("velocity x t={:.6f} dt={:.6f}", b.t, b.dt),
          fmt::format("extrapolate v2 v1 {:.6f}", b.dt / (2 * a.dt)), fmt::format("step v3 {:.6f}", b.dt)}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        RecordingDevice device;
        device.log = &log;
        SamplerKnobs knobs;
        knobs.solver = c.solver;
        ASSERT_TRUE(solve_patch_on(device, schedule, knobs));
        EXPECT_EQ(log, c.expected) << static_cast<int>(c.solver);
    }
}

// A device failure anywhere ends the generation with the device's error; logits that are not
// finite numbers for a running sequence are the loop's own error.
TEST(GenerationLoop, DeviceFailuresAndUnreadableStopsEndTheGeneration) {
    ScopedEnv profile("VOXCPM_PROFILE", std::nullopt);
    ScopedEnv every("VOXCPM_STOP_EVERY", std::nullopt);
    ScopedEnv force("VOXCPM_FORCE_LEN", std::nullopt);
    for (const char* operation : {"memory", "prefill", "begin", "velocity", "finish", "queue", "read", "advance", "end",
                                  "latents"}) {
        RecordingDevice device;
        device.stop_at = {5};
        device.fail_in = operation;
        const Recorded r = generate_with(device, 1, GenerateSettings{.min_steps = 2, .max_steps = 500, .solver_steps = 7});
        ASSERT_FALSE(r.output) << operation;
        EXPECT_EQ(r.output.error().message(), "the device was lost") << operation;
        EXPECT_TRUE(r.log.back().starts_with(operation)) << operation << ": " << r.log.back();
    }
    RecordingDevice device;
    device.stop_at = {500};
    device.not_finite_at = 7;
    const Recorded r = generate_with(device, 1, GenerateSettings{.min_steps = 2, .max_steps = 500, .solver_steps = 7});
    ASSERT_FALSE(r.output);
    EXPECT_EQ(r.output.error().message(),
              "the stop head produced values that are not finite numbers; the checkpoint may be damaged");
}

}  // namespace
}  // namespace tessalin
