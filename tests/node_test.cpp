// The runtime node: proxies built from a definition, initialise and finalise, readiness, the
// firing rule, wiring operators, and the node's graph, identifier and structure exports.
#include <zelk/node.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <zelk/dataproxy-map.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/input.h>
#include <zelk/nodedef.h>
#include <zelk/queueing-dataproxy.h>

#include "node_fixtures.h"

namespace {

using zelk::data;
using zelk::DataSink;
using zelk::DataSinkMap;
using zelk::DataSource;
using zelk::DataSourceMap;
using zelk::ForwardingDataProxy;
using zelk::FunctionalDataSink;
using zelk::Input;
using zelk::LoopCondition;
using zelk::Node;
using zelk::QueueingDataProxy;
using zelk::RuntimeError;
using zelk::Terminal;
using zelk_test::text_of_error;

// A definition whose step is given by the test; records the counts it was called with.
class ScriptDef : public zelk::NodeDef {
 public:
  using Step = std::function<bool(std::size_t, DataSourceMap&, DataSinkMap&)>;

  explicit ScriptDef(std::string const& name = "Script") : NodeDef(name) {}
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override {
    // The count is noted before the step runs, so a step that declines or throws still leaves an
    // entry. The firing tests read an empty list as proof that the definition was not reached.
    counts.push_back(count);
    return step ? step(count, in, out) : true;
  }
  // Leaves counts as they are, so one list can span several runs, as the lifecycle test expects
  // with 0, 1, 0.
  void reset() override {}

  // May stay empty, in which case a call accepts. Variables that a step captures by reference must
  // outlive the last firing.
  Step step;
  std::vector<std::size_t> counts;
};

// Settles one question for try_process, whether the synchronous inputs are popped after an
// accepted step: true pops them, false leaves the queues alone, just as a node without a
// dispatcher does.
class ProbeDispatcher : public zelk::dispatch::BaseDispatcher {
 public:
  explicit ProbeDispatcher(bool synchronous) : BaseDispatcher("probe"), sync_(synchronous) {}
  bool is_synchronous() const override { return sync_; }

