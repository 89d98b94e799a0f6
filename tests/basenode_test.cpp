// The base node and input wiring: default names, lookups, wiring records and their errors,
// look-window and delay propagation (feedback loops included), events, user data, ownership.
#include <zelk/basenode.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/input.h>
#include <zelk/node.h>
#include <zelk/nodedef.h>
#include <zelk/queueing-dataproxy.h>

#include "node_fixtures.h"
#include "test_support.h"

namespace {

using zelk::data;
using zelk::DataSink;
using zelk::DataSource;
using zelk::ForwardingDataProxy;
using zelk::Input;
using zelk::LoopCondition;
using zelk::Node;
using zelk::QueueingDataProxy;
using zelk::RuntimeError;
using zelk_test::text_of_error;

// A definition with the given input and output names; counts its resets and destructions.
class PlainDef : public zelk::NodeDef {
 public:
  PlainDef(std::string const& name, std::vector<std::string> const& inputs = {},
           std::vector<std::string> const& outputs = {})
      : NodeDef(name) {
    for (auto const& in : inputs)
      *this << zelk::Terminal::in(in, "");
    for (auto const& out : outputs)
      *this >> zelk::Terminal::out(out, "");
  }
  // The count lives outside the object, because the tests read it after the definition is gone. A
  // null pointer means that nobody counts.
  ~PlainDef() override {
    if (destroyed != nullptr)
      ++*destroyed;
  }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return true; }
  void reset() override { ++resets; }

  int resets = 0;
  int* destroyed = nullptr;
};

// Runs nothing and only counts the notices that reach it, so a test can tell whether a node passed
// them on. As with PlainDef, its destruction is counted through a pointer the test sets.
class ProbeDispatcher : public zelk::dispatch::BaseDispatcher {
 public:
  ProbeDispatcher() : BaseDispatcher("probe") {}
  ~ProbeDispatcher() override {
    if (destroyed != nullptr)
      ++*destroyed;
  }
  bool is_synchronous() const override { return true; }
  void notify_data_arrival() override { ++arrivals; }
  void notify_queue_vacancy() override { ++vacancies; }

  int arrivals = 0;
  int vacancies = 0;
  int* destroyed = nullptr;
};

// The cast is to a reference, so an input that is not a queue throws std::bad_cast instead of
// handing the test a null pointer.
QueueingDataProxy& queue_of(zelk::BaseNode& node, std::string const& input) {
  return dynamic_cast<QueueingDataProxy&>(*node.get_input_proxy(input));
}

// The extra window is internal to the queue; its dump shows it.
std::size_t extra_window_of(QueueingDataProxy const& queue) {
  std::ostringstream os;
  queue.dump(os);
  std::smatch match;
  std::string const text = os.str();
  // A dump without the field gives 999, a value no test expects, so a changed dump format fails
  // the comparison instead of passing as 0.
  if (!std::regex_search(text, match, std::regex("extra-window=([0-9]+)")))
    return 999;
  return std::stoul(match[1]);
}

// Reads the digits after the last underscore: "Print_12" gives 12. In a name without an
// underscore, rfind's npos plus 1 wraps to 0 and the whole name goes to stoul, which throws unless
// it starts with a number.
unsigned long number_of(std::string const& default_name) {
  return std::stoul(default_name.substr(default_name.rfind('_') + 1));
}

// --- default names ----------------------------------------------------------------------------

