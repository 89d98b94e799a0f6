// A plugin one of whose static initialisers (not a registration) throws: a setting it reads when
// it is opened. It throws a std::runtime_error, or an int when ZELK_TEST_THROW_AN_INT is set, so
// that both kinds of exception can be seen escaping the loader.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <zelk/registry.h>

#include "greeting.h"

namespace {

std::string read_settings() {
  if (std::getenv("ZELK_TEST_THROW_AN_INT") != nullptr)
    throw 42;
  throw std::runtime_error("the plugin's settings cannot be read");
}

std::string const settings = read_settings();

}  // namespace

ZELK_PLUGIN(registry) {
  registry.add_node_kind<zelk_test_plugin::Greeting>(settings);
}
