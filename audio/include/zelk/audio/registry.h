// `register_kinds`: the audio node kinds by name.
#pragma once

#include <zelk/audio/export.h>
#include <zelk/registry.h>

namespace zelk {
namespace audio {

// Adds AudioCapture, AudioPlayback, AudioFileSource and AudioFileSink to `registry` (usually
// `Registry::global()`). Idempotent: a kind already registered under one of these names is kept,
// so calling it again (from several libraries or threads) changes nothing. Thread-safe.
ZELK_AUDIO_API void register_kinds(Registry& registry);

}  // namespace audio
}  // namespace zelk