TEST(DefaultNames, FirstOfAProcessEndsInOneAndTheCounterIsShared) {
  // A fresh process, so that no earlier test has advanced the counter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches what the child writes to standard error, so the names are printed there.
  // The node with a given name uses up no number, which is why the last one gets 3 and not 4.
  EXPECT_EXIT(
      {
        Node a(new PlainDef("AND"), nullptr);
        Node b(new PlainDef("NOT"), nullptr);
        Node named(new PlainDef("AND"), nullptr, "given");
        Node c(new PlainDef("AND"), nullptr);
        std::cerr << a.name() << " " << b.name() << " " << named.name() << " " << c.name();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "AND_1 NOT_2 given AND_3");
}

// Other tests in the same process may already have advanced the counter, so only differences
// between numbers are checked. Calling `_create_default_name` directly takes a number just as
// building a node does.
TEST(DefaultNames, NextNameTakesTheNextNumberWhateverTheDefinition) {
  Node a(new PlainDef("OR"), nullptr);
  Node b(new PlainDef("Print"), nullptr);
  EXPECT_EQ(a.name().substr(0, 3), "OR_");
  EXPECT_EQ(b.name().substr(0, 6), "Print_");
  EXPECT_EQ(number_of(b.name()), number_of(a.name()) + 1);
  PlainDef def("X");
  EXPECT_EQ(number_of(zelk::_create_default_name(&def)), number_of(b.name()) + 1);
}

TEST(DefaultNames, ConcurrentConstructionNeverRepeatsANumber) {
  constexpr int kThreads = 8;
  constexpr int kNodesPerThread = 100;
  // Sized before the threads start, so each thread appends to a list of its own and the outer
  // vector never moves; no lock is needed.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&names, t] {
      for (int k = 0; k < kNodesPerThread; ++k) {
        Node node(new PlainDef("C", {"IN"}, {"OUT"}), nullptr);
        names[t].push_back(node.name());
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  // A set drops duplicates, so it reaches the full 8 * 100 = 800 only if no two nodes got the same
  // number.
  std::set<unsigned long> numbers;
  for (auto const& list : names) {
    for (auto const& name : list)
      numbers.insert(number_of(name));
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kNodesPerThread));
}

// --- lookups ----------------------------------------------------------------------------------

class Lookups : public ::testing::Test {
 protected:
  // The terminals are declared in reverse order, so the tests can tell a sorted list of names from
  // one in order of declaration.
  Node node{new PlainDef("D", {"b", "a"}, {"y", "x"}), nullptr, "N"};
};

TEST_F(Lookups, NamesAndEnds) {
  EXPECT_EQ(node.get_input_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(node.get_output_names(), (std::vector<std::string>{"x", "y"}));
  zelk::DataProxy* out = node.get_output_proxy("x");
  // A DataProxy is both a source and a sink, and the two bases may sit at different addresses
  // inside it. The casts pick the base that each lookup returns.
  EXPECT_EQ(node.get_output("x"), static_cast<DataSource*>(out));
  EXPECT_EQ(&node.get("x"), static_cast<DataSource*>(out)) << "get indexes through operator[]";
  EXPECT_EQ(&node["x"], static_cast<DataSource*>(out));
  EXPECT_EQ(node.get_input("a"), static_cast<DataSink*>(node.get_input_proxy("a")));
}

// All four lookups must fail with the same text, and none may create the missing terminal on the
// way, unlike get_input in the next test.
TEST_F(Lookups, MissingNamesFailNamingTerminalAndNode) {
  std::string const missing = "Data with name 'z' not found in node 'N'.";
  EXPECT_EQ(text_of_error([&] { node.get_output("z"); }), missing);
  EXPECT_EQ(text_of_error([&] { node["z"]; }), missing);
  EXPECT_EQ(text_of_error([&] { node.get_output_proxy("z"); }), missing);
  EXPECT_EQ(text_of_error([&] { node.get_input_proxy("z"); }), missing);
}

// get_input makes a queue for a name the definition never declared, but only until initialize.
// Afterwards the set of inputs is fixed and an unknown name fails, with a different text from that
// of get_input_proxy.
TEST_F(Lookups, InputSinkIsCreatedBeforeARunOnly) {
  DataSink* made = node.get_input("extra");
  EXPECT_NE(dynamic_cast<QueueingDataProxy*>(made), nullptr);
  EXPECT_EQ(node.get_input_names(), (std::vector<std::string>{"a", "b", "extra"}));
  node.initialize();
  EXPECT_EQ(text_of_error([&] { node.get_input("more"); }),
            "DataSource/Sink with name 'more' not found in node 'N'.");
  node.finalize();
}

// --- wiring -----------------------------------------------------------------------------------

class Wiring : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so `node` goes before the two sources that the tests
  // wire into it.
  Node up{new PlainDef("U", {}, {"OUT"}), nullptr, "UP"};
  Node other{new PlainDef("U", {}, {"OUT"}), nullptr, "OTHER"};
  Node node{new PlainDef("D", {"X", "Y"}, {}), nullptr, "N"};
};

TEST_F(Wiring, SourceInputConnectsBothEnds) {
  zelk::BaseNode& result = node.add_input(Input("X", up["OUT"]));
  // add_input returns the node itself, which is what lets the later tests chain several inputs
  // with <<.
  EXPECT_EQ(&result, &node);
  QueueingDataProxy& x = queue_of(node, "X");
  EXPECT_EQ(up.get_output_proxy("OUT")->get_downstream(), (std::vector<DataSink*>{&x}));
  EXPECT_EQ(x.get_upstream(), &up["OUT"]);
  EXPECT_TRUE(x.is_connected());
  EXPECT_FALSE(x.is_static());
}

TEST_F(Wiring, LiteralInputsAreStatic) {
  node << Input("X", "3") << Input("Y", "");
  QueueingDataProxy& x = queue_of(node, "X");
  QueueingDataProxy& y = queue_of(node, "Y");
  EXPECT_TRUE(x.is_static());
  EXPECT_EQ(x.last().cast<std::string>(), "3");
  // Nothing was pushed at index 42: a static input answers every index with its one value.
  EXPECT_EQ(x.at(42).cast<std::string>(), "3");
  EXPECT_TRUE(y.is_static()) << "an empty text is still a value";
  EXPECT_EQ(y.last().cast<std::string>(), "");
}

TEST_F(Wiring, TypedValuesBindLikeTexts) {
  node << Input("X", 0.5) << Input("Y", data(std::string("text")));
  EXPECT_TRUE(queue_of(node, "X").is_static());
  EXPECT_EQ(queue_of(node, "X").last().cast<double>(), 0.5);
  EXPECT_EQ(queue_of(node, "Y").last().cast<std::string>(), "text");
  Node zero(new PlainDef("D", {"X"}), nullptr, "Z");
  // In C++ the literal 0 can also convert to a null pointer, so it could be taken for a null text.
  // It has to arrive as the int 0.
  zero << Input("X", 0);
  EXPECT_EQ(queue_of(zero, "X").last().cast<int>(), 0) << "the literal 0 is a number, not a text";
}

TEST_F(Wiring, UnknownTerminalFailsAndConnectsNothing) {
  std::string const missing = "Data with name 'NOPE' not found in node 'N'.";
  EXPECT_EQ(text_of_error([&] { node << Input("NOPE", up["OUT"]); }), missing);
  EXPECT_EQ(text_of_error([&] { node << Input("NOPE", "1"); }), missing);
  // The failure must come before either end is touched: the source gains no sink, and the misspelt
  // name does not become a new input as it would through get_input.
  EXPECT_TRUE(up.get_output_proxy("OUT")->get_downstream().empty());
  EXPECT_EQ(node.get_input_names(), (std::vector<std::string>{"X", "Y"}));
}

TEST_F(Wiring, SecondSourceIsRefusedWithoutAHalfConnection) {
  node << Input("X", up["OUT"]);
  // The sink has to be found taken before it is added to the second source's list. Otherwise OTHER
  // would go on listing a queue that does not name it as upstream.
  EXPECT_EQ(text_of_error([&] { node << Input("X", other["OUT"]); }),
            "DataSink X is already connected from DataSource OUT.");
  EXPECT_TRUE(other.get_output_proxy("OUT")->get_downstream().empty());
  EXPECT_EQ(queue_of(node, "X").get_upstream(), &up["OUT"]);

  // Repeating the very same connection is refused with the source's wording, not the sink's, and
  // the queue must not end up in the downstream list twice.
  EXPECT_EQ(text_of_error([&] { node << Input("X", up["OUT"]); }),
            "DataSource OUT is already connected to DataSink X.");
  EXPECT_EQ(up.get_output_proxy("OUT")->get_downstream().size(), 1u);
}

TEST_F(Wiring, LaterSourceReplacesAStaticValue) {
  // A static value does not count as a connection, so the second input is accepted where a second
  // source would be refused.
  node << Input("X", "3") << Input("X", up["OUT"]);
  EXPECT_FALSE(queue_of(node, "X").is_static());
  EXPECT_TRUE(queue_of(node, "X").is_connected());
}

TEST(InputRecord, Constructors) {
  Node up(new PlainDef("U", {}, {"OUT"}), nullptr, "UP");
  Input from_source("X", up["OUT"]);
  // has_value tells whether the record carries a value to bind. It is false for a source record
  // even though value() then holds something printable.
  EXPECT_FALSE(from_source.has_value());
  EXPECT_EQ(from_source.source(), &up["OUT"]);
  EXPECT_EQ(from_source.name(), "X");
  std::ostringstream os;
  os << from_source.value();
  EXPECT_EQ(os.str(), "nullptr") << "a source record holds a null pointer value, not nothing";

  Input text("Y", "7");
  EXPECT_TRUE(text.has_value());
  EXPECT_EQ(text.source(), nullptr);
  EXPECT_EQ(text.value().cast<std::string>(), "7");

  LoopCondition condition(up["OUT"]);
  EXPECT_EQ(condition.source(), &up["OUT"]);
}

TEST(InputRecord, NullTextIsALogicError) {
  // The RuntimeError handler stands first, so the library's own error type is reported as a
  // failure whatever it derives from. FAIL leaves the test at once, so neither handler sees the
  // case where nothing is thrown.
  try {
    Input record("X", nullptr);
    FAIL() << "a null text was accepted";
  } catch (RuntimeError const&) {
    FAIL() << "a null text must fail as the standard library would";
  } catch (std::logic_error const& error) {
    EXPECT_STREQ(error.what(), "basic_string: construction from null is not valid");
  }
}

TEST(InputRecord, EmptyValueIsRefusedNamingTheInput) {
  EXPECT_EQ(text_of_error([] { Input record("THRESHOLD", data()); }),
            "Input: Empty value given for input 'THRESHOLD'.");
}

// --- look windows and delays ------------------------------------------------------------------

struct DelayCase {
  std::vector<std::size_t> delays;  // handed to the inputs I0, I1, ... in turn
  // What each input must wait beyond its own delay: the largest delay minus its own. Delays {1, 7,
  // 3} give {6, 0, 4}.
  std::vector<std::size_t> extras;
  std::size_t output_delay;
};

class DelayAlignment : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayAlignment, InputsWaitForTheSlowestAndOutputsCarryItsLag) {
  DelayCase const& c = GetParam();
  std::vector<std::string> inputs;
  for (std::size_t k = 0; k < c.delays.size(); ++k)
    inputs.push_back("I" + std::to_string(k));
  Node node(new PlainDef("D", inputs, {"O1", "O2"}), nullptr, "N");
  QueueingDataProxy below1(nullptr, "B1");
  QueueingDataProxy below2(nullptr, "B2");
  below1 << node["O1"];
  below2 << node["O2"];
  // Both queues start from 99, which no case expects, so a propagation that never reaches one of
  // the outputs cannot pass by chance.
  below1.set_delay(99);
  below2.set_delay(99);

