// `Network::check` and the warnings of a run: the inputs that nothing can ever feed and the loop
// conditions fed by nothing, through nested networks, with their paths and texts; only the root
// causes; and a run writes each warning once in the life of the network.
#include <zelk/network.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <zelk/data.h>
#include <zelk/dataproxy.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/dispatch.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/input.h>
#include <zelk/logger.h>
#include <zelk/node.h>
#include <zelk/node/Constant.h>
#include <zelk/node/Iterate.h>
#include <zelk/node/Print.h>
#include <zelk/nodedef.h>
#include <zelk/queueing-dataproxy.h>
#include <zelk/terminal.h>

#include "node_fixtures.h"
#include "test_support.h"

namespace {

using zelk::data;
using zelk::DataSinkMap;
using zelk::DataSourceMap;
using zelk::Input;
using zelk::LoopCondition;
using zelk::Network;
using zelk::NetworkProblem;
using zelk::Node;
using zelk::NodeDef;
using zelk::Terminal;
namespace dispatch = zelk::dispatch;
using zelk_test::BuildHook;
using zelk_test::Built;

// --- Definitions -------------------------------------------------------------------------------

// Emits one `int` in its one firing.
class Source : public NodeDef {
 public:
  // Declares no input, so this node gives `check` no unfed input to report. Cases use it where a
  // real producer must stand upstream.
  Source() : NodeDef("Source") { *this >> Terminal::out("OUTPUT", ""); }
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap& out) override {
    out["OUTPUT"].push(data(7));
    return true;
  }
  void reset() override {}
};

// Passes INPUT on.
class Pass : public NodeDef {
 public:
  Pass() : NodeDef("Pass") {
    *this << Terminal::in("INPUT", "");
    *this >> Terminal::out("OUTPUT", "");
  }
  // Hands the value on unchanged. In the run tests this lets "fed" take its one value and finish,
  // so the run can end idle.
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) override {
    out["OUTPUT"].push(in["INPUT"].last());
    return true;
  }
  void reset() override {}
};

// Two inputs without defaults, A and B, and one with a default, SCALE.
class Mix : public NodeDef {
 public:
  // Only SCALE may stay unwired without a report; A and B each need a source. The "two unwired
  // inputs" case leaves all three open and expects A and B, while the fully wired case binds A and
  // B and still leaves SCALE alone.
  Mix() : NodeDef("Mix") {
    *this << Terminal::in("A", "");
    *this << Terminal::in("B", "");
    *this << Terminal::in("SCALE", "").def(data(1));
    *this >> Terminal::out("OUTPUT", "");
  }
  // The inputs are ignored and a fixed 0 is pushed. That is enough because the table checks the
  // networks that hold this node and does not run them.
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap& out) override {
    out["OUTPUT"].push(data(0));
    return true;
  }
  void reset() override {}
};

// Only an input with a default.
class Scaled : public NodeDef {
 public:
  Scaled() : NodeDef("Scaled") {
    *this << Terminal::in("SCALE", "").def(data(2));
    *this >> Terminal::out("OUTPUT", "");
  }
  // Declines every step. The one case that uses this node looks at its wiring without running it.
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return false; }
  void reset() override {}
};

