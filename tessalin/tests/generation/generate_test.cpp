// The generation loop on a tiny float32 model with random weights: the cached steps against a
// recomputation of both language models over the whole sequence, batching, stops, knobs,
// progress and cancellation.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <torch/types.h>

#include "kernels/fused_switch.hpp"
#include "minicpm4/primitives.hpp"
#include "support/scoped_env.hpp"
#include "tools/model_folder_writer.hpp"
#include "voxcpm2/wrapper/progress.hpp"
#include "voxcpm2/model/generate.hpp"
#include "voxcpm2/model/generation_state.hpp"
#include "voxcpm2/model/patch_solver.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {
namespace {

using testing::ScopedEnv;

// Builds the Tiny model on CPU in the given type, optionally editing the config first. Seeding
// after the build makes the initial weights depend only on the seed.
std::shared_ptr<VoxCpm2Model> tiny_model(std::uint64_t seed = 3, c10::ScalarType type = c10::kFloat,
                                         const std::function<void(VoxCpm2Config&)>& change = {}) {
    auto config = VoxCpm2Config::from_json(model_folder_config_json(ModelFolderSize::Tiny));
    EXPECT_TRUE(config.has_value());
    if (change) change(*config);
    auto model = VoxCpm2Model::build(*config, ComputeDevice{c10::Device(c10::kCPU), type});
    EXPECT_TRUE(model.has_value());
    torch::manual_seed(seed);
    EXPECT_TRUE((*model)->initialize_unloaded_parameters({}).has_value());
    return *model;
}

// One sequence of `tokens` text positions with an audio patch in the middle: [text, audio,
// text..., 101].
ModelInputs prompt(const VoxCpm2Model& model, std::int64_t tokens, std::uint64_t seed) {
    // Builds s = tokens + 1 positions. Position 1 is audio (text id 0, text mask 0, audio mask 1,
    // random patch features). Every other position is text with an id in 200..299 and zero
    // features.
    torch::manual_seed(seed);
    const auto p = static_cast<std::int64_t>(model.config.patch_size);
    const auto d = static_cast<std::int64_t>(model.config.feat_dim);
    const std::int64_t s = tokens + 1;
    ModelInputs in;
    in.text_tokens = torch::randint(200, 300, {1, s}, torch::kInt64);
    in.text_tokens[0][1] = 0;
    in.text_mask = torch::ones({1, s});
    in.text_mask[0][1] = 0.0;
    in.audio_mask = torch::zeros({1, s});
    in.audio_mask[0][1] = 1.0;
    in.audio_feats = torch::zeros({1, s, p, d});
    in.audio_feats[0][1] = torch::randn({p, d});
    return in;
}

// Right-pads single-row inputs to one batch.
ModelInputs batch_of(const std::vector<ModelInputs>& rows) {
    // Every row is padded to the longest row's length.
    std::int64_t longest = 0;
    for (const auto& r : rows) longest = std::max(longest, r.text_tokens.size(1));
    ModelInputs out;
    std::vector<torch::Tensor> ids, tm, am, feats;
    for (const auto& r : rows) {
        const std::int64_t pad = longest - r.text_tokens.size(1);
        // Zeros are added on the right, so padded positions are neither text nor audio.
        ids.push_back(torch::constant_pad_nd(r.text_tokens, {0, pad}));
        tm.push_back(torch::constant_pad_nd(r.text_mask, {0, pad}));
        am.push_back(torch::constant_pad_nd(r.audio_mask, {0, pad}));
        // Padding lists the last dimension first: D and P are left alone, and the sequence
        // dimension of [1, S, P, D] gets pad zeros.
        feats.push_back(torch::constant_pad_nd(r.audio_feats, {0, 0, 0, 0, 0, pad}));
    }
    // Fields in the order text_tokens, text_mask, audio_feats, audio_mask, as row_of uses.
    return {torch::cat(ids), torch::cat(tm), torch::cat(feats), torch::cat(am)};
}

ModelInputs row_of(const ModelInputs& in, std::int64_t row) {
    return {in.text_tokens.narrow(0, row, 1), in.text_mask.narrow(0, row, 1), in.audio_feats.narrow(0, row, 1),
            in.audio_mask.narrow(0, row, 1)};
}

::testing::AssertionResult all_close(const torch::Tensor& a, const torch::Tensor& b, double rtol = 1e-5,
                                     double atol = 1e-5) {
    // A shape mismatch fails with both shapes instead of broadcasting.
    if (a.sizes() != b.sizes())
        return ::testing::AssertionFailure() << "shapes " << a.sizes() << " and " << b.sizes();
    // Passes when |a − b| ≤ rtol·|b| + atol holds on every element.
    const torch::Tensor diff = (a - b).abs() - (b.abs() * rtol + atol);
    if (diff.max().item<double>() <= 0.0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "largest difference " << (a - b).abs().max().item<double>();
}

GenerateSettings settings(std::uint64_t max_steps = 500) {
    // Two to max_steps steps, with 7 solver steps and a guidance of 2.0 on each patch.
    return GenerateSettings{.min_steps = 2, .max_steps = max_steps, .solver_steps = 7, .guidance_scale = 2.0};
}

Result<GenerateOutput> run(const VoxCpm2Model& model, const ModelInputs& in, GenerateSettings s = settings(),
                           std::optional<std::vector<std::uint64_t>> lengths = std::nullopt,
                           const CancelPoller& cancel = {}, ProgressTracker* progress = nullptr) {
    // generate takes cancel and progress before the lengths, unlike this helper.
    return model.generate(in, s, cancel, progress, std::move(lengths));
}

// The loop written out without caches: every step runs both language models over the whole
// sequence so far and takes the last position.
torch::Tensor recomputed_latents(const VoxCpm2Model& m, const ModelInputs& in, int steps) {
    // Inference mode keeps the recomputation from recording gradients.
    c10::InferenceMode inference;
    const auto& lm = m.config.lm_config;
    const torch::Tensor feat = m.enc_to_lm_proj->forward(*m.feat_encoder->forward(in.audio_feats));
    // Text ids are embedded and scaled by scale_emb.
    const torch::Tensor text = m.base_lm->embed_tokens->forward(in.text_tokens) * static_cast<double>(lm.scale_emb);
    const torch::Tensor tm = in.text_mask.unsqueeze(2), am = in.audio_mask.unsqueeze(2);
    // Masks choose each position's input: the text embedding on text positions, the encoded audio
    // patch on audio positions.
    torch::Tensor base_seq = text * tm + feat * am;
    const torch::Tensor enc = m.base_lm->forward(base_seq, true)->hidden;
    // Audio positions take the quantised encoder state and text positions the raw one.
    const torch::Tensor enc_m = m.fsq_layer->forward(enc) * am + enc * tm;
    // The residual model's input fuses that state with the audio feature at each position.
    torch::Tensor res_seq = m.fusion_concat_proj->forward(torch::cat({enc_m, feat * am}, 2));
    torch::Tensor lm_h = enc_m.select(1, -1);
    torch::Tensor res_h = m.residual_lm->forward(res_seq, true)->hidden.select(1, -1);
    // The first previous patch is the last position's features, which is all zeros for these
    // text-ended prompts.
    torch::Tensor cond = in.audio_feats.select(1, -1);
    // 7 steps and guidance 2.0, matching settings(), so both paths solve the same problem.
    const TimeSchedule schedule = *time_schedule(SamplerKnobs{}, 7);
    std::vector<torch::Tensor> patches;
    for (int k = 0; k < steps; ++k) {
        // Each solved patch is the previous patch for the next step.
        cond = *solve_patch(m, lm_h, res_h, cond, schedule, SamplerKnobs{}, 2.0);
        patches.push_back(cond.unsqueeze(1));
        const torch::Tensor curr = m.enc_to_lm_proj->forward(*m.feat_encoder->forward(cond.unsqueeze(1))).squeeze(1);
        base_seq = torch::cat({base_seq, curr.unsqueeze(1)}, 1);
        // The base model runs again over the whole grown sequence, and only its last state is
        // quantised.
        lm_h = m.fsq_layer->forward(m.base_lm->forward(base_seq, true)->hidden.select(1, -1));
        // The residual input for the new position fuses the new base state with the new patch.
        res_seq = torch::cat({res_seq, m.fusion_concat_proj->forward(torch::cat({lm_h, curr}, 1)).unsqueeze(1)}, 1);
        res_h = m.residual_lm->forward(res_seq, true)->hidden.select(1, -1);
    }
    const torch::Tensor all = torch::cat(patches, 1);  // [1, T, P, D]
    // [1, T, P, D] is permuted to [1, D, T, P] and flattened to [1, D, T·P], so each channel's
    // frames are in time order.
    return all.permute({0, 3, 1, 2}).reshape({1, all.size(3), -1});
}

TEST(Generate, CachedStepsEqualRecomputingTheWholeSequence) {
    // With VOXCPM_Z_ZERO set, starting noise repeats between runs (see the next test), and
    // VOXCPM_FORCE_LEN fixes the run at five steps.
    ScopedEnv zero("VOXCPM_Z_ZERO", "");
    ScopedEnv force("VOXCPM_FORCE_LEN", "5");
    const auto model = tiny_model();
    const ModelInputs in = prompt(*model, 6, 1);
    auto out = run(*model, in);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->lengths, (std::vector<std::uint64_t>{5}));
    const auto p = static_cast<std::int64_t>(model->config.patch_size);
    // 8 channels and 5 patches of P frames.
    ASSERT_EQ(out->latents.sizes(), (std::vector<std::int64_t>{1, 8, 5 * p}));
    EXPECT_TRUE(all_close(out->latents, recomputed_latents(*model, in, 5)));
}

// The solver that assembles the estimator's tokens in its own buffer (time tokens once per solver
// point, the guidance and the Euler step in one pass) against the plain solver, which runs every
// evaluation through the guided velocity: two sequences over two patches from the same noise, so
// the second patch reuses the buffers, for every integrator and with the step size embedded.
TEST(PatchSolver, AssembledPassesMatchThePlainSolver) {
    // Noise is random here, but the same seed before each pair of solves gives both solvers
    // identical draws.
    ScopedEnv noise("VOXCPM_Z_ZERO", std::nullopt);
    struct Case {
        const char* name;
        OdeSolver solver;
        bool mean_mode;
    };
    const std::vector<Case> cases{{"euler", OdeSolver::Euler, false},
                                  {"ab2", OdeSolver::Ab2, false},
                                  {"midpoint", OdeSolver::Midpoint, false},
                                  {"euler, mean mode", OdeSolver::Euler, true}};
    for (const c10::ScalarType type : {c10::kFloat, c10::kBFloat16}) {
        const auto model = tiny_model(3, type);
        const auto h = static_cast<std::int64_t>(model->config.lm_config.hidden_size);
        const auto p = static_cast<std::int64_t>(model->config.patch_size);
        const auto d = static_cast<std::int64_t>(model->config.feat_dim);
        torch::manual_seed(31);
        const torch::Tensor lm_h = torch::randn({2, h}).to(type);
        const torch::Tensor res_h = torch::randn({2, h}).to(type);
        const torch::Tensor previous = torch::randn({2, p, d}).to(type);
        const TimeSchedule schedule = *time_schedule(SamplerKnobs{}, 7);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c10::toString(type)) + " " + c.name);
            // Mean mode is switched per case and restored after each type, so later tests see the
            // default.
            model->feat_decoder->dit_mean_mode = c.mean_mode;
            SamplerKnobs knobs;
            knobs.solver = c.solver;
            const auto two_patches = [&](bool plain) {
                std::optional<PlainElementwiseScope> scope;
                if (plain) scope.emplace();
                PatchSolver solver(*model, schedule, knobs, 2.0);
                torch::manual_seed(40);
                const torch::Tensor first = *solver.solve(lm_h, res_h, previous);
                // The second solve halves lm_h and starts from the first result, reusing the
                // solver's buffers.
                const torch::Tensor second = *solver.solve(lm_h * 0.5, res_h, first);
                return std::vector<torch::Tensor>{first, second};
            };
            const std::vector<torch::Tensor> assembled = two_patches(false);
            const std::vector<torch::Tensor> plain = two_patches(true);
            for (std::size_t i = 0; i < 2; ++i) {
                ASSERT_EQ(assembled[i].scalar_type(), type);
                if (type == c10::kFloat) {
                    EXPECT_TRUE(all_close(assembled[i], plain[i])) << "patch " << i;
                } else {
                    const double scale = plain[i].to(torch::kFloat32).abs().max().item<double>();
                    // bfloat16 carries few mantissa bits, so the check allows 1/32 relative error
                    // and 1/32 of the largest magnitude absolute.
                    EXPECT_TRUE(all_close(assembled[i].to(torch::kFloat32), plain[i].to(torch::kFloat32), 1.0 / 32,
                                          scale / 32))
                        << "patch " << i;
                }
            }
        }
        model->feat_decoder->dit_mean_mode = false;
    }
}

