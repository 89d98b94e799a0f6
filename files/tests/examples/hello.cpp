// The network of examples/hello.cpp, compiled from that file itself.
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
#define main hello_main
namespace example_hello {
#include "../../../examples/hello.cpp"
}  // namespace example_hello
#undef main

namespace example_networks {
zelk::NetworkDef* hello() {
  return new example_hello::Hello;
}
void register_newton_step(zelk::Registry& registry);
void register_host_kinds(zelk::Registry& registry) {
  registry.add_node_kind<example_hello::Square>("squares INPUT (long)");
  register_newton_step(registry);
}
}  // namespace example_networks