  // Each call may change the windows of the other inputs too, so the results are checked only
  // after the last delay is in place.
  for (std::size_t k = 0; k < c.delays.size(); ++k)
    queue_of(node, inputs[k]).set_delay(c.delays[k]);

  for (std::size_t k = 0; k < c.delays.size(); ++k) {
    EXPECT_EQ(extra_window_of(queue_of(node, inputs[k])), c.extras[k]) << inputs[k];
  }
  EXPECT_EQ(below1.get_delay(), c.output_delay);
  EXPECT_EQ(below2.get_delay(), c.output_delay);
}

// The slowest input comes last, first and in the middle, so the result cannot depend on the order
// in which the delays arrive. The tie {4, 4} leaves no input with anything to wait for.
INSTANTIATE_TEST_SUITE_P(Delays, DelayAlignment,
                         ::testing::Values(DelayCase{{2, 5}, {3, 0}, 5},
                                           DelayCase{{5, 2}, {0, 3}, 5}, DelayCase{{0}, {0}, 0},
                                           DelayCase{{4, 4}, {0, 0}, 4},
                                           DelayCase{{1, 7, 3}, {6, 0, 4}, 7}));

TEST(LookWindows, WindowsCountAsLagAndANodeWithoutInputsSetsZero) {
  Node node(new PlainDef("D", {"A", "B"}, {"O"}), nullptr, "N");
  QueueingDataProxy below(nullptr, "B");
  below << node["O"];
  // Both arguments add to the lag: A has 1 + 1 = 2 and B has 2 + 3 = 5. A therefore waits 5 - 2 =
  // 3 more, B waits 0, and the output carries 5.
  queue_of(node, "A").set_look_window(1, 1);
  queue_of(node, "B").set_look_window(2, 3);
  EXPECT_EQ(extra_window_of(queue_of(node, "A")), 3u);
  EXPECT_EQ(extra_window_of(queue_of(node, "B")), 0u);
  EXPECT_EQ(below.get_delay(), 5u);

  Node source(new PlainDef("S", {}, {"O"}), nullptr, "S");
  QueueingDataProxy fed(nullptr, "F");
  fed << source["O"];
  // Without inputs there is no lag to pass on, so the update has to replace this 8 with 0 and not
  // leave it standing.
  fed.set_delay(8);
  source.update_look_windows();
  EXPECT_EQ(fed.get_delay(), 0u);
}

