// A plugin built for an interface this library does not load: its entry points are written out
// by hand, as a later version of `ZELK_PLUGIN` could write them.
#include <cstddef>

#include <zelk/registry.h>

extern "C" ZELK_API int zelk_plugin_abi_version() {
  return ZELK_PLUGIN_ABI + 1;
}
extern "C" ZELK_API int zelk_plugin_register(zelk::Registry*, char*, std::size_t) {
  return 1;
}
