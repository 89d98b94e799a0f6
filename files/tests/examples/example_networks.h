// The networks of the small example programs, taken from the programs' own sources (each one
// compiled into a namespace of its own, its `main` renamed), so that the network files beside
// them are compared with the code users read. Also their host kinds, registered by name.
#pragma once

#include <zelk/network.h>
#include <zelk/registry.h>

namespace example_networks {

zelk::NetworkDef* hello();
zelk::NetworkDef* loop();
zelk::NetworkDef* nested();
zelk::NetworkDef* publish_subscribe();

// Registers Square (hello) and NewtonStep (loop) with `registry`.
void register_host_kinds(zelk::Registry& registry);

}  // namespace example_networks