// A host's file reader in small: a setting says how many values there are; it pushes them one
// a step, then closes its output and declines, which ends its part of the run.
class Reader : public NodeDef {
 public:
  Reader() : NodeDef("Reader") {
    *this << Terminal::in("COUNT", "").def(data(3));
    *this >> Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override {
    if (count >= static_cast<std::size_t>(in["COUNT"].last().as<int>())) {
      out["OUTPUT"].close();
      return false;
    }
    out["OUTPUT"].push(data(static_cast<int>(count)));
    return true;
  }
  void reset() override {}
};

// A host kind derived from a library kind that steps for ever: it may step otherwise.
class OnceConstant : public zelk::node::Constant {
 public:
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override {
    return count == 0 && Constant::operator()(count, in, out);
  }
};

// A host's own source (an end of no node), held by the network it feeds: the network's user
// data goes after its nodes.
struct HostEnd : zelk::BaseNode::UserData {
  // The null first argument is what makes this a source of no node, so a walk back from an input
  // that reads it meets neither a producing node nor a network boundary.
  zelk::ForwardingDataProxy source{nullptr, "host"};
};

Node* source(Network& net, std::string const& name) {
  return net.create_node(new Source, new dispatch::OneShot, name);
}

// Leaves INPUT unwired on purpose. A node made by this overload is a problem for `check` unless
// the caller binds the input or marks it as fed by the host.
Node* pass(Network& net, std::string const& name) {
  return net.create_node(new Pass, new dispatch::TriggeredOneShot, name);
}

// `from` may be a node's output, an input or output of a nested network, or a host's proxy, so the
// same helper builds direct, boundary-crossing and host-fed wirings. It is bound by reference and
// has to outlive its use by the node.
Node* pass(Network& net, std::string const& name, zelk::DataSource& from) {
  Node* node = pass(net, name);
  *node << Input("INPUT", from);
  return node;
}

// The exact wording expected from the library. Both the table and the warning tests compare whole
// strings, so a change of the message there has to be repeated here. For INPUT and "lonely" it
// gives "input INPUT of node lonely has neither a source nor a default: the node never fires".
std::string unfed_input(std::string const& input, std::string const& path) {
  return "input " + input + " of node " + path +
         " has neither a source nor a default: the node never fires";
}

std::string unfed_loop(std::string const& path) {
  return "the loop condition of node " + path + " is fed by nothing: it never changes";
}

// Takes the path first and the input second, the reverse of `unfed_input`. Both are strings, so
// swapped arguments would compile and show up as a failed comparison.
NetworkProblem input_problem(std::string const& path, std::string const& input) {
  return NetworkProblem{path, input, unfed_input(input, path)};
}

// A loop condition is not a named terminal, so the terminal field is expected to be empty; that
// also tells it apart from an input problem of the same node.
NetworkProblem loop_problem(std::string const& path) {
  return NetworkProblem{path, "", unfed_loop(path)};
}

std::string endless(std::string const& path) {
  return "node " + path +
         " reads only settings and its dispatcher runs it again by itself: it never stops "
         "(a OneShot dispatcher steps it once)";
}

NetworkProblem endless_problem(std::string const& path) {
  return NetworkProblem{path, "", endless(path)};
}

// A `Constant` bound to a literal, under `dispatcher`.
Node* constant(Network& net, std::string const& name, dispatch::BaseDispatcher* dispatcher) {
  Node* node = net.create_node(new zelk::node::Constant, dispatcher, name);
  *node << Input("VALUE", 12);
  return node;
}

}  // namespace

namespace zelk {
// For the comparisons and messages of the table.
bool operator==(NetworkProblem const& a, NetworkProblem const& b) {
  // Has to live in namespace `zelk`, beside the type, so that the comparison of two vectors finds
  // it by argument-dependent lookup. Vectors compare element by element, so the order of the
  // problems is tested as well as their content.
  return a.node == b.node && a.terminal == b.terminal && a.text == b.text;
}
// GoogleTest finds this by the same lookup. Without it a failed comparison would show the problems
// as raw bytes.
void PrintTo(NetworkProblem const& problem, std::ostream* os) {
  *os << "{" << problem.node << ", " << problem.terminal << ", \"" << problem.text << "\"}";
}
}  // namespace zelk

