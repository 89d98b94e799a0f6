// Parameters and settings set from text, as zelk-launch's --control and --set write them: the
// literal takes the type of what it sets, and every refusal leaves the value as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include <zelk/files/network-file.h>
#include <zelk/zelk-lib.h>

#include "node_fixtures.h"

namespace {

using zelk::Network;
using zelk::Parameter;

// word (Constant, VALUE without a default) -> print; pace (Sleep: SECONDS a float,
// USE_INPUT_OUTPUT a bool); gt (Greater) whose INPUT2 follows the parameter threshold; and the
// parameters threshold (float, 0 .. 1), count (int), on (bool) and mode (text, two choices).
std::unique_ptr<Network> make_network() {
  return std::make_unique<Network>(
      new zelk_test::Built([](Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) {
        net.add_parameter(Parameter("threshold", 0.5).range(0.0, 1.0));
        net.add_parameter(Parameter("count", 3L));
        net.add_parameter(Parameter("on", true));
        net.add_parameter(
            Parameter("mode", "fast")
                .choices({zelk::data(std::string("fast")), zelk::data(std::string("exact"))}));
        zelk::Node* const word =
            net.create_node(new zelk::node::Constant, new zelk::dispatch::OneShot("word"), "word");
        *word << zelk::Input("VALUE", "hello");
        zelk::Node* const print = net.create_node(
            new zelk::node::Print, new zelk::dispatch::TriggeredOneShot("print"), "print");
        *print << zelk::Input("INPUT", (*word)["OUTPUT"]);
        net.create_node(new zelk::node::Sleep, new zelk::dispatch::TriggeredOneShot("pace"),
                        "pace");
        zelk::Node* const gt = net.create_node(new zelk::node::Greater,
                                               new zelk::dispatch::TriggeredOneShot("gt"), "gt");
        net.bind_parameter("threshold", *gt, "INPUT2");
      }),
      "net");
}

struct Taken {
  char const* path;
  char const* text;
  // What the path holds after it, as `zelk::value_text` writes it, and in which type.
  char const* value;
  std::type_info const* type;
};

TEST(SetFromText, TheLiteralTakesTheTypeOfWhatItSets) {
  Taken const cases[] = {
      {"threshold", "0.25", "0.25", &typeid(double)},
      // A whole number is a float's value too.
      {"threshold", "1", "1", &typeid(double)},
      {"count", "7", "7", &typeid(long)},
      {"count", "-0x10", "-16", &typeid(long)},
      {"on", "false", "false", &typeid(bool)},
      {"mode", "exact", "exact", &typeid(std::string)},
      // A float shows as its own shortest text.
      {"pace.SECONDS", "0.05", "0.05", &typeid(float)},
      {"pace.USE_INPUT_OUTPUT", "TRUE", "true", &typeid(bool)},
      // A terminal without a default takes the type the literal reads as.
      {"word.VALUE", "12", "12", &typeid(int)},
      {"word.VALUE", "1.5", "1.5", &typeid(double)},
      {"word.VALUE", "twelve o'clock", "twelve o'clock", &typeid(std::string)},
  };
  std::unique_ptr<Network> const network = make_network();
  for (Taken const& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.text);
    zelk::files::set_from_text(*network, c.path, c.text);
    zelk::data const value = network->value_of(c.path);
    EXPECT_EQ(zelk::value_text(value), c.value);
    EXPECT_TRUE(value.get_type() == *c.type) << zelk::readable_typename(value.get_type());
  }
  // The parameter set the setting it is bound to.
  EXPECT_EQ(zelk::value_text(network->value_of("gt.INPUT2")), "1");
}

struct Refused {
  char const* path;
  char const* text;
  char const* message;
};

TEST(SetFromText, ARefusalSaysWhyAndChangesNothing) {
  Refused const cases[] = {
      {"threshold", "six", "parameter 'threshold': the literal 'six' does not convert to float"},
      {"threshold", "2", "parameter 'threshold': 2 is above the maximum 1"},
      {"count", "1.5", "parameter 'count': the literal '1.5' does not convert to int"},
      {"on", "yes", "parameter 'on': the literal 'yes' does not convert to bool"},
      {"mode", "slow", "parameter 'mode': 'slow' is not one of: fast, exact"},
      {"pace.SECONDS", "soon",
       "setting 'pace.SECONDS': the literal 'soon' does not convert to float"},
      {"pace.SECONDS", "1e400",
       "setting 'pace.SECONDS': the literal '1e400' does not convert to float"},
      {"word.VALUE", "", "setting 'word.VALUE': an empty literal is no value"},
      {"gt.INPUT2", "0.3",
       "setting 'gt.INPUT2' follows the parameter 'threshold'; set the parameter"},
      {"nosuch", "1", "network 'net' has no parameter 'nosuch'"},
      {"ghost.VALUE", "1", "network 'net' has no node 'ghost'"},
      {"word.NOPE", "1", "node 'word' has no input 'NOPE' (its inputs: VALUE)"},
      {"print.INPUT", "1", "input 'print.INPUT' is wired, not a setting"},
  };
  std::unique_ptr<Network> const network = make_network();
  for (Refused const& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.text);
    std::string before;
    try {
      before = zelk::value_text(network->value_of(c.path));
    } catch (zelk::RuntimeError const&) {
      // A path that names nothing has no value to keep.
    }
    EXPECT_EQ(
        zelk_test::text_of_error([&] { zelk::files::set_from_text(*network, c.path, c.text); }),
        c.message);
    if (!before.empty()) {
      EXPECT_EQ(zelk::value_text(network->value_of(c.path)), before);
    }
  }
}

}  // namespace
