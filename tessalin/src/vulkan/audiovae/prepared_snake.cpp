/*
 * Allocates a device buffer for one Snake's terms and records the kernels that fill it from alpha.
 * For a conditioned Snake, it also fills the buffer from the scale and bias table rows.
 */
#include "vulkan/audiovae/prepared_snake.hpp"

namespace tessalin::vulkan {

Result<PreparedSnake> prepare_snake(CommandStream& stream, const Snake1d& snake, const DeviceWeights& weights,
                                    const SampleRateConditionLayer* condition, std::int64_t bin) {
    const WeightVector alpha = weights.vector(snake.alpha);
    const bool affine = condition != nullptr;
    // A conditioned Snake needs extra room for its per-channel scale and shift.
    auto buffer = stream.device().allocate(SnakeTerms::bytes(alpha.size, affine), MemoryKind::Device);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    PreparedSnake prepared{SnakeTerms{buffer->view(), alpha.size, affine}, std::move(*buffer)};
    record_snake_alpha(stream, alpha, prepared.terms);
    if (affine) {
        // Both tables are read at row bin; the scale row is recorded with false and the bias row
        // with true.
        const auto row = static_cast<std::uint32_t>(bin);
        record_snake_affine_row(stream, weights.matrix(condition->scale_embed->weight), row, false, prepared.terms);
        record_snake_affine_row(stream, weights.matrix(condition->bias_embed->weight), row, true, prepared.terms);
    }
    return prepared;
}

}  // namespace tessalin::vulkan
