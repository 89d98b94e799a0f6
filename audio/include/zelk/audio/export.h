// The export macro of the audio companion library: `ZELK_AUDIO_API` marks what libzelk-audio
// exports; everything else in it is hidden, as in the core library.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define ZELK_AUDIO_API __attribute__((visibility("default")))
#else
#define ZELK_AUDIO_API
#endif