TEST(Generate, ZeroStartNoiseIsRepeatableAndNoiseIsNot) {
    ScopedEnv force("VOXCPM_FORCE_LEN", "3");
    const auto model = tiny_model();
    const ModelInputs in = prompt(*model, 4, 2);
    {
        ScopedEnv zero("VOXCPM_Z_ZERO", "");
        // Two runs give bit-identical latents.
        EXPECT_TRUE(torch::equal(run(*model, in)->latents, run(*model, in)->latents));
    }
    ScopedEnv noise("VOXCPM_Z_ZERO", std::nullopt);
    // Random starting noise makes two runs differ.
    EXPECT_FALSE(torch::equal(run(*model, in)->latents, run(*model, in)->latents));
}

// The unpadded row equals its sequence alone; the padded row equals its sequence alone with the
// same padding (its decode steps continue after the padded length, as in the batch), so rows
// never see each other.
TEST(Generate, RowsOfAPaddedBatchDoNotInteract) {
    ScopedEnv zero("VOXCPM_Z_ZERO", "");
    ScopedEnv force("VOXCPM_FORCE_LEN", "4");
    const auto model = tiny_model();
    const ModelInputs longer = prompt(*model, 7, 3), shorter = prompt(*model, 3, 4);
    // Prompts of 7 and 3 tokens have 8 and 4 positions.
    auto batch = run(*model, batch_of({longer, shorter}), settings(), std::vector<std::uint64_t>{8, 4});
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    auto alone_long = run(*model, longer);
    // Putting the shorter prompt first pads it to 8 positions, matching its padding in the batch,
    // while its length stays 4.
    auto alone_short = run(*model, row_of(batch_of({shorter, longer}), 0), settings(), std::vector<std::uint64_t>{4});
    ASSERT_TRUE(alone_short.has_value()) << alone_short.error().message();
    EXPECT_TRUE(all_close(batch->latents.narrow(0, 0, 1), alone_long->latents));
    EXPECT_TRUE(all_close(batch->latents.narrow(0, 1, 1), alone_short->latents));
}

