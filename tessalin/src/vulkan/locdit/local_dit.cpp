/*
 * Builds the device LocDiT from the CPU estimator's linears and decoder, then drives it through a
 * generation. reserve sizes the token, hidden and velocity buffers, and prepare_times turns the
 * solver points into time tokens. record_condition writes each patch's condition tokens. forward
 * copies one time token into every sequence, projects the noisy patch into the x tokens, runs the
 * decoder over all 2B sequences and projects the x rows to velocity. Every later call reads the
 * counts that reserve and prepare_times set, so those two must come first.
 */
#include "vulkan/locdit/local_dit.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "vulkan/kernels/launch.hpp"

namespace tessalin::vulkan {

namespace {

// `rows` repeated twice: the same patch for both halves of the doubled batch.
Activations twice(const Activations& rows) {
    Activations repeated = rows;
    repeated.rows = 2 * rows.rows;
    // A group of rows.rows rows with group stride 0 makes row r + rows.rows read the same memory
    // as row r, so a 3-row patch serves as 6 rows.
    repeated.group_rows = rows.rows;
    repeated.group_stride = 0;
    return repeated;
}

}  // namespace

Result<DeviceLocDit> DeviceLocDit::create(const VoxCpmLocDiTV2& estimator, const DeviceWeights& weights) {
    DeviceLocDit dit;
    auto decoder = DeviceMiniCpm::create(*estimator.decoder, weights);
    if (!decoder) return std::unexpected(decoder.error());
    dit.decoder_ = std::move(*decoder);
    // Each target is paired with its source linear and the name used in the missing-weight error;
    // the first failure returns.
    const std::pair<DeviceLinear*, std::pair<const Linear*, const char*>> linears[] = {
        {&dit.in_proj_, {estimator.in_proj.get(), "feat_decoder.estimator.in_proj"}},
        {&dit.cond_proj_, {estimator.cond_proj.get(), "feat_decoder.estimator.cond_proj"}},
        {&dit.out_proj_, {estimator.out_proj.get(), "feat_decoder.estimator.out_proj"}},
        {&dit.time_1_, {estimator.time_mlp->linear_1.get(), "feat_decoder.estimator.time_mlp.linear_1"}},
        {&dit.time_2_, {estimator.time_mlp->linear_2.get(), "feat_decoder.estimator.time_mlp.linear_2"}},
        {&dit.delta_1_, {estimator.delta_time_mlp->linear_1.get(), "feat_decoder.estimator.delta_time_mlp.linear_1"}},
        {&dit.delta_2_, {estimator.delta_time_mlp->linear_2.get(), "feat_decoder.estimator.delta_time_mlp.linear_2"}},
    };
    for (const auto& [target, source] : linears) {
        auto linear = device_linear(weights, *source.first, source.second);
        if (!linear) return std::unexpected(linear.error());
        *target = std::move(*linear);
    }
    // width_ (H) is cond_proj's output size and features_ (D) is in_proj's input size. reserve
    // rejects any conditioning while width_ is 0.
    dit.width_ = static_cast<std::uint32_t>(estimator.cond_proj->out_features);
    dit.features_ = static_cast<std::uint32_t>(estimator.in_proj->in_features);
    return dit;
}

Result<void> DeviceLocDit::reserve(CommandStream& stream, std::uint32_t batch, std::uint32_t mu_width,
                                   std::uint32_t frames) {
    if (width_ == 0 || mu_width % width_ != 0)
        return std::unexpected(VoxCpmError::other(
            fmt::format("LocDiT conditioning must be a multiple of {} wide, got {}", width_, mu_width)));
    const std::uint32_t mu_tokens = mu_width / width_;
    // When the shape matches the last call, nothing is reserved or refilled, and the zero
    // unconditional mu tokens from before remain.
    if (batch == batch_ && mu_tokens == mu_tokens_ && frames == frames_) return {};
    // Sized as 2B sequences of mu_tokens + 1 + 2·frames rows, each H wide. For example, B = 1, 4
    // mu tokens, 2 frames and H = 1024 give 2 × 9 × 1024 = 18432 values, and hidden_ takes the
    // same count.
    const std::uint64_t tokens = std::uint64_t{2} * batch * (mu_tokens + 1 + 2 * frames) * width_;
    auto reserved = tokens_.reserve(stream, tokens);
    if (!reserved) return std::unexpected(reserved.error());
    if (auto r = hidden_.reserve(stream, tokens); !r) return std::unexpected(r.error());
    if (auto r = velocity_.reserve(stream, std::uint64_t{2} * batch * frames * features_); !r)
        return std::unexpected(r.error());
    // The unconditional mu tokens are zeros; every other token is written before it is read.
    stream.fill(reserved->view, 0);
    batch_ = batch;
    mu_tokens_ = mu_tokens;
    frames_ = frames;
    return {};
}

Result<void> DeviceLocDit::prepare_times(CommandStream& stream, std::span<const TimePoint> points) {
    const auto count = static_cast<std::uint32_t>(points.size());
    // An empty span records nothing and leaves points_ as it was.
    if (count == 0) return {};
    // One step-size embedding serves every point when they share their dt (always, unless every
    // evaluation embeds its own step size).
    const bool shared_dt = std::all_of(points.begin(), points.end(), [&](const TimePoint& p) { return p.dt == points[0].dt; });
    const std::uint32_t dt_rows = shared_dt ? 1 : count;
    std::vector<float> rows;
    rows.reserve(std::size_t{count + dt_rows} * width_);
    const auto append = [&](double value) {
        const torch::Tensor row = SinusoidalPosEmb::host_row(width_, value);
        const float* data = row.data_ptr<float>();
        rows.insert(rows.end(), data, data + width_);
    };
    // The host rows are the count t sinusoids followed by dt_rows dt sinusoids. With 3 points
    // sharing one dt there are 4 rows, and the dt row is row 3.
    for (const TimePoint& point : points) append(point.t);
    for (std::uint32_t i = 0; i < dt_rows; ++i) append(points[i].dt);

    const std::uint64_t all_rows = std::uint64_t{count} + dt_rows;
    auto sinusoids = sinusoids_.reserve(stream, all_rows * width_);
    if (!sinusoids) return std::unexpected(sinusoids.error());
    auto scratch = time_scratch_.reserve(stream, all_rows * width_);
    if (!scratch) return std::unexpected(scratch.error());
    auto steps = step_embeddings_.reserve(stream, std::uint64_t{dt_rows} * width_);
    if (!steps) return std::unexpected(steps.error());
    auto times = times_.reserve(stream, std::uint64_t{count} * width_);
    if (!times) return std::unexpected(times.error());
    // The upload is recorded before the linears that read the sinusoids.
    upload(stream, sinusoids->view, std::as_bytes(std::span(rows)));

    const Activations t_rows = Activations::packed(sinusoids->view, count, width_);
    const Activations dt_sinusoids = Activations::packed(sinusoids->view, dt_rows, width_, std::uint64_t{count} * width_);
    const Activations t_scratch = Activations::packed(scratch->view, count, width_);
    const Activations dt_scratch = Activations::packed(scratch->view, dt_rows, width_, std::uint64_t{count} * width_);
    const Activations dt_embeddings = Activations::packed(steps->view, dt_rows, width_);
    // The step embeddings are computed before time_2_ because they enter its output as the
    // residual.
    delta_1_.record(stream, LinearInput{dt_sinusoids}, LinearOutput{.y = dt_scratch, .activation = OutputActivation::Silu});
    delta_2_.record(stream, LinearInput{dt_scratch}, LinearOutput{dt_embeddings});
    time_1_.record(stream, LinearInput{t_rows}, LinearOutput{.y = t_scratch, .activation = OutputActivation::Silu});
    // With a dt per point, row i adds step embedding i.
    Activations residual = Activations::packed(steps->view, count, width_);
    if (shared_dt) residual.row_stride = 0;  // the one embedding under every row
    time_2_.record(stream, LinearInput{t_scratch},
                   LinearOutput{.y = Activations::packed(times->view, count, width_), .residual = residual});
    // Every later forward checks its point index against this count.
    points_ = count;
    return {};
}

// Takes count rows per group, with groups sequence_tokens·H apart and 2B·count rows in all, so row
// r falls in sequence r / count.
Activations DeviceLocDit::token_rows(const BufferView& buffer, std::uint32_t start, std::uint32_t count) const {
    return Activations{buffer, std::uint64_t{start} * width_, 2 * batch_ * count, width_, width_, count,
                       std::uint64_t{sequence_tokens()} * width_};
}

Activations DeviceLocDit::mu_columns(std::uint32_t first, std::uint32_t cols) const {
    // Gives B rows, one per conditional sequence, a whole sequence apart, starting at column
    // `first` of token 0; the unconditional half is never addressed.
    return Activations{tokens_.view(), first, batch_, cols, sequence_tokens() * width_, 0, 0};
}

void DeviceLocDit::record_condition(CommandStream& stream, const Activations& previous_patch) {
    // Through twice, the unconditional half reads the same previous patch. The condition tokens
    // sit right after the time token, at mu_tokens_ + 1.
    cond_proj_.record(stream, LinearInput{twice(previous_patch)},
                      LinearOutput{token_rows(tokens_.view(), mu_tokens_ + 1, frames_)});
}

Result<void> DeviceLocDit::forward(CommandStream& stream, std::uint32_t point, const Activations& x) {
    if (point >= points_)
        return std::unexpected(VoxCpmError::other(
            fmt::format("LocDiT pass at time point {} of the {} prepared", point, points_)));
    const std::uint64_t row_bytes = std::uint64_t{width_} * sizeof(float);
    const std::uint32_t length = sequence_tokens();
    // Makes one copy per sequence, in both halves, of time token `point` into row mu_tokens_ of
    // that sequence. With 4 mu tokens and length 9, sequence 1's time token is row 13.
    for (std::uint32_t n = 0; n < 2 * batch_; ++n)
        stream.copy(times_.view().slice(point * row_bytes, row_bytes),
                    tokens_.view().slice((std::uint64_t{n} * length + mu_tokens_) * row_bytes, row_bytes));
    // The x tokens follow the frames condition tokens.
    const std::uint32_t x_start = mu_tokens_ + 1 + frames_;
    in_proj_.record(stream, LinearInput{twice(x)}, LinearOutput{token_rows(tokens_.view(), x_start, frames_)});
    const Activations all = Activations::packed(tokens_.view(), 2 * batch_ * length, width_);
    const Activations decoded = Activations::packed(hidden_.view(), 2 * batch_ * length, width_);
    // The decoder runs over the whole token buffer, 2B sequences of `length` rows, into hidden_. A
    // failure returns before out_proj is recorded.
    if (auto ran = decoder_.forward(stream, all, decoded, 2 * batch_, length, false); !ran) return ran;
    // Only the x rows of the decoder output are normed and projected into velocity_, conditional
    // frames first.
    out_proj_.record(stream, decoder_.normed(token_rows(hidden_.view(), x_start, frames_)), LinearOutput{velocity()});
    return {};
}

Activations DeviceLocDit::velocity() const {
    // The view is sized by the batch_ and frames_ of the last reserve.
    return Activations::packed(velocity_.view(), 2 * batch_ * frames_, features_);
}

}  // namespace tessalin::vulkan