TEST(LookWindows, PropagationCrossesThreeNodes) {
  Node n1(new PlainDef("D", {"X"}, {"O"}), nullptr, "N1");
  Node n2(new PlainDef("D", {"X"}, {"O"}), nullptr, "N2");
  Node n3(new PlainDef("D", {"X"}, {}), nullptr, "N3");
  n2 << Input("X", n1["O"]);
  n3 << Input("X", n2["O"]);

  queue_of(n2, "X").set_look_window(1, 0);
  queue_of(n3, "X").set_look_window(0, 2);
  // The window of N2 is 1 + 0 = 1 and reaches N3 as upstream delay, to which N3 adds its own 0 +
  // 2.
  EXPECT_EQ(queue_of(n3, "X").get_delay(), 3u);

  // Only the first node changes here. The new lag of 3 has to travel through the outputs of N1 and
  // N2, because nothing is called on the two nodes below.
  queue_of(n1, "X").set_look_window(2, 1);
  EXPECT_EQ(queue_of(n1, "X").get_delay(), 3u);
  EXPECT_EQ(queue_of(n2, "X").get_delay(), 4u) << "its window 1 plus the 3 of N1";
  EXPECT_EQ(queue_of(n3, "X").get_delay(), 6u) << "its window 2 plus the 4 of N2";
}

