// A plugin that registers "NOP", a builtin name, from a static initialiser and "StaticGreeting2"
// from its entry point: it loads only into a registry without the builtins.
#include <zelk/registry.h>

#include "greeting.h"

namespace {

class NopGreeting : public zelk_test_plugin::Greeting {
 public:
  NopGreeting() { set_name("NOP"); }
};

}  // namespace

ZELK_REGISTER_NODE(NopGreeting, "a greeting under a builtin name");

ZELK_PLUGIN(registry) {
  registry.add_node_kind("StaticGreeting2", "a greeting under another name", [] {
    return static_cast<zelk::NodeDef*>(new zelk_test_plugin::Greeting);
  });
}
