// The export macro of the DDS companion library: `ZELK_DDS_API` marks what libzelk-dds exports;
// everything else in it is hidden, as in the core library.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define ZELK_DDS_API __attribute__((visibility("default")))
#else
#define ZELK_DDS_API
#endif
