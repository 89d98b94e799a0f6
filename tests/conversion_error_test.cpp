// A value a step cannot convert: the conversion's own texts stay as they are, and the error the
// host receives names the node's path, the input the value came in by, both types and the place
// the input's setting or wiring was written.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <typeinfo>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/input.h>
#include <zelk/network.h>
#include <zelk/node.h>
#include <zelk/node/Constant.h>
#include <zelk/node/Greater.h>
#include <zelk/terminal.h>

#include "node_fixtures.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using zelk::data;
using zelk::DataSinkMap;
using zelk::DataSourceMap;
using zelk::Input;
using zelk::Network;
using zelk::NetworkDef;
using zelk::Node;
using zelk::NodeDef;
using zelk::Terminal;
namespace dispatch = zelk::dispatch;
using zelk_test::Built;

// Takes each value; no output, so nothing stops it but the run's end.
class Drain : public NodeDef {
 public:
  Drain() : NodeDef("Drain") { *this << Terminal::in("INPUT", ""); }
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return true; }
  void reset() override {}
};

// Reads a text of a number it made itself: the value comes from no input.
class ReadsItsOwn : public NodeDef {
 public:
  // INPUT is declared so the node can be wired behind another one, yet the operator never reads
  // it; a failed conversion here has no input it can be traced to.
  ReadsItsOwn() : NodeDef("ReadsItsOwn") {
    *this << Terminal::in("INPUT", "");
    *this >> Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap& out) override {
    // `own` holds an int, and as<std::string> refuses an int, so the throw comes before the push
    // and nothing reaches OUTPUT.
    data const own(5);
    out["OUTPUT"].push(data(own.as<std::string>()));
    return true;
  }
  void reset() override {}
};

// The origins a test gives the inputs of "gt"; empty: none.
struct Origins {
  std::string input1;
  std::string input2;
};

// detector (LEVEL -> gt.INPUT1, gt.INPUT2 = `threshold`, gt.OUTPUT -> ACTIVE), a Greater inside
// a nested network.
class Detector : public NetworkDef {
 public:
  Detector(data threshold, Origins origins)
      : NetworkDef("Detector"), threshold_(std::move(threshold)), origins_(std::move(origins)) {
    *this << Terminal::in("LEVEL", "");
    *this >> Terminal::out("ACTIVE", "");
  }
  void build(Network& net, DataSourceMap& in, DataSinkMap& out) override {
    // The name given here becomes the last part of the path in the expected errors, and the name
    // given to create_network the part before it: 'detector/gt'.
    Node* gt = net.create_node(new zelk::node::Greater, new dispatch::TriggeredOneShot("gt"), "gt");
    *gt << Input("INPUT1", in["LEVEL"]) << Input("INPUT2", threshold_);
    // An origin is set only when the case gives one, so the case with none runs against a node on
    // which set_input_origin was not called.
    if (!origins_.input1.empty())
      gt->set_input_origin("INPUT1", origins_.input1);
    if (!origins_.input2.empty())
      gt->set_input_origin("INPUT2", origins_.input2);
    out["ACTIVE"] << (*gt)["OUTPUT"];
  }

 private:
  data threshold_;
  Origins origins_;
};

// source (Constant `level`) -> detector (Detector) -> drain.
std::unique_ptr<Network> detector_network(data level, data threshold, Origins origins) {
  // The lambda captures by copy: it owns its level, threshold and origins, so it does not depend
  // on this function's parameters still being alive when the network calls it.
  return std::make_unique<Network>(
      new Built([=](Network& net, DataSourceMap&, DataSinkMap&) {
        Node* source =
            net.create_node(new zelk::node::Constant, new dispatch::OneShot("source"), "source");
        *source << Input("VALUE", level);
        Network* detector =
            net.create_network(new Detector(threshold, origins), nullptr, "detector");
        *detector << Input("LEVEL", (*source)["OUTPUT"]);
        Node* drain = net.create_node(new Drain, new dispatch::TriggeredOneShot("drain"), "drain");
        *drain << Input("INPUT", (*detector)["ACTIVE"]);
      }),
      "outer");
}

// The text `execute` throws, and what the run wrote on standard error meanwhile.
struct Outcome {
  std::string error;
  std::string diagnostics;
};

// The capture is in place before execute starts and is read after within_deadline returns, so the
// whole diagnostic of the run can be compared.
Outcome run(Network& network) {
  zelk_test::CaptureStream errors(std::cerr);
  zelk_test::RunOutcome const outcome = zelk_test::within_deadline(
      network, [&] { network.execute(); }, 20s);
  // A run that misses the 20 seconds gives the error "timeout", which matches no expected text, so
  // a hang shows up as a failed comparison.
  return Outcome{outcome.in_time ? outcome.error : "timeout", errors.str()};
}

// First line of the diagnostic when cast<double> meets a string, with the type spelled in full. It
// ends in a line break; each case appends the second line, such as "data=high".
std::string const kDouble =
    "data::cast: failure: value-type=std::__cxx11::basic_string<char, "
    "std::char_traits<char>, std::allocator<char> >, trying to cast "
    "to=double\n";