// Feedback wiring is followed once around and then stops; the delays stay finite.
TEST(LookWindows, DirectCycleEndsAfterOneRound) {
  Node node(new PlainDef("D", {"X"}, {"O"}), nullptr, "N");
  node << Input("X", node["O"]);
  QueueingDataProxy& x = queue_of(node, "X");

  x.set_look_window(2, 1);
  // N's outputs were set to the lag 3 of X; that came back round as X's upstream delay.
  EXPECT_EQ(x.get_delay(), 6u);
  // The window falls to 0 but the upstream delay of 3 is still stored, so the lag is 0 + 3. That
  // goes round once and is stored as 3 again.
  x.set_look_window(0, 0);
  EXPECT_EQ(x.get_delay(), 3u) << "the delay that came round earlier stays on X";
}

TEST(LookWindows, IndirectCycleEndsAfterOneRound) {
  Node a(new PlainDef("D", {"X"}, {"O"}), nullptr, "A");
  Node b(new PlainDef("D", {"X"}, {"O"}), nullptr, "B");
  a << Input("X", b["O"]);
  b << Input("X", a["O"]);

  // B has a lag of 2, which becomes the upstream delay of A. A adds nothing and passes 2 back to
  // B, where the round ends with 2 + 2 = 4.
  queue_of(b, "X").set_look_window(0, 2);
  EXPECT_EQ(queue_of(a, "X").get_delay(), 2u);
  EXPECT_EQ(queue_of(b, "X").get_delay(), 4u);

  // A now has 1 + 2 = 3 and passes it to B, which gets 2 + 3 = 5. The 5 returns to A and gives 1 +
  // 5 = 6; there the round stops, so B keeps 5.
  queue_of(a, "X").set_look_window(1, 0);
  EXPECT_EQ(queue_of(a, "X").get_delay(), 6u);
  EXPECT_EQ(queue_of(b, "X").get_delay(), 5u);
}