namespace {

// --- The table ---------------------------------------------------------------------------------

struct Case {
  // Also becomes the test's name once the characters other than letters and digits are replaced.
  // Two cases must still differ after that, because GoogleTest refuses duplicate parameter names.
  std::string name;
  // Runs while the `Network` is constructed, so the wiring is complete before `check` is called.
  BuildHook build;
  // In the order `check` returns them; an empty list means the wiring must pass without a report.
  std::vector<NetworkProblem> expected;
};

void PrintTo(Case const& c, std::ostream* os) {
  *os << c.name;
}

std::vector<Case> cases() {
  std::vector<Case> table;

  table.push_back({"an unwired input",
                   [](Network& net, DataSourceMap&, DataSinkMap&) { pass(net, "lonely"); },
                   {input_problem("lonely", "INPUT")}});

  table.push_back({"an unwired input the host pushes into",
                   [](Network& net, DataSourceMap&, DataSinkMap&) {
                     Node* node = pass(net, "fed");
                     static_cast<zelk::QueueingDataProxy*>(node->get_input_proxy("INPUT"))
                         ->set_fed_by_host(true);
                   },
                   {}});

  // The only way to get there: `Input` refuses an empty value, the proxy takes it.
  table.push_back({"an input bound to an empty value",
                   [](Network& net, DataSourceMap&, DataSinkMap&) {
                     Node* node = pass(net, "blank");
                     node->get_input_proxy("INPUT")->set_static(data());
                   },
                   {input_problem("blank", "INPUT")}});

  table.push_back({"an input with a default",
                   [](Network& net, DataSourceMap&, DataSinkMap&) {
                     net.create_node(new Scaled, new dispatch::OneShot, "scaled");
                   },
                   {}});

  table.push_back({"a literal input",
                   [](Network& net, DataSourceMap&, DataSinkMap&) {
                     Node* twelve =
                         net.create_node(new zelk::node::Constant, new dispatch::OneShot, "twelve");
                     *twelve << Input("VALUE", 12);
                     pass(net, "print", (*twelve)["OUTPUT"]);
                   },
                   {}});

  // Inputs in name order, then the loop condition; the defaulted SCALE is fine.
  table.push_back(
      {"two unwired inputs and a loop condition of one node",
       [](Network& net, DataSourceMap&, DataSinkMap&) {
         Network* stage = net.create_network(
             new Built([](Network&, DataSourceMap&, DataSinkMap& out) { (void)out["DONE"]; }),
             nullptr, "stage");
         Node* mix = net.create_node(new Mix, new dispatch::Repeat, "mix");
         *mix << LoopCondition((*stage)["DONE"]);
       },
       {input_problem("mix", "A"), input_problem("mix", "B"), loop_problem("mix")}});

  // A consequence is not reported: "after" is fed by "lonely", which never fires.
  table.push_back({"a node fed by a node that never fires",
                   [](Network& net, DataSourceMap&, DataSinkMap&) {
                     Node* lonely = pass(net, "lonely");
                     pass(net, "after", (*lonely)["OUTPUT"]);
                   },
                   {input_problem("lonely", "INPUT")}});

  table.push_back({"a nested network's input that nothing feeds from outside",
                   [](Network& net, DataSourceMap&, DataSinkMap&) {
                     net.create_network(
                         new Built([](Network& features, DataSourceMap& in, DataSinkMap&) {
                           pass(features, "level", in["AUDIO"]);
                         }),
                         nullptr, "features");
                   },
                   {input_problem("features/level", "INPUT")}});

  // Two boundaries deep: the inner network is fed from the middle one's input, which nothing
  // outside feeds.
  table.push_back({"an unfed input two boundaries up",
                   [](Network& net, DataSourceMap&, DataSinkMap&) {
                     net.create_network(
                         new Built([](Network& features, DataSourceMap& in, DataSinkMap&) {
                           Network* bands = features.create_network(
                               new Built([](Network& inner, DataSourceMap& b_in, DataSinkMap&) {
                                 pass(inner, "low", b_in["IN"]);
                               }),
                               nullptr, "bands");
                           *bands << Input("IN", in["AUDIO"]);
                         }),
                         nullptr, "features");
                   },
                   {input_problem("features/bands/low", "INPUT")}});

  table.push_back({"a nested network's output that nothing inside feeds, consumed outside",
                   [](Network& net, DataSourceMap&, DataSinkMap&) {
                     Network* stage = net.create_network(
                         new Built([](Network& inner, DataSourceMap&, DataSinkMap& out) {
                           source(inner, "unused");
                           (void)out["OUT"];
                         }),
                         nullptr, "stage");
                     pass(net, "sink", (*stage)["OUT"]);
                   },
                   {input_problem("sink", "INPUT")}});

  // A pass-through network fed by its own output: a ring of boundaries with no producer on it.
  table.push_back({"a ring of boundaries",
                   [](Network& net, DataSourceMap&, DataSinkMap&) {
                     Network* ring = net.create_network(
                         new Built([](Network& inner, DataSourceMap& in, DataSinkMap& out) {
                           out["O"] << in["I"];
                           pass(inner, "n", in["I"]);
                         }),
                         nullptr, "ring");
                     *ring << Input("I", (*ring)["O"]);
                   },
                   {input_problem("ring/n", "INPUT")}});

  table.push_back({"a loop condition fed through an unfed nested boundary",
                   [](Network& net, DataSourceMap&, DataSinkMap&) {
                     Node* start = source(net, "start");
                     Network* control = net.create_network(
                         new Built([](Network& inner, DataSourceMap& in, DataSinkMap& out) {
                           // GO is never fed from outside; DONE passes it on.
                           out["DONE"] << in["GO"];
                           Node* step = inner.create_node(new Pass, new dispatch::Repeat, "step");
                           *step << Input("INPUT", in["DATA"]);
                           *step << LoopCondition(in["GO"]);
                         }),
                         nullptr, "control");
                     *control << Input("DATA", (*start)["OUTPUT"]);
                     Node* outer = net.create_node(new Pass, new dispatch::Repeat, "outer");
                     *outer << Input("INPUT", (*start)["OUTPUT"]);
                     *outer << LoopCondition((*control)["DONE"]);
                   },
                   {loop_problem("control/step"), loop_problem("outer")}});

  // The outermost network's own input counts as fed (the host may push into it), as does a
  // source of no node.
  table.push_back({"an input of the outermost network and a host's own source",
                   [](Network& net, DataSourceMap& in, DataSinkMap&) {
                     pass(net, "from boundary", in["HOST"]);
                     auto* const host = new HostEnd;
                     net.attach_userdata(host);
                     pass(net, "from host", host->source);
                     Node* looped = net.create_node(new Pass, new dispatch::Repeat, "looped");
                     *looped << Input("INPUT", in["HOST"]);
                     *looped << LoopCondition(in["MORE"]);
                   },
                   {}});

  table.push_back({"a fully wired network with nesting",
                   [](Network& net, DataSourceMap&, DataSinkMap&) {
                     Node* start = source(net, "start");
                     Network* features = net.create_network(
                         new Built([](Network& f, DataSourceMap& in, DataSinkMap& out) {
                           Node* level = pass(f, "level", in["AUDIO"]);
                           Network* bands = f.create_network(
                               new Built([](Network& b, DataSourceMap& b_in, DataSinkMap& b_out) {
                                 Node* low = pass(b, "low", b_in["IN"]);
                                 b_out["OUT"] << (*low)["OUTPUT"];
                               }),
                               nullptr, "bands");
                           *bands << Input("IN", (*level)["OUTPUT"]);
                           out["LEVEL"] << (*level)["OUTPUT"];
                           out["LOW"] << (*bands)["OUT"];
                         }),
                         nullptr, "features");
                     *features << Input("AUDIO", (*start)["OUTPUT"]);
                     Node* mix = net.create_node(new Mix, new dispatch::Repeat, "mix");
                     *mix << Input("A", (*features)["LEVEL"]);
                     *mix << Input("B", (*features)["LOW"]);
                     *mix << LoopCondition((*features)["LOW"]);
                     Node* counter = net.create_node(new Pass, new dispatch::Repeat, "counter");
                     *counter << Input("INPUT", (*mix)["OUTPUT"]);
                     *counter << LoopCondition((*counter)["OUTPUT"]);
                   },
                   {}});

  // Nodes that step for ever: a library kind with only settings under a dispatcher that runs a
  // ready node again by itself. Only the root cause: the printer it feeds is fine.
  table.push_back({"a constant printed under the default dispatcher",
                   [](Network& net, DataSourceMap&, DataSinkMap&) {
                     Node* value = constant(net, "value", new dispatch::TriggeredOneShot);
                     Node* print = net.create_node(new zelk::node::Print,
                                                   new dispatch::TriggeredOneShot, "print");
                     *print << Input("INPUT", (*value)["OUTPUT"]);
                   },
                   {endless_problem("value")}});

  table.push_back(
      {"library kinds with only settings under each lock-step dispatcher",
       [](Network& net, DataSourceMap&, DataSinkMap&) {
         pass(net, "a", (*constant(net, "multi", new dispatch::TriggeredMultiShot))["OUTPUT"]);
         pass(net, "b", (*constant(net, "offline", new dispatch::OfflineDispatcher))["OUTPUT"]);
         Node* print =
             net.create_node(new zelk::node::Print, new dispatch::TriggeredOneShot, "print");
         *print << Input("INPUT", "hello");
         Node* defaults =
             net.create_node(new zelk::node::Iterate, new dispatch::TriggeredOneShot, "defaults");
         pass(net, "d", (*defaults)["OUTPUT"]);
         Network* stage = net.create_network(
             new Built([](Network& inner, DataSourceMap&, DataSinkMap& out) {
               out["OUT"] << (*constant(inner, "deep", new dispatch::TriggeredOneShot))["OUTPUT"];
             }),
             nullptr, "stage");
         pass(net, "e", (*stage)["OUT"]);
       },
       {endless_problem("multi"), endless_problem("offline"), endless_problem("print"),
        endless_problem("defaults"), endless_problem("stage/deep")}});

  // Each of these ends: a dispatcher that fires once or waits for an event, a loop condition
  // that can stop the repeat, a queued input, an output that feeds nothing (also through a
  // network output that nothing outside consumes), a host kind that closes its output when done,
  // a host kind derived from a library kind. A `Repeat` without a loop condition does not end,
  // but repeats by request (a ticker stopped from outside).
  table.push_back(
      {"nodes with only settings that stop",
       [](Network& net, DataSourceMap&, DataSinkMap&) {
         pass(net, "a", (*constant(net, "once", new dispatch::OneShot))["OUTPUT"]);
         pass(net, "b", (*constant(net, "waits", new dispatch::TriggeredRepeat))["OUTPUT"]);
         constant(net, "nowhere", new dispatch::TriggeredOneShot);
         net.create_network(
             new Built([](Network& inner, DataSourceMap&, DataSinkMap& out) {
               out["OUT"] << (*constant(inner, "unused", new dispatch::TriggeredOneShot))["OUTPUT"];
             }),
             nullptr, "stage");
         pass(net, "ticker", (*constant(net, "ticks", new dispatch::Repeat))["OUTPUT"]);
         Node* iterate = net.create_node(new zelk::node::Iterate, new dispatch::Repeat, "iterate");
         *iterate << LoopCondition((*iterate)["OUTPUT"]);
         Node* start = source(net, "start");
         Node* fed =
             net.create_node(new zelk::node::Constant, new dispatch::TriggeredOneShot, "fed");
         *fed << Input("VALUE", (*start)["OUTPUT"]);
         Node* reader = net.create_node(new Reader, new dispatch::TriggeredOneShot, "reader");
         pass(net, "c", (*reader)["OUTPUT"]);
         Node* derived =
             net.create_node(new OnceConstant, new dispatch::TriggeredOneShot, "derived");
         *derived << Input("VALUE", 1);
         pass(net, "d", (*derived)["OUTPUT"]);
       },
       {}});

  return table;
}

class NetworkCheck : public testing::TestWithParam<Case> {};

// Runs once per row of the table. Comparing whole lists catches missing reports, extra ones, a
// wrong order and a changed text alike.
TEST_P(NetworkCheck, ReportsExactlyTheRootCauses) {
  Case const& c = GetParam();
  Network network(new Built(c.build), "net");
  EXPECT_EQ(network.check(), c.expected);
  // The check only reads: a second one says the same.
  EXPECT_EQ(network.check(), c.expected);
}

// GoogleTest accepts only letters, digits and underscores in these names. For example, "feeds,
// consumed outside" becomes "feeds_consumed_outside": the comma and the space give one underscore
// together.
INSTANTIATE_TEST_SUITE_P(Wirings, NetworkCheck, testing::ValuesIn(cases()),
                         [](testing::TestParamInfo<Case> const& info) {
                           // Letters and digits; every other run of characters is one '_'.
                           std::string name;
                           for (char const ch : info.param.name) {
                             // The cast matters: `std::isalnum` is undefined for a negative value,
                             // which a plain `char` outside ASCII may hold.
                             if (std::isalnum(static_cast<unsigned char>(ch)) != 0)
                               name += ch;
                             else if (name.empty() || name.back() != '_')
                               name += '_';
                           }
                           return name;
                         });

// A nested network checked on its own is the outermost one: its inputs count as fed there, and
// its paths leave its own name out.
TEST(NetworkCheckNested, ANestedNetworkCheckedAloneTakesItsInputsAsFed) {
  // Set by the build hook below, during the construction of `network`. It points into that network
  // and must not be used after it is gone.
  Network* features = nullptr;
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    features = net.create_network(
                        new Built([](Network& f, DataSourceMap& in, DataSinkMap&) {
                          pass(f, "level", in["AUDIO"]);
                          // The contrast to "level": this input has no source at all, so it stays
                          // a problem from whichever network the check starts.
                          pass(f, "stray");
                        }),
                        nullptr, "features");
                  }),
                  "net");
  ASSERT_NE(features, nullptr);
  EXPECT_EQ(network.check(),
            (std::vector<NetworkProblem>{input_problem("features/level", "INPUT"),
                                         input_problem("features/stray", "INPUT")}));
  // AUDIO is now an input of the outermost network, so "level" drops out of the list, while
  // "stray" stays and loses its "features/" prefix.
  EXPECT_EQ(features->check(), (std::vector<NetworkProblem>{input_problem("stray", "INPUT")}));
}