 private:
  bool sync_;
};

// The reference form of dynamic_cast throws std::bad_cast when the input's proxy is of another
// type, so a wrong kind of proxy stops the test here instead of giving a null pointer.
QueueingDataProxy& queue_of(zelk::BaseNode& node, std::string const& input) {
  return dynamic_cast<QueueingDataProxy&>(*node.get_input_proxy(input));
}

// --- building, initialise, finalise -----------------------------------------------------------

TEST(NodeBuild, OneProxyPerTerminalWithDefaultsAndSynchronousFlags) {
  // The terminals are added before the node is built, because construction makes the proxies from
  // them. The test keeps the raw pointer but does not delete it after handing it to the node.
  auto* def = new ScriptDef;
  *def << Terminal::in("S", "") << Terminal::in("A", "").async(true)
       << Terminal::in("K", "").def(data(7));
  *def >> Terminal::out("O2", "") >> Terminal::out("O1", "");
  Node node(def, nullptr, "N");

  // Names come back sorted, not in declaration order: S, A, K were declared and A, K, S is
  // expected.
  EXPECT_EQ(node.get_input_names(), (std::vector<std::string>{"A", "K", "S"}));
  EXPECT_EQ(node.get_output_names(), (std::vector<std::string>{"O1", "O2"}));
  EXPECT_TRUE(queue_of(node, "S").is_synchronous());
  EXPECT_FALSE(queue_of(node, "A").is_synchronous());
  EXPECT_TRUE(queue_of(node, "K").is_static()) << "a default makes the input static";
  EXPECT_EQ(queue_of(node, "K").last().cast<int>(), 7);
  EXPECT_FALSE(queue_of(node, "S").is_connected());
  // The pointer form of the cast gives null on a mismatch, so this checks the type of the output
  // proxy without throwing.
  EXPECT_NE(dynamic_cast<ForwardingDataProxy*>(node.get_output_proxy("O1")), nullptr);
  EXPECT_EQ(node.cursor_count(), 0u);
}

TEST(NodeBuild, DefaultIsReplacedByAConnectedSource) {
  auto* def = new ScriptDef;
  *def << Terminal::in("K", "").def(data(7));
  Node node(def, nullptr, "N");
  EXPECT_TRUE(node.is_input_data_ready()) << "a static input is ready at once";

  auto* up_def = new ScriptDef;
  *up_def >> Terminal::out("OUT", "");
  Node up(up_def, nullptr, "UP");
  // Wiring turns K from a static value into a queue. Nothing has been pushed through OUT yet, so
  // the queue is empty and the node loses its readiness; the default 7 does not serve as a
  // fallback.
  node << Input("K", up["OUT"]);
  EXPECT_FALSE(queue_of(node, "K").is_static());
  EXPECT_FALSE(node.is_input_data_ready());
}

TEST(NodeLifecycle, InitializeAndFinalizeClearAndToggleRunning) {
  auto* def = new ScriptDef;
  *def << Terminal::in("IN", "");
  *def >> Terminal::out("OUT", "");
  Node node(def, nullptr, "N");
  // The same proxy serves both runs, so this reference is read after finalize and used again after
  // the second initialize.
  QueueingDataProxy& in = queue_of(node, "IN");

  in.push(data(1));
  node.initialize();
  EXPECT_EQ(in.size(), 0u) << "values from before the run are dropped";
  EXPECT_TRUE(in.is_running());
  EXPECT_TRUE(node.get_output_proxy("OUT")->is_running());

  in.push(data(2));
  ASSERT_TRUE(node.try_process());
  in.push(data(3));
  ASSERT_TRUE(node.try_process());
  // Without a dispatcher nothing is popped, so 2 and 3 are both still queued here. That gives
  // finalize values to clear as well as a count to set back.
  EXPECT_EQ(node.cursor_count(), 2u);

  node.finalize();
  EXPECT_EQ(node.cursor_count(), 0u);
  EXPECT_EQ(in.size(), 0u);
  EXPECT_FALSE(in.is_running());
  EXPECT_FALSE(node.get_output_proxy("OUT")->is_running());

  node.initialize();
  in.push(data(4));
  ASSERT_TRUE(node.try_process());
  EXPECT_EQ(def->counts, (std::vector<std::size_t>{0, 1, 0})) << "a new run starts at count 0";
}

// --- the firing rule --------------------------------------------------------------------------

enum class Policy { None, Synchronous, Asynchronous };
// PopS1 takes the value of S1 inside the step and then accepts, which leaves that queue empty for
// the pop that try_process makes afterwards.
enum class Behaviour { Accept, Decline, Throw, PopS1 };
// NotFired covers two paths, inputs that were not ready and a step that declined; the called field
// of FiringCase tells them apart.
enum class Outcome { Fired, NotFired, Threw };

// One row of the firing table. The fields up to filled set up the node, and those from outcome on
// must hold after a single try_process.
struct FiringCase {
  char const* name;
  Policy policy;
  Behaviour behaviour;
  std::vector<std::string> filled;  // the queueing inputs that receive one value
  Outcome outcome;
  // Whether the definition was reached, which is separate from success: a declined or throwing
  // step has true here.
  bool called;
  // The node's cursor count afterwards, 1 in the rows that fire and 0 in the others.
  std::size_t count;
  // Cursors of the inputs A (asynchronous), S1 and S2 (synchronous) after the call.
  std::size_t a, s1, s2;
};

class FiringRule : public ::testing::TestWithParam<FiringCase> {};

// Inputs: "A" asynchronous, "K" static (default 9), "S1" and "S2" synchronous; output "OUT".
TEST_P(FiringRule, Table) {
  FiringCase const& c = GetParam();
  auto* def = new ScriptDef;
  *def << Terminal::in("A", "").async(true) << Terminal::in("K", "").def(data(9))
       << Terminal::in("S1", "") << Terminal::in("S2", "");
  *def >> Terminal::out("OUT", "");
  // The row is captured by reference; it belongs to the test parameter, which lives longer than
  // the node.
  def->step = [&c](std::size_t, DataSourceMap& in, DataSinkMap&) -> bool {
    switch (c.behaviour) {
      case Behaviour::Accept:
        return true;
      case Behaviour::Decline:
        return false;
      case Behaviour::Throw:
        throw RuntimeError("boom");
      case Behaviour::PopS1:
        // Moves the cursor of S1 to 1 while the step is still running, so the 1 expected in that
        // row comes from this pop and not from the node's own.
        in["S1"].pop();
        return true;
    }
    // No enumerator leads here; the line gives the lambda a result on every path.
    return true;
  };
  zelk::dispatch::BaseDispatcher* dispatcher = nullptr;
  if (c.policy != Policy::None)
    dispatcher = new ProbeDispatcher(c.policy == Policy::Synchronous);
  Node node(def, dispatcher, "N");
  // Has to come before the pushes, since initialize drops values that are already queued.
  node.initialize();
  for (auto const& name : c.filled)
    queue_of(node, name).push(data(1));

  // A false return leaves this value in place. An exception other than RuntimeError is not caught
  // below and fails the test.
  Outcome outcome = Outcome::NotFired;
  try {
    if (node.try_process())
      outcome = Outcome::Fired;
  } catch (RuntimeError const&) {
    outcome = Outcome::Threw;
  }
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(!def->counts.empty(), c.called);
  // In the PopS1 row the step has accepted, yet the count stays 0: the failing pop of S1 ends the
  // call before the count moves on.
  EXPECT_EQ(node.cursor_count(), c.count);
  EXPECT_EQ(queue_of(node, "A").cursor(), c.a);
  EXPECT_EQ(queue_of(node, "S1").cursor(), c.s1);
  EXPECT_EQ(queue_of(node, "S2").cursor(), c.s2);
  EXPECT_TRUE(queue_of(node, "K").is_static());
  EXPECT_EQ(queue_of(node, "K").last().cast<int>(), 9);
}

// One value for each queueing input makes the node ready. K is left out because its default
// already makes it ready.
std::vector<std::string> const kAll = {"A", "S1", "S2"};

// The last five values of a row are called, count and the cursors of A, S1 and S2. In the second
// row, true, 1, 0, 1, 1 means that the step ran, the count advanced, A kept its value although it
// was filled, and S1 and S2 lost one value each. The final lambda uses the row's name as the test
// name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FiringRule,
    ::testing::Values(
        FiringCase{"NoDispatcherPopsNothing", Policy::None, Behaviour::Accept, kAll, Outcome::Fired,
                   true, 1, 0, 0, 0},
        FiringCase{"SynchronousPopsEachSynchronousInput", Policy::Synchronous, Behaviour::Accept,
                   kAll, Outcome::Fired, true, 1, 0, 1, 1},
        FiringCase{"AsynchronousPopsNothing", Policy::Asynchronous, Behaviour::Accept, kAll,
                   Outcome::Fired, true, 1, 0, 0, 0},
        FiringCase{"DeclinedStepConsumesNothing", Policy::Synchronous, Behaviour::Decline, kAll,
                   Outcome::NotFired, true, 0, 0, 0, 0},
        FiringCase{"ThrowingDefinitionChangesNothing", Policy::Synchronous, Behaviour::Throw, kAll,
                   Outcome::Threw, true, 0, 0, 0, 0},
        // The definition empties S1 itself; the pop of S1 then fails and S2 is left alone.
        FiringCase{"FailingPopStopsThePops", Policy::Synchronous, Behaviour::PopS1, kAll,
                   Outcome::Threw, true, 0, 0, 1, 0},
        FiringCase{"EmptySynchronousInputIsNotReady",
                   Policy::Synchronous,
                   Behaviour::Accept,
                   {"A", "S1"},
                   Outcome::NotFired,
                   false,
                   0,
                   0,
                   0,
                   0},
        FiringCase{"EmptyAsynchronousInputIsNotReady",
                   Policy::Synchronous,
                   Behaviour::Accept,
                   {"S1", "S2"},
                   Outcome::NotFired,
                   false,
                   0,
                   0,
                   0,
                   0}),
    [](::testing::TestParamInfo<FiringCase> const& info) { return info.param.name; });

