// The library's version.
#include <zelk/zelk-lib.h>

namespace zelk {

char const* version() {
  return ZELK_VERSION;
}

}  // namespace zelk