// The caches kept with the model between calls behave as fresh zero-filled ones: a sequence of
// calls with other batch sizes and capacities in between gives exactly what a model that never
// generated before gives.
TEST(Generate, KeptCachesGiveTheResultsOfFreshOnes) {
    ScopedEnv zero("VOXCPM_Z_ZERO", "");
    ScopedEnv force("VOXCPM_FORCE_LEN", "6");
    const auto model = tiny_model();
    const ModelInputs one = prompt(*model, 5, 11);
    const ModelInputs two = batch_of({prompt(*model, 7, 12), prompt(*model, 3, 13)});
    const std::vector<std::uint64_t> two_lengths{8, 4};
    struct Call {
        const ModelInputs* in;
        std::optional<std::vector<std::uint64_t>> lengths;
        std::uint64_t max_steps;
    };
    // Alternating batch sizes and step limits changes the cache shapes between calls.
    const std::vector<Call> calls{{&one, std::nullopt, 500}, {&two, two_lengths, 500}, {&one, std::nullopt, 500},
                                  {&one, std::nullopt, 40},  {&two, two_lengths, 500}, {&one, std::nullopt, 40}};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        auto kept = run(*model, *c.in, settings(c.max_steps), c.lengths);
        // A second model gets the same weights copied in, so only the history of kept caches
        // differs.
        const auto unused = tiny_model();
        {
            torch::NoGradGuard no_grad;
            auto from = model->named_parameters();
            for (auto& p : unused->named_parameters()) p.value().copy_(from[p.key()]);
        }
        auto fresh = run(*unused, *c.in, settings(c.max_steps), c.lengths);
        ASSERT_TRUE(kept.has_value() && fresh.has_value()) << "call " << i;
        // Exact equality is required, not closeness.
        EXPECT_TRUE(torch::equal(kept->latents, fresh->latents)) << "call " << i;
        EXPECT_EQ(kept->lengths, fresh->lengths) << "call " << i;
    }
}