// --- outputs, events, dispatcher --------------------------------------------------------------

TEST(OutputClosure, AllOutputsMustBeClosed) {
  Node sink(new PlainDef("D", {"X"}, {}), nullptr, "S");
  EXPECT_TRUE(sink.is_all_output_closed()) << "a node without outputs";

  Node node(new PlainDef("D", {}, {"O1", "O2"}), nullptr, "N");
  EXPECT_TRUE(node.is_all_output_closed()) << "unconnected outputs count as closed";
  QueueingDataProxy q1(nullptr, "Q1");
  QueueingDataProxy q2(nullptr, "Q2");
  q1 << node["O1"];
  q2 << node["O2"];
  // Connecting the queues is what turns the same node from closed to open. The queues are then
  // closed one by one to show that a single closed output is not enough.
  EXPECT_FALSE(node.is_all_output_closed());
  q2.close();
  EXPECT_FALSE(node.is_all_output_closed());
  q1.close();
  EXPECT_TRUE(node.is_all_output_closed());
}

TEST(Dispatcher, NodeRegistersForwardsEventsAndOwnsIt) {
  int dispatcher_gone = 0;
  int def_gone = 0;
  auto* probe = new ProbeDispatcher;
  probe->destroyed = &dispatcher_gone;
  auto* def = new PlainDef("D", {"X"}, {"O"});
  def->destroyed = &def_gone;
  {
    // The inner block ends the node's life. The probe and the definition may be used only inside
    // it, while the two counters outlive it and are read afterwards.
    Node node(def, probe, "N");
    EXPECT_EQ(probe->nodes(), (std::vector<zelk::BaseNode*>{&node}));
    EXPECT_EQ(node.get_dispatcher(), probe);
    EXPECT_EQ(node.get_nodedef(), def);

    node.notify_data_arrival();
    node.notify_queue_vacancy();
    // The direct call above gave the first arrival and this push gives the second, as the queue
    // tells its node and the node tells the dispatcher.
    queue_of(node, "X").push(data(1));
    EXPECT_EQ(probe->arrivals, 2) << "the queue's arrival notice goes through the node";
    EXPECT_EQ(probe->vacancies, 1);

    node.reset();
    EXPECT_EQ(def->resets, 1);
  }
  EXPECT_EQ(dispatcher_gone, 1);
  EXPECT_EQ(def_gone, 1);
}

// A dispatcher has one owner. The second node made with it is refused before it takes the
// dispatcher over: it deletes its own definition, and the dispatcher stays with the first node,
// which alone deletes it.
TEST(Dispatcher, SecondOwnerIsRefusedAndNothingIsDeletedTwice) {
  int dispatcher_gone = 0;
  int defs_gone = 0;
  // Every definition made here adds to one shared counter, so the refused node's definition takes
  // it to 1 and the first node's to 2 at the end of the block.
  auto counted_def = [&] {
    auto* def = new PlainDef("D", {"X"}, {"O"});
    def->destroyed = &defs_gone;
    return def;
  };
  auto* probe = new ProbeDispatcher;
  probe->destroyed = &dispatcher_gone;
  {
    Node first(counted_def(), probe, "a");
    // The constructor throws, so the test never holds a second node it could clean up after;
    // whatever was passed in has to be dealt with before the error leaves.
    EXPECT_EQ(text_of_error([&] { Node second(counted_def(), probe, "b"); }),
              "BaseNode: dispatcher 'probe' already belongs to node 'a'; node 'b' needs a "
              "dispatcher of its own");
    EXPECT_EQ(defs_gone, 1) << "the refused node deletes its own definition";
    EXPECT_EQ(dispatcher_gone, 0);
    EXPECT_EQ(first.get_dispatcher(), probe);
    EXPECT_EQ(probe->nodes(), (std::vector<zelk::BaseNode*>{&first}));
  }
  EXPECT_EQ(dispatcher_gone, 1);
  EXPECT_EQ(defs_gone, 2);
}