TEST(FiringRule, NodeWithoutInputsFiresAtEveryRequest) {
  auto* def = new ScriptDef;
  // With no inputs nothing can be missing, and the synchronous dispatcher finds nothing to pop, so
  // three requests fire three times.
  Node node(def, new ProbeDispatcher(true), "N");
  node.initialize();
  for (int k = 0; k < 3; ++k)
    EXPECT_TRUE(node.try_process());
  EXPECT_EQ(def->counts, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(FiringRule, DeclinedStepPassesTheSameCountAgain) {
  auto* def = new ScriptDef;
  bool accept = false;
  // The flag is read at call time, so changing it between requests changes the answer of the same
  // step. The first call gets count 0 and declines, the second gets 0 again and accepts, and the
  // third gets 1.
  def->step = [&](std::size_t, DataSourceMap&, DataSinkMap&) { return accept; };
  Node node(def, nullptr, "N");
  EXPECT_FALSE(node.try_process());
  accept = true;
  EXPECT_TRUE(node.try_process());
  EXPECT_TRUE(node.try_process());
  EXPECT_EQ(def->counts, (std::vector<std::size_t>{0, 0, 1}));
}

TEST(FiringRule, LockStepCountIsTheCursorOfEachSynchronousInput) {
  auto* def = new ScriptDef;
  *def << Terminal::in("IN", "");
  *def >> Terminal::out("OUT", "");
  std::vector<int> seen;
  def->step = [&](std::size_t count, DataSourceMap& in, DataSinkMap& out) {
    // Reading at the count works because the count and the input's cursor advance together. Firing
    // 0 reads position 0 and gets 5, which is then popped; firing 1 reads position 1 and gets 6.
    // If a firing did not pop, or a pop came without a firing, the two numbers would drift apart.
    seen.push_back(in["IN"].at(count).cast<int>());
    out["OUT"].push(data(static_cast<int>(count) * 10));
    return true;
  };
  Node node(def, new ProbeDispatcher(true), "N");
  QueueingDataProxy below(nullptr, "B");
  below.set_synchronous(false);
  // Linked before the run starts. Nothing pops this queue, so it still holds both pushed values, 0
  // and 10, at the end.
  below << node["OUT"];
  node.initialize();
  for (int v : {5, 6})
    queue_of(node, "IN").push(data(v));
  EXPECT_TRUE(node.try_process());
  EXPECT_TRUE(node.try_process());
  // Both inputs have been popped by now, so the third request finds IN empty and the step is not
  // called: seen stays at two entries.
  EXPECT_FALSE(node.try_process());
  EXPECT_EQ(seen, (std::vector<int>{5, 6}));
  EXPECT_EQ(below.size(), 2u);
}

// --- readiness --------------------------------------------------------------------------------

// A definition with the input "IN" and the outputs "O1" and "O2".
ScriptDef* in_and_two_outputs() {
  auto* def = new ScriptDef;
  *def << Terminal::in("IN", "");
  *def >> Terminal::out("O1", "") >> Terminal::out("O2", "");
  return def;
}

TEST(Readiness, ClosedOrUnconnectedOutputsMakeANodeNotReady) {
  Node node(in_and_two_outputs(), nullptr, "N");
  queue_of(node, "IN").push(data(1));
  EXPECT_TRUE(node.is_input_data_ready());
  EXPECT_FALSE(node.is_ready()) << "no output is connected";

  QueueingDataProxy c1(nullptr, "C1");
  QueueingDataProxy c2(nullptr, "C2");
  c1 << node["O1"];
  c2 << node["O2"];
  EXPECT_TRUE(node.is_ready());
  // Readiness needs ready inputs and at least one connected output that is still open. With c1
  // closed, O2 keeps the node ready; once c2 is closed too, neither output has an open consumer.
  c1.close();
  EXPECT_TRUE(node.is_ready()) << "one output is still open";
  c2.close();
  EXPECT_FALSE(node.is_ready());
  // A caller that wants closed outputs to hold a node back has to ask is_ready itself, since
  // try_process does not.
  EXPECT_TRUE(node.try_process()) << "firing looks at input readiness alone";
}

TEST(Readiness, NodeWithoutOutputsIsReadyWhenItsInputsAre) {
  auto* sink_def = new ScriptDef;
  *sink_def << Terminal::in("IN", "");
  Node node(sink_def, nullptr, "N");
  // The demand for an open output falls away where none is declared, so the answer depends on IN
  // alone: false while its queue is empty, true after one push.
  EXPECT_FALSE(node.is_ready());
  queue_of(node, "IN").push(data(1));
  EXPECT_TRUE(node.is_ready());
}

TEST(Readiness, OutputQueueReadinessFollowsTheConsumers) {
  Node node(in_and_two_outputs(), nullptr, "N");
  // No consumer is connected yet, so there is no queue that could hold the node back.
  EXPECT_TRUE(node.is_output_queue_ready());
  QueueingDataProxy c1(nullptr, "C1");
  c1 << node["O1"];
  c1.push(data(0));
  c1.push(data(0));
  // Two waiting values block the output and one does not, as the pop below shows. O2 has no
  // consumer throughout and does not affect the answer.
  EXPECT_FALSE(node.is_output_queue_ready());
  c1.pop();
  EXPECT_TRUE(node.is_output_queue_ready());
}

// --- operators --------------------------------------------------------------------------------

TEST(NodeOperators, IndexingAndWiringChains) {
  auto* up_def = new ScriptDef;
  *up_def >> Terminal::out("OUT", "");
  Node up(up_def, nullptr, "UP");
  auto* def = new ScriptDef;
  *def << Terminal::in("A", "") << Terminal::in("B", "");
  auto* probe = new ProbeDispatcher(true);
  Node node(def, probe, "N");

  EXPECT_EQ(&up["OUT"], up.get_output("OUT"));
  // An unknown name throws instead of creating an output, and the message gives both the name
  // asked for and the node.
  EXPECT_EQ(text_of_error([&] { up["NONE"]; }), "Data with name 'NONE' not found in node 'UP'.");

  // Each operator returns the node itself, which is what lets the chain continue. The text "2"
  // becomes a static value of B, while the loop condition goes to the dispatcher and not to an
  // input, so this node needs one.
  Node& chained = node << Input("A", up["OUT"]) << Input("B", "2") << LoopCondition(up["OUT"]);
  EXPECT_EQ(&chained, &node);
  EXPECT_EQ(queue_of(node, "A").get_upstream(), &up["OUT"]);
  EXPECT_TRUE(queue_of(node, "B").is_static());
  // Consumers are listed in the order they were wired: index 0 is the proxy of A, index 1 the sink
  // of the loop condition, which belongs to no node. The size is asserted first so that the index
  // is valid.
  ASSERT_EQ(up.get_output_proxy("OUT")->get_downstream().size(), 2u);
  EXPECT_EQ(up.get_output_proxy("OUT")->get_downstream()[1]->get_node(), nullptr)
      << "the loop condition reached the dispatcher's sink";
}

// --- graph, identifier, structure -------------------------------------------------------------

class Exports : public ::testing::Test {
 protected:
  // Sets up one example of each kind of connection that the exports tell apart. O1 feeds A and B,
  // O2 feeds a sink without a node and O3 feeds nothing. On the consumer, D has a default, L a
  // literal, G a source without a node, F an empty static value, and E is left untouched.
  void SetUp() override {
    auto* p_def = new ScriptDef("Prod");
    *p_def >> Terminal::out("O1", "") >> Terminal::out("O2", "") >> Terminal::out("O3", "");
    producer = std::make_unique<Node>(p_def, nullptr, "P");
    auto* c_def = new ScriptDef("Cons");
    *c_def << Terminal::in("A", "") << Terminal::in("B", "") << Terminal::in("D", "").def(data(7))
           << Terminal::in("E", "") << Terminal::in("F", "") << Terminal::in("G", "")
           << Terminal::in("L", "");
    consumer = std::make_unique<Node>(c_def, nullptr, "C");
    *consumer << Input("A", (*producer)["O1"]) << Input("B", (*producer)["O1"]) << Input("L", "3")
              << Input("G", host);
    consumer->get_input_proxy("F")->set_static(data());
    loop << (*producer)["O2"];
  }
  // Members are destroyed in reverse order, so the consumer goes first, then the producer, and the
  // loop sink and host they are wired to go last. Keep these two declared above the nodes.
  ForwardingDataProxy host{nullptr, "HOST"};
  FunctionalDataSink loop{[](data const&) {}};
  std::unique_ptr<Node> producer;
  std::unique_ptr<Node> consumer;
};

TEST_F(Exports, GraphLinesPerConnection) {
  std::ostringstream os;
  producer->dump_graph(os, true);
  // There is one line per connection, not per pair of nodes: O1 gives two equal lines for A and B,
  // O2 gives the one without a node, and O3 gives none.
  EXPECT_EQ(os.str(), "P\nP -> C\nP -> C\nP -> \"(no node)\"\n");
  std::ostringstream alone;
  consumer->dump_graph(alone, false);
  EXPECT_EQ(alone.str(), "C\n") << "a node without outputs writes only its name";
}

TEST_F(Exports, IdentifierNamesDefinitionNodeAndAddress) {
  // Both nodes share the definition name and the node name, so the address is the one part that
  // can tell their identifiers apart.
  Node a(new ScriptDef("NOT"), nullptr, "NOT_3");
  Node b(new ScriptDef("NOT"), nullptr, "NOT_3");
  std::ostringstream address;
  address << static_cast<void const*>(&a);
  EXPECT_EQ(a.get_identifier(), "Node:NOT:NOT_3:" + address.str());
  EXPECT_TRUE(std::regex_match(a.get_identifier(), std::regex("Node:NOT:NOT_3:0x[0-9a-f]+")));
  EXPECT_NE(a.get_identifier(), b.get_identifier());
}

TEST_F(Exports, StructureOfANode) {
  // The seven inputs split into two groups: A, B and G have a source and appear in input_sources,
  // while D, E, F and L have none and get a note instead.
  zelk::NetworkStructure s = consumer->dump_structure();
  EXPECT_EQ(s.identifier, consumer->get_identifier());
  EXPECT_FALSE(s.is_network);
  EXPECT_EQ(s.parent, "");
  EXPECT_EQ(s.definition, "Cons");
  EXPECT_EQ(s.name, "C");
  EXPECT_EQ(s.inputs, (std::vector<std::string>{"A", "B", "D", "E", "F", "G", "L"}));
  EXPECT_TRUE(s.outputs.empty());
  EXPECT_TRUE(s.children.empty());

  std::map<std::string, std::string> const notes = {
      {"D", "static: 7"},
      {"E", "disconnected:"},
      // Bound to an empty value: connected, yet nothing feeds it.
      {"F", "disconnected:"},
      {"L", "static: 3"},
  };
  EXPECT_EQ(s.input_notes, notes);
  ASSERT_EQ(s.input_sources.size(), 3u);
  EXPECT_EQ(s.input_sources["A"].node, producer->get_identifier());
  EXPECT_EQ(s.input_sources["A"].name, "O1");
  EXPECT_EQ(s.input_sources["B"].name, "O1");
  EXPECT_EQ(s.input_sources["G"].node, "(no node)") << "a host's own source";
  EXPECT_EQ(s.input_sources["G"].name, "HOST");
  EXPECT_TRUE(s.inner_input_targets.empty());
  EXPECT_TRUE(s.inner_output_sources.empty());

  zelk::NetworkStructure p = producer->dump_structure();
  EXPECT_EQ(p.outputs, (std::vector<std::string>{"O1", "O2", "O3"}));
  ASSERT_EQ(p.output_targets.size(), 3u);
  // Targets keep the order of wiring, A before B, and name the consumer's input and not the
  // producer's output.
  auto const& o1 = p.output_targets["O1"];
  ASSERT_EQ(o1.size(), 2u);
  EXPECT_EQ(o1[0].node, consumer->get_identifier());
  EXPECT_EQ(o1[0].name, "A");
  EXPECT_EQ(o1[1].name, "B");
  ASSERT_EQ(p.output_targets["O2"].size(), 1u);
  EXPECT_EQ(p.output_targets["O2"][0].node, "(no node)");
  EXPECT_EQ(p.output_targets["O2"][0].name, "");
  EXPECT_TRUE(p.output_targets["O3"].empty()) << "an output without consumers";
}

TEST_F(Exports, StructuresOfANodeIsItsOwnRecord) {
  // A plain node has no children to add, so the list holds just the record that dump_structure
  // gives, again with an empty parent.
  auto records = consumer->dump_structures();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].identifier, consumer->get_identifier());
  EXPECT_EQ(records[0].input_notes, consumer->dump_structure().input_notes);
  EXPECT_EQ(records[0].parent, "");
}

}  // namespace