// Sets the stop head so that every step says stop (or, with `stop` false, never says it).
void set_stop_head(VoxCpm2Model& model, bool stop) {
    torch::NoGradGuard no_grad;
    // With a zero weight and a bias of 1, stop_proj's output no longer depends on the hidden
    // state. The signs of the two head rows then decide which logit wins: row 1 when stop is true,
    // row 0 otherwise.
    model.stop_proj->weight.zero_();
    model.stop_proj->bias.fill_(1.0);
    model.stop_head->weight[0].fill_(stop ? -1.0 : 1.0);
    model.stop_head->weight[1].fill_(stop ? 1.0 : -1.0);
}

TEST(Generate, TheStopHeadEndsTheSequenceAtTheCheckAfterIt) {
    // These variables are unset so that the stop head alone decides the length.
    ScopedEnv force("VOXCPM_FORCE_LEN", std::nullopt);
    ScopedEnv every("VOXCPM_STOP_EVERY", std::nullopt);
    ScopedEnv profile("VOXCPM_PROFILE", std::nullopt);
    const auto model = tiny_model();
    set_stop_head(*model, false);
    // The stop head says stop from step 9 on: the checks at steps 3, 7 and 11 find it at 11.
    int started = 0;
    auto tracker = ProgressTracker::create(model->config.effective_audio_vae_config(), model->config.patch_size,
                                           make_progress_callback([&](float) {
                                               // The callback runs once per step; on the tenth call
                                               // it flips the head to stop.
                                               if (started++ == 9) set_stop_head(*model, true);
                                           }));
    auto out = run(*model, prompt(*model, 3, 5), settings(), std::nullopt, {}, &*tracker);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // Twelve steps report progress, but the sequence keeps ten patches, and the latents carry ten
    // patches of frames.
    EXPECT_EQ(out->lengths, (std::vector<std::uint64_t>{10}));
    EXPECT_EQ(started, 12);
    EXPECT_EQ(out->latents.size(2), 10 * static_cast<std::int64_t>(model->config.patch_size));
}