// --- The warnings of a run ---------------------------------------------------------------------

// Records the warnings handed to the logger's handler; restores the previous handler at the end.
class WarningRecorder {
 public:
  // The handler captures `this`, so it is valid only while the recorder lives at its address.
  // Declare the recorder before the network, as the tests do, so that the network is destroyed
  // first and messages up to then still have a handler.
  WarningRecorder()
      : previous_(zelk::set_log_handler([this](zelk::LogLevel level, std::string const& text) {
          std::lock_guard<std::mutex> lock(mutex_);
          // Other levels are kept too, marked "info: ". The tests compare the full list, so an
          // unexpected message of another level fails them as well.
          lines_.push_back((level == zelk::LogLevel::Warning ? "warning: " : "info: ") + text);
        })) {}
  // A copy would leave the installed handler writing to the original, and both destructors would
  // restore a handler.
  WarningRecorder(WarningRecorder const&) = delete;
  WarningRecorder& operator=(WarningRecorder const&) = delete;
  ~WarningRecorder() { zelk::set_log_handler(std::move(previous_)); }
  // Returns a copy made under the lock, so the caller can compare it while a node's thread may
  // still be logging.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  // Made before the handler that uses them is installed.
  std::mutex mutex_;
  std::vector<std::string> lines_;
  zelk::LogHandler previous_;
};

