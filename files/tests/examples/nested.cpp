// The network of examples/nested.cpp, compiled from that file itself.
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zelk/zelk-lib.h>

#include "example_networks.h"

// The program's `main` is compiled but never called.
#define main nested_main
namespace example_nested {
#include "../../../examples/nested.cpp"
}  // namespace example_nested
#undef main

namespace example_networks {
zelk::NetworkDef* nested() {
  return new example_nested::Pipeline;
}
}  // namespace example_networks