struct Case {
  char const* what;
  data level;
  data threshold;
  Origins origins;
  std::string error;
  std::string diagnostics;
};

// Threshold "high" fails on INPUT2, level "loud" on INPUT1. The place belongs to the failing
// input: the last case sets origins on both, but only 12:14 of INPUT1 is expected. It reads "set
// at" for a constant setting and "wired at" for an input fed by a wire; without an origin the
// clause is absent.
TEST(ConversionContext, TheHostsErrorNamesPathInputTypesAndPlace) {
  Case const cases[] = {
      {"a text setting read as a number",
       data(0.7),
       data(std::string("high")),
       {},
       "Exception in Greater(gt): Failed to cast value to type 'd' (node 'detector/gt', input "
       "'INPUT2' holds std::string, read as double)",
       kDouble + "data=high\n"},
      {"the setting's place",
       data(0.7),
       data(std::string("high")),
       {"", "detector.yaml:9:45"},
       "Exception in Greater(gt): Failed to cast value to type 'd' (node 'detector/gt', input "
       "'INPUT2' holds std::string, read as double; set at detector.yaml:9:45)",
       kDouble + "data=high\n"},
      // The value crosses the nested network's boundary: the reading node's input holds it.
      {"a text through the boundary",
       data(std::string("loud")),
       data(0.5),
       {"detector.yaml:12:14", "detector.yaml:9:45"},
       "Exception in Greater(gt): Failed to cast value to type 'd' (node 'detector/gt', input "
       "'INPUT1' holds std::string, read as double; wired at detector.yaml:12:14)",
       kDouble + "data=loud\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case builds its own network, so values and origins of one case cannot reach the next.
    std::unique_ptr<Network> network = detector_network(c.level, c.threshold, c.origins);
    Outcome const outcome = run(*network);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.diagnostics, c.diagnostics);
  }
}

// With no input to name, the expected text says "value holds" instead. The path is just 'own',
// since the node sits directly in the outer network, whose name is not part of it.
TEST(ConversionContext, AValueFromNoInputNamesThePathAndTheTypes) {
  Network network(
      new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
        Node* source =
            net.create_node(new zelk::node::Constant, new dispatch::OneShot("source"), "source");
        *source << Input("VALUE", 1);
        Node* own = net.create_node(new ReadsItsOwn, new dispatch::TriggeredOneShot("own"), "own");
        *own << Input("INPUT", (*source)["OUTPUT"]);
        // This origin must not show up: the value that failed did not come by INPUT, so the
        // expected error names no place.
        own->set_input_origin("INPUT", "net.yaml:3:4");
        Node* drain = net.create_node(new Drain, new dispatch::TriggeredOneShot("drain"), "drain");
        *drain << Input("INPUT", (*own)["OUTPUT"]);
      }),
      "outer");
  Outcome const outcome = run(network);
  EXPECT_EQ(outcome.error,
            "Exception in ReadsItsOwn(own): Failed to cast value to type "
            "'NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE' (node 'own', value holds int, "
            "read as std::string)");
  // A failed as writes this one line; the "data=" line with the value's text belongs to a failed
  // cast.
  EXPECT_EQ(outcome.diagnostics,
            "data::as: failure: value-type=int, trying to cast to=std::__cxx11::basic_string<char, "
            "std::char_traits<char>, std::allocator<char> >\n");
}

TEST(ConversionError, KeepsTheConversionsTextTheValueAndBothTypes) {
  data const value(std::string("high"));
  zelk_test::CaptureStream errors(std::cerr);
  try {
    (void)value.cast<double>();
    ADD_FAILURE() << "the cast did not fail";
  } catch (zelk::ConversionError const& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to cast value to type 'd'");
    // The error shares the holder of the failed value, so the host gets the value itself and not
    // an equal copy.
    EXPECT_EQ(e.value().get_holder(), value.get_holder());
    EXPECT_EQ(e.held_type(), typeid(std::string));
    EXPECT_EQ(e.requested_type(), typeid(double));
  }
  // Caught as the library's error, as before.
  EXPECT_EQ(zelk_test::text_of_error([] { (void)data(true).as<int>(); }),
            "Failed to cast value to type 'i'");
}

TEST(InputOrigin, IsKeptPerInputAndRefusesAnInputTheNodeHasNot) {
  // No dispatcher or network is needed, as origins are only stored and read back here and nothing
  // runs.
  Node node(new zelk::node::Greater, nullptr, "gt");
  EXPECT_EQ(node.input_origin("INPUT1"), "");
  node.set_input_origin("INPUT1", "a.yaml:1:2");
  EXPECT_EQ(node.input_origin("INPUT1"), "a.yaml:1:2");
  EXPECT_EQ(node.input_origin("INPUT2"), "");
  // An empty text takes the origin away again: the input then reads like one that was never given
  // any.
  node.set_input_origin("INPUT1", "");
  EXPECT_EQ(node.input_origin("INPUT1"), "");
  EXPECT_EQ(zelk_test::text_of_error([&] { node.set_input_origin("TYPO", "a.yaml:1:2"); }),
            "Node::set_input_origin: node 'gt' has no input 'TYPO'");
}

}  // namespace
