// The network of examples/loop.cpp, compiled from that file itself.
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
#define main loop_main
namespace example_loop {
#include "../../../examples/loop.cpp"
}  // namespace example_loop
#undef main

namespace example_networks {
zelk::NetworkDef* loop() {
  return new example_loop::Loop;
}
void register_newton_step(zelk::Registry& registry) {
  registry.add_node_kind<example_loop::NewtonStep>("one step of Newton's method per true GO");
}
}  // namespace example_networks
