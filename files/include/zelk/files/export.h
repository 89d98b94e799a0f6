// The export macro of the network-file companion library: `ZELK_FILES_API` marks what
// libzelk-files exports; everything else in it is hidden, as in the core library.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define ZELK_FILES_API __attribute__((visibility("default")))
#else
#define ZELK_FILES_API
#endif