TEST(Generate, StopLogitsThatAreNotFiniteNumbersAreAnError) {
    ScopedEnv zero("VOXCPM_Z_ZERO", "");
    ScopedEnv every("VOXCPM_STOP_EVERY", std::nullopt);
    ScopedEnv profile("VOXCPM_PROFILE", std::nullopt);
    const auto model = tiny_model();
    const ModelInputs in = prompt(*model, 3, 5);
    // Both NaN and infinity are tried.
    for (const float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
        set_stop_head(*model, false);
        {
            torch::NoGradGuard no_grad;
            // A non-finite weight makes the stop logits non-finite.
            model->stop_head->weight[0].fill_(bad);
        }
        // Unset so that the stop logits are actually read back.
        ScopedEnv force("VOXCPM_FORCE_LEN", std::nullopt);
        auto out = run(*model, in);
        ASSERT_FALSE(out.has_value()) << bad;
        EXPECT_EQ(out.error().kind(), VoxCpmError::Kind::Other);
        EXPECT_EQ(out.error().message(),
                  "the stop head produced values that are not finite numbers; the checkpoint may be damaged");
        // A forced length reads no stop logits back, so nothing depends on them.
        ScopedEnv forced("VOXCPM_FORCE_LEN", "6");
        auto fixed = run(*model, in);
        ASSERT_TRUE(fixed.has_value()) << fixed.error().message();
        EXPECT_EQ(fixed->lengths, (std::vector<std::uint64_t>{6}));
    }
}

