// A plugin with one node kind, "Greeting".
#include <zelk/registry.h>

#include "greeting.h"

ZELK_PLUGIN(registry) {
  registry.add_node_kind<zelk_test_plugin::Greeting>("pushes \"hello, NAME\" for every NAME");
  // A rule given here, on the registry the load stages the plugin's kinds in, comes along.
  zelk::ValueRule name;
  name.help = "the name that follows \"hello, \"";
  registry.set_input_rule("Greeting", "NAME", name);
}