// Checks that the run ended within the deadline and without an error. The checks do not abort the
// test, so the comparison of warnings that follows still runs and shows its result.
void execute_in_time(Network& network) {
  zelk_test::RunOutcome const outcome =
      zelk_test::within_deadline(network, [&network] { network.execute(); });
  EXPECT_TRUE(outcome.in_time) << "the run did not end by itself";
  EXPECT_EQ(outcome.error, "");
}

TEST(NetworkCheckWarnings, ARunWritesEachProblemOnceInTheLifeOfTheNetwork) {
  WarningRecorder recorder;
  Network network(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* start = source(net, "start");
                    pass(net, "fed", (*start)["OUTPUT"]);
                    pass(net, "lonely");  // never fires; the run ends idle
                  }),
                  "net");
  // The prefix is the one the recorder adds for the warning level; the rest must equal the
  // problem's own text.
  std::string const lonely = "warning: " + unfed_input("INPUT", "lonely");

  execute_in_time(network);
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{lonely}));
  // The metrics start over with each run, but the memory of written warnings does not: the list
  // must still hold one line after this second run.
  execute_in_time(network);
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{lonely}));

  // A problem wired in later is written once too, and the old one not again.
  pass(network, "late");
  // The first of these two runs has to write the line for "late", and the second must add nothing.
  // That shows that each run checks the wiring anew and skips what was written before.
  execute_in_time(network);
  execute_in_time(network);
  EXPECT_EQ(recorder.lines(),
            (std::vector<std::string>{lonely, "warning: " + unfed_input("INPUT", "late")}));
}

