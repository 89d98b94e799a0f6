// A shared object that registers a node kind, "StaticGreeting", from a static initialiser but has
// no registration entry point.
#include <zelk/registry.h>

#include "greeting.h"

namespace {

class StaticGreeting : public zelk_test_plugin::Greeting {
 public:
  StaticGreeting() { set_name("StaticGreeting"); }
};

}  // namespace

ZELK_REGISTER_NODE(StaticGreeting, "a greeting registered when the plugin is opened");
