// A plugin whose registration throws after adding a kind.
#include <stdexcept>

#include <zelk/registry.h>

#include "greeting.h"

ZELK_PLUGIN(registry) {
  registry.add_node_kind<zelk_test_plugin::Greeting>("never added");
  throw std::runtime_error("the greeting plugin refuses to register");
}