// The node the check calls endless keeps stepping long after any network that ends would have
// ended, and the run is stopped from outside; the networks it does not warn about end by
// themselves.
TEST(NetworkCheckWarnings, ANodeThatNeverStopsIsWarnedAboutAndKeepsStepping) {
  WarningRecorder recorder;
  Network network(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* value = constant(net, "value", new dispatch::TriggeredOneShot);
                    pass(net, "pass", (*value)["OUTPUT"]);
                  }),
                  "net");
  network.start();
  bool const stepping = zelk_test::wait_until([&network] {
    zelk::NetworkMetrics const metrics = network.metrics();
    zelk::NodeMetrics const* const value = metrics.node("value");
    return value != nullptr && value->steps > 20000;
  });
  bool const executing = network.is_executing();
  network.stop();
  EXPECT_TRUE(network.wait_for(std::chrono::seconds(20))) << "the stopped run did not end";
  EXPECT_TRUE(stepping) << "the constant stopped stepping";
  EXPECT_TRUE(executing) << "the run ended by itself";
  EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"warning: " + endless("value")}));
}

TEST(NetworkCheckWarnings, NodesWithOnlySettingsThatStopRunToTheEndWithoutWarnings) {
  WarningRecorder recorder;
  Network network(
      new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
        pass(net, "a", (*constant(net, "once", new dispatch::OneShot))["OUTPUT"]);
        constant(net, "nowhere", new dispatch::TriggeredOneShot);
        net.create_network(
            new Built([](Network& inner, DataSourceMap&, DataSinkMap& out) {
              out["OUT"] << (*constant(inner, "unused", new dispatch::TriggeredOneShot))["OUTPUT"];
            }),
            nullptr, "stage");
        Node* iterate = net.create_node(new zelk::node::Iterate, new dispatch::Repeat, "iterate");
        *iterate << Input("MAX_ITER", 5);
        *iterate << LoopCondition((*iterate)["OUTPUT"]);
        Node* reader = net.create_node(new Reader, new dispatch::TriggeredOneShot, "reader");
        pass(net, "after", (*reader)["OUTPUT"]);
        Node* derived =
            net.create_node(new OnceConstant, new dispatch::TriggeredOneShot, "derived");
        *derived << Input("VALUE", 1);
        pass(net, "b", (*derived)["OUTPUT"]);
      }),
      "net");
  execute_in_time(network);
  EXPECT_EQ(recorder.lines(), std::vector<std::string>{});
}

TEST(NetworkCheckWarnings, AWellWiredNetworkRunsWithoutWarnings) {
  WarningRecorder recorder;
  Network network(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* start = source(net, "start");
                    pass(net, "fed", (*start)["OUTPUT"]);
                  }),
                  "net");
  execute_in_time(network);
  // The list must be empty, so a message of another level would fail this test too.
  EXPECT_EQ(recorder.lines(), std::vector<std::string>{});
}

}  // namespace