TEST(Generate, StepBoundsAndForcedLengths) {
    ScopedEnv zero("VOXCPM_Z_ZERO", "");
    const auto model = tiny_model();
    set_stop_head(*model, true);
    const ModelInputs in = prompt(*model, 3, 6);
    struct Case {
        std::optional<std::string> force_len;
        std::uint64_t max_steps;
        std::uint64_t expected;
    };
    // The cases: a forced 20 is capped by max_steps at 10; "+6" is accepted as 6; with the stop
    // head always saying stop the length is 4; a forced 0 gives 0; and max_steps 0 gives 0.
    for (const Case& c : {Case{"20", 10, 10}, Case{"+6", 500, 6}, Case{std::nullopt, 500, 4}, Case{"0", 500, 0},
                          Case{std::nullopt, 0, 0}}) {
        ScopedEnv force("VOXCPM_FORCE_LEN", c.force_len);
        auto out = run(*model, in, settings(c.max_steps));
        ASSERT_TRUE(out.has_value()) << out.error().message();
        EXPECT_EQ(out->lengths, (std::vector<std::uint64_t>{c.expected})) << c.force_len.value_or("unset");
        EXPECT_EQ(out->latents.size(2), static_cast<std::int64_t>(c.expected * model->config.patch_size));
        // The channel dimension stays 8 even with no patches.
        EXPECT_EQ(out->latents.size(1), 8);
    }
}

TEST(Generate, ProgressCountsRunningSequencesAndCancelStopsBeforeTheFirstStep) {
    ScopedEnv force("VOXCPM_FORCE_LEN", "3");
    const auto model = tiny_model();
    const ModelInputs in = batch_of({prompt(*model, 3, 7), prompt(*model, 3, 8)});
    std::vector<float> seen;
    auto tracker = ProgressTracker::create(model->config.effective_audio_vae_config(), model->config.patch_size,
                                           make_progress_callback([&](float s) { seen.push_back(s); }));
    ASSERT_TRUE(run(*model, in, settings(), std::vector<std::uint64_t>{4, 4}, {}, &*tracker).has_value());
    const float scale = tracker->scale;  // 1280 samples per patch at 16 kHz
    EXPECT_FLOAT_EQ(scale, 0.08f);
    // Both rows are running on each of the three forced steps, so progress grows by two patches'
    // worth each step.
    EXPECT_EQ(seen, (std::vector<float>{2 * scale, 4 * scale, 6 * scale}));

    seen.clear();
    // A poller that always answers true ends the call as Cancelled before any progress is
    // reported.
    auto cancelled = run(*model, in, settings(), std::vector<std::uint64_t>{4, 4}, [] { return true; }, &*tracker);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind(), VoxCpmError::Kind::Cancelled);
    EXPECT_TRUE(seen.empty());
}

