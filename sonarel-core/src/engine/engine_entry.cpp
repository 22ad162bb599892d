// The entry points of the engine library, which the server opens on its first speak call: the
// tensor runtime and the model are loaded only then, so the server starts light.

#include <exception>

#include "engine/voxcpm_speech_engine.hpp"
#include "lib/speech_engine.hpp"

#if defined(_WIN32)
#define SONAREL_ENGINE_EXPORT extern "C" __declspec(dllexport)
#else
#define SONAREL_ENGINE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

SONAREL_ENGINE_EXPORT int sonarel_speech_engine_interface_version() { return sonarel::speech_engine_interface_version; }

SONAREL_ENGINE_EXPORT sonarel::SpeechEngine* sonarel_speech_engine_create() {
    try {
        return sonarel::make_voxcpm_speech_engine().release();
    } catch (const std::exception&) {
        return nullptr;
    }
}
