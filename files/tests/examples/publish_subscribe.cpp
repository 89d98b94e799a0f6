// The network of examples/publish_subscribe.cpp, compiled from that file itself.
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
#define main publish_subscribe_main
namespace example_publish_subscribe {
#include "../../../examples/publish_subscribe.cpp"
}  // namespace example_publish_subscribe
#undef main

namespace example_networks {
zelk::NetworkDef* publish_subscribe() {
  // The pointers only tell the program where its bridges are; the comparison needs none.
  static zelk::node::PublishData* readings = nullptr;
  static zelk::node::CollectData* results = nullptr;
  return new example_publish_subscribe::Clamp(readings, results);
}
}  // namespace example_networks