// Nodes added to a dispatcher by hand are driven by it without owning it, so a node may still
// take it over afterwards.
TEST(Dispatcher, NodesAddedByHandLeaveTheDispatcherFreeToOwn) {
  Node helper(new PlainDef("D"), nullptr, "helper");
  auto* probe = new ProbeDispatcher;
  // Being listed in the dispatcher is not the same as owning it. Only the owner counts for the
  // refusal in the test above, so the next constructor succeeds.
  probe->add_node(&helper);
  Node owner(new PlainDef("D"), probe, "owner");
  Node other(new PlainDef("D"), nullptr, "other");
  probe->add_node(&other);
  EXPECT_EQ(owner.get_dispatcher(), probe);
  // The list keeps the order of adding, with the owner between the two nodes added by hand.
  EXPECT_EQ(probe->nodes(), (std::vector<zelk::BaseNode*>{&helper, &owner, &other}));
}

TEST(Dispatcher, NodeWithoutDispatcherKeepsEventsToItself) {
  // The notices have nowhere to go. The calls themselves are the test: none may go through the
  // null dispatcher, not even the one a push sets off.
  Node node(new PlainDef("D", {"X"}, {}), nullptr, "N");
  node.notify_data_arrival();
  node.notify_queue_vacancy();
  queue_of(node, "X").push(data(1));
  EXPECT_EQ(node.get_dispatcher(), nullptr);
}

TEST(Dispatcher, LoopConditionFeedsTheDispatchersLoopFlag) {
  Node up(new PlainDef("U", {}, {"OUT"}), nullptr, "UP");
  auto* probe = new ProbeDispatcher;
  Node node(new PlainDef("D"), probe, "N");
  zelk::BaseNode& result = node.loop_condition(LoopCondition(up["OUT"]));
  EXPECT_EQ(&result, &node);

  auto const& sinks = up.get_output_proxy("OUT")->get_downstream();
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0]->get_node(), nullptr) << "the dispatcher's own loop sink";
  EXPECT_TRUE(probe->loop_flag());
  // The value enters the output of UP through its sink side and is fanned out to the loop sink.
  // The flag was true before anything arrived, so only this push can have cleared it.
  static_cast<DataSink&>(*up.get_output_proxy("OUT")).push(data(false));
  EXPECT_FALSE(probe->loop_flag());

  Node idle(new PlainDef("D"), nullptr, "I");
  Node up2(new PlainDef("U", {}, {"OUT"}), nullptr, "UP2");
  idle.loop_condition(LoopCondition(up2["OUT"]));
  EXPECT_TRUE(up2.get_output_proxy("OUT")->get_downstream().empty())
      << "without a dispatcher the record is ignored";
}

// --- user data --------------------------------------------------------------------------------

struct Tag : zelk::BaseNode::UserData, zelk_test::LifeCounter {};

TEST(UserData, NodeOwnsWhatIsAttached) {
  // The counter of destructions is shared by the whole process, so the test notes where it stands
  // and works with differences from there.
  int const destroyed = zelk_test::LifeCounter::destroyed().load();
  auto gone = [&] { return zelk_test::LifeCounter::destroyed().load() - destroyed; };
  Tag* second = new Tag;
  {
    Node node(new PlainDef("D"), nullptr, "N");
    EXPECT_EQ(node.get_userdata(), nullptr);
    node.attach_userdata(new Tag);
    node.attach_userdata(second);
    EXPECT_EQ(gone(), 1) << "attaching again deletes the first";
    node.attach_userdata(second);
    EXPECT_EQ(gone(), 1) << "attaching the same data again keeps it";
    EXPECT_EQ(node.get_userdata(), second);
    // Detaching hands ownership back to the caller, which is why the block can end without a
    // deletion and `second` must be deleted by hand below.
    EXPECT_EQ(node.detach_userdata(), second);
    EXPECT_EQ(node.get_userdata(), nullptr);
  }
  EXPECT_EQ(gone(), 1) << "a detached value is no longer the node's";
  // This is the second destruction, so the next block starts from 2: attaching null makes it 3 and
  // the end of the node makes it 4.
  delete second;

  {
    Node node(new PlainDef("D"), nullptr, "N");
    node.attach_userdata(new Tag);
    node.attach_userdata(nullptr);
    EXPECT_EQ(gone(), 3) << "attaching null deletes the current data";
    node.attach_userdata(new Tag);
  }
  EXPECT_EQ(gone(), 4) << "the node deletes its data once when it goes";
}

}  // namespace
