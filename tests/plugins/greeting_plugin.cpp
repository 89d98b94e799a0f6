// A plugin with one node kind, "Greeting".
#include <zelk/registry.h>

#include "greeting.h"

ZELK_PLUGIN(registry) {
  registry.add_node_kind<zelk_test_plugin::Greeting>("pushes \"hello, NAME\" for every NAME");
}
