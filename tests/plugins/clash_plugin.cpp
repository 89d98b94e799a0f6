// A plugin with two node kinds, "Greeting2" and "NOP": the second is a builtin name, so it loads
// only into a registry without the builtins.
#include <zelk/registry.h>

#include "greeting.h"

ZELK_PLUGIN(registry) {
  auto const make = [] { return static_cast<zelk::NodeDef*>(new zelk_test_plugin::Greeting); };
  registry.add_node_kind("Greeting2", "a greeting under another name", make);
  registry.add_node_kind("NOP", "a greeting under a builtin name", make);
}
