// The umbrella header: every public class of zelk.
#include <zelk/zelk-lib.h>

namespace zelk {

char const* version() {
  return ZELK_VERSION;
}

}  // namespace zelk
