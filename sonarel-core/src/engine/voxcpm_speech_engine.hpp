#pragma once

// The speech engine of the VoxCPM2 model: loads model folders with the checkpoint loader and
// synthesizes with the synthesis entries.

#include <memory>

#include "lib/speech_engine.hpp"

namespace sonarel {

std::unique_ptr<SpeechEngine> make_voxcpm_speech_engine();

}  // namespace sonarel
