/*
 * Walks the chunks in order and appends each chunk's samples to one output buffer. Each chunk gets
 * a copy of the options whose progress receiver is offset by the output's current length in
 * seconds. The optional clone, set once after chunk 0, replaces the caller's voice for all later
 * chunks.
 */
#include "lib/synthesize_long.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "lib/long_text.hpp"
#include "lib/progress_offset.hpp"

namespace sonarel {

namespace {

constexpr std::uint64_t reference_seconds = 15;

// The voice of every chunk after the first: the start of the output as a clip to clone.
VoicePrompt cloned_from_start(const std::vector<float>& output, std::uint32_t rate) {
    // At most 15 seconds of samples, e.g. 240,000 at 16,000 Hz, or the whole output when it is
    // shorter.
    const auto length = static_cast<std::size_t>(
        std::min<std::uint64_t>(reference_seconds * rate, static_cast<std::uint64_t>(output.size())));
    std::vector<float> clip(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(length));
    return {VoicePrompt::Cloned{std::nullopt, tessalin::AudioSource::samples(rate, std::move(clip))}};
}

}  // namespace

SynthesisResult<std::vector<float>> synthesize_long(std::string_view text, const VoicePrompt& voice,
                                                    const GenOptions& options, std::uint32_t output_sample_rate,
                                                    const ChunkSynthesizer& synthesize_chunk) {
    const std::vector<std::string> chunks = long_text_chunks(text);
    // Clone voices already carry a clip, so for them `cloned` stays empty and every chunk uses the
    // caller's voice.
    const bool keeps_first_voice = chunks.size() >= 2 && (std::holds_alternative<VoicePrompt::Automatic>(voice.value) ||
                                                          std::holds_alternative<VoicePrompt::Designed>(voice.value));
    std::optional<VoicePrompt> cloned;
    std::vector<float> output;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        GenOptions chunk_options = options;
        // Computed before this chunk is appended, so it covers only earlier chunks, e.g. 48,000
        // samples at 24,000 Hz gives 2.0 seconds.
        const float offset = static_cast<float>(output.size()) / static_cast<float>(output_sample_rate);
        chunk_options.progress = ProgressOffset::shared(options.progress, offset);

        auto samples = synthesize_chunk(chunks[i], cloned ? *cloned : voice, chunk_options);
        if (!samples) return std::unexpected(std::move(samples.error()));
        output.insert(output.end(), samples->begin(), samples->end());

        // Taken only after chunk 0, when the output holds just that chunk's audio.
        if (i == 0 && keeps_first_voice) cloned = cloned_from_start(output, output_sample_rate);
    }
    return output;
}

}  // namespace sonarel
