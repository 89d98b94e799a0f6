// The export macro of the studio companion library: `ZELK_STUDIO_API` marks what libzelk-studio
// exports; everything else in it is hidden, as in the core library.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define ZELK_STUDIO_API __attribute__((visibility("default")))
#else
#define ZELK_STUDIO_API
#endif
