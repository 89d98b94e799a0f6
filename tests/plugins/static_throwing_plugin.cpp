// A plugin whose static registration throws: the definition it registers cannot be made.
#include <stdexcept>

#include <zelk/registry.h>

#include "greeting.h"

namespace {

class Refusing : public zelk::NodeDef {
 public:
  Refusing() : NodeDef("Refusing") {
    throw std::runtime_error("the static kind refuses to be made");
  }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return false; }
};

}  // namespace

ZELK_REGISTER_NODE(zelk_test_plugin::Greeting, "a greeting registered before the refusal");
ZELK_REGISTER_NODE(Refusing, "never added");

ZELK_PLUGIN(registry) {
  (void)registry;
}
