#pragma once

// Synthesis of a text of any length: the text is cut into chunks (long_text.hpp) that are
// synthesized one after another and joined end to end.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "lib/synthesis_error.hpp"
#include "lib/voice_prompt.hpp"

namespace sonarel {

// Synthesizes one chunk of at most long_text_chunk_bytes bytes (the synthesis entry).
using ChunkSynthesizer = std::function<SynthesisResult<std::vector<float>>(
    std::string_view chunk, const VoicePrompt& voice, const GenOptions& options)>;

// Synthesizes the chunks of `text` in order with `synthesize_chunk` and joins their samples
// (mono, `output_sample_rate` hertz). Progress continues over the chunks: each chunk reports
// its seconds plus those of the chunks before it. An automatic or designed voice over two or
// more chunks keeps the voice chunk 0 got: every later chunk clones the first 15 seconds (or
// fewer) of the output, without a style. The first failing chunk ends the call with its
// error; a text without anything but white space gives no samples and synthesizes nothing.
SynthesisResult<std::vector<float>> synthesize_long(std::string_view text, const VoicePrompt& voice,
                                                    const GenOptions& options, std::uint32_t output_sample_rate,
                                                    const ChunkSynthesizer& synthesize_chunk);

}  // namespace sonarel