TEST(Generate, KeyValueMemoryCountsBothModelsEveryRowAndKeptCaches) {
    const auto model = tiny_model();
    const ComputeDevice cpu{c10::Device(c10::kCPU), c10::kFloat};
    const ModelInputs in = batch_of({prompt(*model, 3, 7), prompt(*model, 3, 8)});
    const auto positions = static_cast<std::uint64_t>(in.text_tokens.size(1));
    // The capacity is the larger of max_length and the prompt plus 500 steps.
    const std::uint64_t capacity = std::max<std::uint64_t>(model->config.max_length, positions + 500);
    const KeyValueMemory fresh = key_value_memory(*model, 2, positions, capacity, false, cpu);
    std::uint64_t cache_bytes = 0;
    {
        auto state = prefill(*model, in, 500, std::nullopt);
        ASSERT_TRUE(state.has_value()) << state.error().message();
        EXPECT_EQ(state->base_cache.capacity(), capacity);
        for (const KvCache* cache : {&state->base_cache, &state->residual_cache})
            for (const KvPair& pair : cache->layers()) cache_bytes += pair.k.nbytes() + pair.v.nbytes();
    }
    // The caches, and the prompt's keys and values that fill them.
    EXPECT_EQ(fresh.needed, cache_bytes / capacity * (capacity + positions));
    EXPECT_EQ(fresh.released, 0u);
    // The kept caches are taken again. One row needs caches of its own, and a padded batch a mask;
    // the two rows' caches are let go first.
    EXPECT_EQ(key_value_memory(*model, 2, positions, capacity, false, cpu).needed, cache_bytes / capacity * positions);
    const KeyValueMemory one_row = key_value_memory(*model, 1, positions, capacity, true, cpu);
    // One row needs half the fresh total plus capacity bytes, and the two-row caches are released.
    EXPECT_EQ(one_row.needed, fresh.needed / 2 + capacity);
    EXPECT_EQ(one_row.released, cache_bytes);
}

TEST(Generate, CachesLargerThanTheAvailableMemoryAreRefusedBeforeAllocating) {
    // 2^40 cache positions: petabytes of keys and values.
    const auto model = tiny_model(3, c10::kFloat, [](VoxCpm2Config& c) { c.max_length = std::uint64_t{1} << 40; });
    ScopedEnv force("VOXCPM_FORCE_LEN", "2");
    auto out = run(*model, prompt(*model, 3, 5));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), VoxCpmError::Kind::Other);
    // The message opens with the amount needed and names the available memory.
    EXPECT_TRUE(out.error().message().starts_with("this generation needs ")) << out.error().message();
    EXPECT_NE(out.error().message().find(" GB of memory for the keys and values of its language models, but only "),
              std::string::npos)
        << out.error().message();
}

TEST(Generate, ASolverWithoutIntervalsIsAnError) {
    const auto model = tiny_model();
    GenerateSettings s = settings();
    // Zero solver steps leaves the time schedule with no intervals.
    s.solver_steps = 0;
    auto out = run(*model, prompt(*model, 3, 9), s);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), VoxCpmError::Kind::InvalidConfig);
}

TEST(Generate, DiagnosticLines) {
    // t and dt print with 4 decimals and mean|v| with 5; a NaN prints as "NaN".
    EXPECT_EQ(vnorm_line(2, 0.936807, 0.074352, 1.25f, std::nanf("")),
              "[vnorm] step=2 t=0.9368 dt=0.0744 mean|v|=1.25000 mean|dv|=NaN\n");
    // Nanoseconds are printed as milliseconds, so 1234500000 is 1234.5 ms; the per-step averages
    // divide by 10 steps.
    EXPECT_EQ(generation_profile_line(10, 1234500000, 456700000),
              "[profile] AR steps=10 dit+stop=1234.5ms lm_tail=456.7ms avg_per_step: dit+stop=123.45ms lm=45.67ms\n");
}

}  // namespace
}  // namespace tessalin
