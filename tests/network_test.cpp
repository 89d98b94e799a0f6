// Networks: definitions, construction and lookup, and `execute` from end to end, including its
// error paths, `stop`, the one-execution-at-a-time rule and the idle detection at the end of a
// run.
#include <zelk/network.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <zelk/data.h>
#include <zelk/dataproxy-map.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/input.h>
#include <zelk/node.h>
#include <zelk/queueing-dataproxy.h>
#include <zelk/terminal.h>

#include "active-scheduler.h"
#include "node_fixtures.h"
#include "test_support.h"
#include "thread-start.h"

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
using zelk::dispatch::BaseDispatcher;
namespace dispatch = zelk::dispatch;
using zelk_test::AddOne;
using zelk_test::Built;
using zelk_test::Burst;

// --- Host definitions ------------------------------------------------------------------------

// Emits 0, 1, ..., n-1, one value per firing; then it reports no step.
class Counter : public NodeDef {
 public:
  explicit Counter(int n) : NodeDef("Counter"), n_(n) { *this >> Terminal::out("OUTPUT", ""); }
  bool operator()(std::size_t count, DataSourceMap&, DataSinkMap& out) override {
    // The count comes from the dispatcher and starts again with each run, so the node keeps no
    // position of its own and `reset` has nothing to do. With n = 3 the counts 0, 1 and 2 each
    // push a value and count 3 returns false. `n_` must not be negative: the cast would turn it
    // into a huge bound.
    if (count >= static_cast<std::size_t>(n_))
      return false;
    out["OUTPUT"].push(data(static_cast<int>(count)));
    ++fired;
    return true;
  }
  void reset() override {}
  // Atomic because a test polls it while the node's thread is still stepping. It is not cleared
  // between runs, so a reader has to measure against an earlier reading.
  std::atomic<int> fired{0};

 private:
  int n_;
};

// Passes values on; throws "boom" at the value `at` while `armed` holds. Named NOP.
class Faulty : public NodeDef {
 public:
  Faulty(int at, std::atomic<bool>& armed) : NodeDef("NOP"), at_(at), armed_(armed) {
    *this << Terminal::in("INPUT", "");
    *this >> Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) override {
    // Read before the check, so the throw below happens before the push: with `at` = 50 the value
    // 50 goes no further than this node.
    int const value = in["INPUT"].last().as<int>();
    if (value == at_ && armed_.load())
      throw std::runtime_error("boom");
    out["OUTPUT"].push(data(value));
    return true;
  }
  void reset() override {}

 private:
  int at_;
  // A reference to the test's own flag, so one built network can fail in one run and pass in the
  // next. The flag has to outlive the network.
  std::atomic<bool>& armed_;
};

// Collects every value into a vector the test owns; emptied by `reset` before every run.
class Collect : public NodeDef {
 public:
  explicit Collect(std::vector<int>& into) : NodeDef("Collect"), into_(into) {
    *this << Terminal::in("INPUT", "");
  }
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap&) override {
    // The vector has no lock. The tests look at it after the execution has returned, when no node
    // thread can still be appending.
    into_.push_back(in["INPUT"].last().as<int>());
    return true;
  }
  // Clearing here means that the vector holds the values of the latest run alone, so repeated runs
  // can be compared with the same expected list.
  void reset() override { into_.clear(); }

 private:
  std::vector<int>& into_;
};

// Takes values but never consumes them (its dispatcher does not pop).
class Ignore : public NodeDef {
 public:
  Ignore() : NodeDef("Ignore") { *this << Terminal::in("INPUT", ""); }
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return false; }
  void reset() override {}
};

// Does nothing but count its firings; its `reset` can be made to fail.
class Probe : public NodeDef {
 public:
  Probe() : NodeDef("Probe") {}
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override {
    // Counted before the hook is called, so a hook that reads `fired` already sees the present
    // firing: during the tenth one it reads 10.
    ++fired;
    // An empty `std::function` throws `std::bad_function_call` when called, and most probes have
    // no hook set.
    if (on_fire)
      on_fire();
    return true;
  }
  void reset() override {
    // `exchange` takes the flag down as it reads it, so one setting fails a single `reset` and the
    // next execution can prepare normally.
    if (fail_reset.exchange(false))
      throw std::runtime_error("reset failed");
  }
  std::atomic<int> fired{0};
  std::atomic<bool> fail_reset{false};
  // Set it before the execution starts: the node's thread reads it without a lock.
  std::function<void()> on_fire;
};

// --- Helpers ---------------------------------------------------------------------------------

// Executes on a helper thread; returns "" on success, the error text, or "timeout" when the
// execution had not returned by the deadline (it is then stopped, so the helper returns).
std::string execute_within(Network& network, std::chrono::milliseconds deadline = 20s) {
  zelk_test::RunOutcome const outcome =
      zelk_test::run_with_deadline([&] { network.execute(); }, [&] { network.stop(); }, deadline);
  // "timeout" takes precedence over the error text, so a run that had to be stopped from outside
  // cannot pass for a success even if it then returned without an error.
  return outcome.in_time ? outcome.error : "timeout";
}

// The keyword `struct` is needed in the return type because a function of the same name hides the
// type.
struct sigaction current_sigusr1() {
  struct sigaction now;
  // With a null new action the call changes nothing and just reports the current disposition.
  sigaction(SIGUSR1, nullptr, &now);
  return now;
}

bool same_disposition(struct sigaction const& a, struct sigaction const& b) {
  // The two handler fields may share storage, and SA_SIGINFO tells which of them is valid.
  // Settings that differ in that flag are unequal at once; otherwise the one valid field is
  // compared. The signal mask and the other flags are left out.
  if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO))
    return false;
  return (a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction
                                        : a.sa_handler == b.sa_handler;
}

// The values a lossless, ordered run should collect: iota(3, 2) gives 2, 3, 4. For n = 0 the
// result is empty, which suits a run that was cut off before its first value.
std::vector<int> iota(int n, int offset = 0) {
  std::vector<int> values;
  for (int i = 0; i < n; ++i)
    values.push_back(i + offset);
  return values;
}

// Counter(n) under Repeat feeding a chain of `stages` AddOne nodes and a Collect, all lock-step.
Built::Hook pipeline(int n, int stages, std::vector<int>& into) {
  // The counts are copied into the hook but the vector is captured by reference, since the hook
  // runs after this function has returned. The vector must outlive the network built from it.
  return [n, stages, &into](Network& net, DataSourceMap&, DataSinkMap&) {
    // `previous` is the tail of the chain so far. It starts at the source, so with `stages` = 0
    // the sink is connected straight to the counter.
    Node* previous = net.create_node(new Counter(n), new dispatch::Repeat("source"), "source");
    for (int i = 0; i < stages; ++i) {
      // Node and dispatcher share the name. With two stages the dispatchers are created in the
      // order source, add0, add1, sink, and the thread start errors tested below depend on these
      // names and this order.
      std::string const name = "add" + std::to_string(i);
      Node* stage = net.create_node(new AddOne(), new dispatch::TriggeredOneShot(name), name);
      *stage << Input("INPUT", (*previous)["OUTPUT"]);
      previous = stage;
    }
    Node* sink = net.create_node(new Collect(into), new dispatch::TriggeredOneShot("sink"), "sink");
    *sink << Input("INPUT", (*previous)["OUTPUT"]);
  };
}

// --- Definitions and construction -------------------------------------------------------------

TEST(NetworkDef, NamesAndProcessingOperator) {
  class Plain : public NetworkDef {
   public:
    using NetworkDef::NetworkDef;
    void build(Network&, DataSourceMap&, DataSinkMap&) override { ++built; }
    int built = 0;
  };
  Plain unnamed;
  EXPECT_EQ(unnamed.name(), "Network");
  Plain named("Mixer");
  EXPECT_EQ(named.name(), "Mixer");
  EXPECT_NO_THROW(named.reset());

  // Kept as a raw pointer so the test can read `built` after the network has taken the definition.
  auto* def = new Plain("P");
  Network network(def, "net");
  // Constructing the network has already run the build hook, once; no separate call is needed.
  EXPECT_EQ(def->built, 1);
  EXPECT_EQ(network.get_networkdef(), def);
  auto* as_def = static_cast<NetworkDef*>(def);
  try {
    (*as_def)(0, network.input_map().as_datasource_map(), network.output_map().as_datasink_map());
    // FAIL returns from the test body, so the checks below it are skipped when the call does not
    // throw.
    FAIL() << "a network definition must not process";
  } catch (zelk::RuntimeError const& e) {
    EXPECT_STREQ(e.what(), "NetworkDef::operator() is unexpectedly called.");
  }
  // `build_p` takes the maps by pointer and forwards to `build`, which raises the counter from 1
  // to 2.
  def->build_p(&network, &network.input_map().as_datasource_map(),
               &network.output_map().as_datasink_map());
  EXPECT_EQ(def->built, 2);
}

TEST(Network, FailingBuildHookPassesTheErrorOn) {
  EXPECT_THROW(Network(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                         // The node exists by the time the hook throws, so the constructor has to
                         // unwind a network that is already partly filled.
                         net.create_node(new Probe(), new dispatch::OneShot("p"), "p");
                         throw std::runtime_error("build failed");
                       }),
                       "net"),
               std::runtime_error);
}

TEST(Network, OneDispatcherHandedToTwoNodesFailsTheBuild) {
  auto hook = [](Network& net, DataSourceMap&, DataSinkMap&) {
    // Node 'a' becomes the owner of the dispatcher, so the second `create_node` is the one that
    // fails. The message has to name the dispatcher, its present owner and the node that was
    // turned down.
    auto* shared = new dispatch::TriggeredOneShot("d");
    net.create_node(new AddOne(), shared, "a");
    net.create_node(new AddOne(), shared, "b");
  };
  EXPECT_EQ(zelk_test::text_of_error([&] { Network network(new Built(hook), "net"); }),
            "BaseNode: dispatcher 'd' already belongs to node 'a'; node 'b' needs a dispatcher of "
            "its own");
}

TEST(Network, QueryNodeSearchesDepthFirstInCreationOrder) {
  // The name X is used twice: inside "mid", and directly in "outer" but created later. A
  // depth-first search visits A, mid, mid's X, inner, deep and then outer's X, so mid's X has to
  // win. A search level by level would return the other one.
  Node* deep = nullptr;
  Node* first_x = nullptr;
  Network outer(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                  net.create_node(new Probe(), new dispatch::OneShot(), "A");
                  Network* mid = net.create_network(
                      new Built([&](Network& m, DataSourceMap&, DataSinkMap&) {
                        first_x = m.create_node(new Probe(), new dispatch::OneShot(), "X");
                        m.create_network(new Built([&](Network& in, DataSourceMap&, DataSinkMap&) {
                                           deep = in.create_node(new Probe(),
                                                                 new dispatch::OneShot(), "deep");
                                         }),
                                         nullptr, "inner");
                      }),
                      nullptr, "mid");
                  EXPECT_EQ(mid->name(), "mid");
                  net.create_node(new Probe(), new dispatch::OneShot(), "X");
                }),
                "outer");
  EXPECT_EQ(outer.query_node("deep"), deep);
  EXPECT_EQ(outer.query_node("X"), first_x);
  EXPECT_NE(outer.query_node("inner"), nullptr);
  // The search covers what the network contains; the network it starts from is not a candidate for
  // its own name.
  EXPECT_EQ(outer.query_node("outer"), nullptr);
  EXPECT_EQ(outer.query_node("missing"), nullptr);
  // `nodes` lists direct children alone: A, mid and the outer X. The contents of "mid" and "inner"
  // are not counted.
  EXPECT_EQ(outer.nodes().size(), 3u);
}

TEST(Network, IndexingFindsOutputsAndNeverCreatesThem) {
  Network network(new Built([](Network& net, DataSourceMap&, DataSinkMap& out) {
                    Node* source = net.create_node(new Counter(1), new dispatch::Repeat(), "c");
                    out["OUT"] << (*source)["OUTPUT"];
                  }),
                  "net");
  // Compares addresses, so indexing must hand out the very proxy held in the output map. The cast
  // goes to the base type first, because a base part may lie at another address than the whole
  // object.
  EXPECT_EQ(&network["OUT"], static_cast<zelk::DataSource*>(network.output_map().query("OUT")));
  try {
    network["MISSING"];
    FAIL() << "indexing a missing output must fail";
  } catch (zelk::RuntimeError const& e) {
    EXPECT_STREQ(e.what(), "Data with name 'MISSING' not found in node 'net'.");
  }
  // Checked after the failed lookup: had indexing inserted an entry, MISSING would be listed here
  // as well.
  EXPECT_EQ(network.get_output_names(), std::vector<std::string>{"OUT"});
  // A network has no step of its own to run, and trying reports this as false instead of throwing.
  EXPECT_FALSE(network.try_process());
}

TEST(Network, GraphAndStructureOfTwoConnectedNodes) {
  Node* a = nullptr;
  Node* b = nullptr;
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    a = net.create_node(new Counter(1), new dispatch::Repeat(), "A");
                    b = net.create_node(new AddOne(), new dispatch::TriggeredOneShot(), "B");
                    *b << Input("INPUT", (*a)["OUTPUT"]);
                  }),
                  "net");
  std::ostringstream top;
  network.dump_graph(top, true);
  // Each node gives a line with its name, followed by one line for each of its connections. The
  // flag adds the surrounding digraph block, so the text without it can be placed inside a larger
  // graph.
  EXPECT_EQ(top.str(), "digraph {\nA\nA -> B\nB\n}\n");
  std::ostringstream inner;
  network.dump_graph(inner, false);
  EXPECT_EQ(inner.str(), "A\nA -> B\nB\n");

  std::ostringstream address;
  // Streamed as a `void const*` so the expected text gets the same address format as the
  // identifier, whose last part is the network's own address.
  address << static_cast<void const*>(&network);
  EXPECT_EQ(network.get_identifier(), "Network:Built:net:" + address.str());

  std::vector<zelk::NetworkStructure> const records = network.dump_structures();
  // One record for the network itself, then one for each node in creation order. The checks by
  // index below rely on that order.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].is_network);
  // The network at the top has no parent, which shows as an empty string.
  EXPECT_EQ(records[0].parent, "");
  EXPECT_EQ(records[0].definition, "net");
  EXPECT_EQ(records[0].children,
            (std::vector<std::string>{a->get_identifier(), b->get_identifier()}));
  EXPECT_EQ(records[1].identifier, a->get_identifier());
  EXPECT_EQ(records[1].parent, network.get_identifier());
  EXPECT_EQ(records[2].identifier, b->get_identifier());
  EXPECT_EQ(records[2].parent, network.get_identifier());
}

TEST(Network, BoundaryStructureNamesBothSides) {
  Node* inner_node = nullptr;
  Network* inner = nullptr;
  Node* feeder = nullptr;
  Network outer(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                  feeder = net.create_node(new Counter(1), new dispatch::Repeat(), "P");
                  inner = net.create_network(
                      new Built([&](Network& n, DataSourceMap& in, DataSinkMap& out) {
                        inner_node =
                            n.create_node(new AddOne(), new dispatch::TriggeredOneShot(), "Q");
                        *inner_node << Input("INPUT", in["IN"]);
                        out["OUT"] << (*inner_node)["OUTPUT"];
                      }),
                      nullptr, "N");
                  *inner << Input("IN", (*feeder)["OUTPUT"]);
                }),
                "outer");
  std::ostringstream graph;
  outer.dump_graph(graph, true);
  // A network gets no line of its own, but it appears as the end of edges: P feeds its input and Q
  // feeds its output, so both edges point at N. The edge from N's input on to Q is not drawn.
  EXPECT_EQ(graph.str(), "digraph {\nP\nP -> N\nQ\nQ -> N\n}\n");

  zelk::NetworkStructure const record = inner->dump_structure();
  EXPECT_EQ(record.input_sources.at("IN").node, feeder->get_identifier());
  // The name recorded here is that of the network's input, IN, and not that of the feeder's output
  // terminal, OUTPUT.
  EXPECT_EQ(record.input_sources.at("IN").name, "IN");
  ASSERT_EQ(record.inner_input_targets.at("IN").size(), 1u);
  EXPECT_EQ(record.inner_input_targets.at("IN")[0].node, inner_node->get_identifier());
  EXPECT_EQ(record.inner_input_targets.at("IN")[0].name, "INPUT");
  EXPECT_EQ(record.inner_output_sources.at("OUT").node, inner_node->get_identifier());
  // For an output the record carries the name of the inner node, Q, while the targets of an input
  // carry the terminal name, INPUT. Code that reads these records must not treat the two alike.
  EXPECT_EQ(record.inner_output_sources.at("OUT").name, "Q");
  // The output is not connected outside, yet its key must exist: `at` would throw for a missing
  // entry, so an unused output is an empty list.
  EXPECT_TRUE(record.output_targets.at("OUT").empty());
}

// --- Execution -------------------------------------------------------------------------------

TEST(NetworkExecute, EmptyNetworkReturnsAtOnce) {
  // With a null hook nothing is created, so there is no node whose end could finish the run.
  Network network(new Built(nullptr), "empty");
  EXPECT_EQ(execute_within(network, 10s), "");
  EXPECT_EQ(zelk::active_scheduler.load(), nullptr);
}

TEST(NetworkExecute, OneShotNodeWithoutInputsProcessesOncePerExecution) {
  Probe* probe = nullptr;
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    probe = new Probe();
                    net.create_node(probe, new dispatch::OneShot("once"), "once");
                  }),
                  "net");
  // Taken before the first run, to show after the last one that executing leaves the process's
  // SIGUSR1 handling as it found it.
  struct sigaction const before = current_sigusr1();
  for (int run = 1; run <= 3; ++run) {
    ASSERT_EQ(execute_within(network), "");
    // `fired` adds up over the runs, so the expected count equals the run number: one more firing
    // each time, no matter how often the same network is executed.
    EXPECT_EQ(probe->fired.load(), run);
  }
  EXPECT_EQ(zelk::active_scheduler.load(), nullptr);
  EXPECT_TRUE(same_disposition(current_sigusr1(), before));
}

TEST(NetworkExecute, EndToEndTenThousandValuesArriveCompleteAndInOrder) {
  std::vector<int> collected;
  Network network(new Built(pipeline(10000, 3, collected)), "pipeline");
  ASSERT_EQ(execute_within(network, 60s), "");
  // Each of the three stages adds one, so 0 arrives as 3 and 9999 as 10002. Comparing whole
  // vectors catches a lost, doubled or swapped value alike.
  EXPECT_EQ(collected, iota(10000, 3));
}

// A fan-out whose consumers are slower than the producer: the producer keeps finding full
// queues, waits for room and passes again; every consumer still gets every value once, in order.
class SlowCollect : public Collect {
 public:
  using Collect::Collect;
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override {
    std::this_thread::sleep_for(std::chrono::microseconds(20));  // the consumer's own work
    // Forwards to the base for the collecting itself; the inherited `reset` clears the vector as
    // well.
    return Collect::operator()(count, in, out);
  }
};

TEST(NetworkExecute, FanOutToSlowConsumersDeliversEveryValueOnceInOrder) {
  int const n = 3000;
  std::vector<int> fast1, fast2, slow;
  Network network(
      new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
        Node* source = net.create_node(new Counter(n), new dispatch::Repeat("source"), "source");
        Node* a =
            net.create_node(new Collect(fast1), new dispatch::TriggeredOneShot("fast1"), "fast1");
        Node* b =
            net.create_node(new SlowCollect(slow), new dispatch::TriggeredOneShot("slow"), "slow");
        Node* c =
            net.create_node(new Collect(fast2), new dispatch::TriggeredOneShot("fast2"), "fast2");
        // The slow sink is connected between the two fast ones, so a full queue turns up in the
        // middle of the fan-out, with a consumer on either side that may have room.
        for (Node* sink : {a, b, c})
          *sink << Input("INPUT", (*source)["OUTPUT"]);
      }),
      "fanout");
  ASSERT_EQ(execute_within(network, 60s), "");
  EXPECT_EQ(fast1, iota(n));
  EXPECT_EQ(slow, iota(n));
  EXPECT_EQ(fast2, iota(n));
}

TEST(NetworkExecute, NestedNetworksForwardAcrossTheirBoundaries) {
  std::vector<int> collected;
  Network network(
      new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
        Node* source = net.create_node(new Counter(1000), new dispatch::Repeat("src"), "src");
        Network* middle = net.create_network(
            new Built([](Network& m, DataSourceMap& in, DataSinkMap& out) {
              Node* first = m.create_node(new AddOne(), new dispatch::TriggeredOneShot(), "m1");
              *first << Input("INPUT", in["IN"]);
              // The inner network is connected like a node: its input reads from m1, and its
              // output is passed on below as the output of "middle".
              Network* deeper =
                  m.create_network(new Built([](Network& d, DataSourceMap& din, DataSinkMap& dout) {
                                     Node* second = d.create_node(
                                         new AddOne(), new dispatch::TriggeredOneShot(), "d1");
                                     *second << Input("INPUT", din["IN"]);
                                     dout["OUT"] << (*second)["OUTPUT"];
                                   }),
                                   nullptr, "deeper");
              *deeper << Input("IN", (*first)["OUTPUT"]);
              out["OUT"] << (*deeper)["OUT"];
            }),
            nullptr, "middle");
        *middle << Input("IN", (*source)["OUTPUT"]);
        Node* sink = net.create_node(new Collect(collected), new dispatch::TriggeredOneShot(), "s");
        *sink << Input("INPUT", (*middle)["OUT"]);
      }),
      "outer");
  ASSERT_EQ(execute_within(network, 30s), "");
  // Two AddOne nodes lie on the way, m1 and d1, so 0 arrives as 2 and 999 as 1001. The boundaries
  // themselves must neither change nor drop a value.
  EXPECT_EQ(collected, iota(1000, 2));
}

TEST(NetworkExecute, NodeErrorReachesTheCallerAndTheNetworkRunsAgainAlike) {
  std::atomic<bool> armed{true};
  std::vector<int> collected;
  auto hook = [&](Network& net, DataSourceMap&, DataSinkMap&) {
    // The counter has 150 values from 50 onwards, so the source still has work, or is blocked,
    // when the error strikes.
    Node* source = net.create_node(new Counter(200), new dispatch::Repeat("src"), "src");
    Node* faulty =
        net.create_node(new Faulty(50, armed), new dispatch::TriggeredOneShot("nop"), "NOP_1");
    *faulty << Input("INPUT", (*source)["OUTPUT"]);
    Node* sink = net.create_node(new Collect(collected), new dispatch::TriggeredOneShot(), "s");
    *sink << Input("INPUT", (*faulty)["OUTPUT"]);
  };
  Network network(new Built(hook), "net");
  struct sigaction const before = current_sigusr1();

  // The text is built from the definition's name and, in brackets, the node's name. The
  // dispatcher's name, nop, does not appear.
  EXPECT_EQ(execute_within(network), "Exception in NOP(NOP_1): boom");
  EXPECT_EQ(zelk::active_scheduler.load(), nullptr);
  EXPECT_TRUE(same_disposition(current_sigusr1(), before));
  for (auto const& node : network.nodes()) {
    // Joined and finalised: the loops have ended and every queue is empty.
    EXPECT_EQ(node->get_dispatcher()->get_status(), BaseDispatcher::Finalized) << node->name();
    for (std::string const& name : node->get_input_names()) {
      // The input is reached through a base pointer; the queue's size is available on the queueing
      // type alone, hence the cast and the check for null.
      auto* queue = dynamic_cast<zelk::QueueingDataProxy*>(node->get_input_proxy(name));
      ASSERT_NE(queue, nullptr);
      EXPECT_EQ(queue->size(), 0u) << node->name();
    }
  }
  // Only values before the failing one got through.
  EXPECT_LE(collected.size(), 50u);
  // How many values got through depends on timing, since the run may end before the sink has taken
  // all of them. Whatever did arrive must still be an unbroken sequence from 0.
  EXPECT_EQ(collected, iota(static_cast<int>(collected.size())));

  armed = false;
  ASSERT_EQ(execute_within(network), "");
  // Copied so that the result of the network that failed earlier can be held against that of a new
  // one which has never failed.
  std::vector<int> const again = collected;
  std::vector<int> fresh_values;
  Network fresh(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                  Node* source = net.create_node(new Counter(200), new dispatch::Repeat(), "src");
                  Node* faulty = net.create_node(new Faulty(50, armed),
                                                 new dispatch::TriggeredOneShot(), "NOP_1");
                  *faulty << Input("INPUT", (*source)["OUTPUT"]);
                  Node* sink = net.create_node(new Collect(fresh_values),
                                               new dispatch::TriggeredOneShot(), "s");
                  *sink << Input("INPUT", (*faulty)["OUTPUT"]);
                }),
                "fresh");
  ASSERT_EQ(execute_within(fresh), "");
  EXPECT_EQ(again, fresh_values);
  EXPECT_EQ(again, iota(200));
}

// A definition without terminals whose step looks a name up in one of its maps. Named Typo.
class Lookup : public NodeDef {
 public:
  using Step = std::function<void(DataSourceMap&, DataSinkMap&)>;
  explicit Lookup(Step step) : NodeDef("Typo"), step_(std::move(step)) {}
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) override {
    // The step is expected to throw here, so the return below is reached just when a lookup
    // wrongly succeeds, and the run would then end without an error.
    step_(in, out);
    return true;
  }
  void reset() override {}

 private:
  Step step_;
};

// A node without inputs (or outputs) runs with an empty map: a misspelt name fails the step
// with the lookup error instead of making a proxy that nothing feeds.
TEST(NetworkExecute, MissingNameInAnEmptyMapFailsTheStep) {
  struct Case {
    char const* side;
    Lookup::Step step;
  };
  // Both sides are tried, because inputs and outputs are separate maps. Indexing is the whole
  // step; the value it yields is not used.
  Case const cases[] = {
      {"inputs", [](DataSourceMap& in, DataSinkMap&) { in["TYPO"]; }},
      {"outputs", [](DataSourceMap&, DataSinkMap& out) { out["TYPO"]; }},
  };
  for (Case const& c : cases) {
    Node* node = nullptr;
    Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                      node = net.create_node(new Lookup(c.step), new dispatch::OneShot("typo"),
                                             "typo");
                    }),
                    "net");
    EXPECT_EQ(execute_within(network),
              "Exception in Typo(typo): DataSource/Sink with name 'TYPO' not found in node "
              "'typo'.")
        << c.side;
    // The failed lookup must leave no entry behind in either map, so the counts of both are added
    // and compared with 0.
    EXPECT_EQ(node->input_map().count() + node->output_map().count(), 0u) << c.side;
  }
}

TEST(NetworkExecute, FailureWhilePreparingWindsDownAndTheNextExecutionWorks) {
  Probe* probe = nullptr;
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    probe = new Probe();
                    net.create_node(probe, new dispatch::OneShot("p"), "p");
                  }),
                  "net");
  struct sigaction const before = current_sigusr1();
  // Makes the next `reset` throw, which happens while the run is being prepared and before the
  // node could fire.
  probe->fail_reset = true;
  // The text arrives bare, without the "Exception in" prefix and the node's name, because it did
  // not come out of a node's step.
  EXPECT_EQ(execute_within(network), "reset failed");
  EXPECT_EQ(zelk::active_scheduler.load(), nullptr);
  EXPECT_TRUE(same_disposition(current_sigusr1(), before));
  EXPECT_EQ(probe->fired.load(), 0);

  // The probe took its flag down when it threw, so the same network can now run without being
  // touched.
  EXPECT_EQ(execute_within(network), "");
  EXPECT_EQ(probe->fired.load(), 1);
}

// Makes the platform refuse the thread of one index of every run while it lives, as it does when
// the process may start no more threads; the library's seam is cleared again on every exit.
class RefusedThread {
 public:
  explicit RefusedThread(std::size_t index) {
    // Set before the hook is installed, so the hook cannot compare against the index of an earlier
    // object. The lambda captures nothing and reads the static member, so only one of these
    // objects may live at a time.
    refused_ = index;
    zelk::detail::thread_start_seam = [](std::size_t at) {
      // Every other index falls through and returns, which lets that thread start as usual.
      if (at == refused_)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
  }
  // A copy would clear the hook in its destructor while the first object still counts on it.
  RefusedThread(RefusedThread const&) = delete;
  RefusedThread& operator=(RefusedThread const&) = delete;
  ~RefusedThread() { zelk::detail::thread_start_seam = nullptr; }

 private:
  static std::size_t refused_;
};

std::size_t RefusedThread::refused_ = 0;

// A thread the platform refuses fails the run with a `RuntimeError` that names its dispatcher and
// how far the run had got; the threads already running (a producer among them, blocked on the
// full queue of a consumer whose thread never came) are stopped and joined, and the next run
// works in full.
TEST(NetworkExecute, AThreadThePlatformRefusesNamesItsDispatcherAndTheNextRunWorks) {
  struct Case {
    std::size_t refused;
    char const* text;
  };
  // The index counts from 0 and the message from 1: refusing index 2 names add1 as thread 3 of 4.
  // The cases cover a run with no thread yet, one stopped halfway, and one that lacks just the
  // sink.
  Case const cases[] = {
      {0,
       "cannot start the thread of dispatcher 'source' (thread 1 of 4 of this run): "
       "Resource temporarily unavailable"},
      {2,
       "cannot start the thread of dispatcher 'add1' (thread 3 of 4 of this run): "
       "Resource temporarily unavailable"},
      {3,
       "cannot start the thread of dispatcher 'sink' (thread 4 of 4 of this run): "
       "Resource temporarily unavailable"},
  };
  for (Case const& c : cases) {
    std::vector<int> collected;
    Network network(new Built(pipeline(100, 2, collected)), "net");
    // Differs from every expected text, so an execution that wrongly succeeds fails the comparison
    // below.
    std::string text = "no RuntimeError";
    {
      // The inner block limits the refusal to the first execution; by the second one the
      // destructor has cleared the hook.
      RefusedThread const refused(c.refused);
      zelk_test::RunOutcome const outcome = zelk_test::run_with_deadline(
          [&] {
            // Caught inside the helper's function to check the type as well as the text. An
            // exception of another type is not caught here and shows up in `outcome.error`
            // instead.
            try {
              network.execute();
            } catch (zelk::RuntimeError const& error) {
              text = error.what();
            }
          },
          [&] { network.stop(); }, 20s);
      ASSERT_TRUE(outcome.in_time) << "the failed start did not return; refused " << c.refused;
      EXPECT_EQ(outcome.error, "") << "refused " << c.refused;
    }
    EXPECT_EQ(text, c.text);
    EXPECT_FALSE(network.is_executing()) << "refused " << c.refused;
    EXPECT_EQ(zelk::active_scheduler.load(), nullptr);
    for (auto const& node : network.nodes())
      EXPECT_EQ(node->get_dispatcher()->get_status(), BaseDispatcher::Finalized) << node->name();

    // Drops anything the failed run may have left, so the comparison below speaks for the next run
    // alone.
    collected.clear();
    ASSERT_EQ(execute_within(network), "") << "refused " << c.refused;
    EXPECT_EQ(collected, iota(100, 2)) << "refused " << c.refused;
  }
}

TEST(NetworkExecute, SecondConcurrentExecutionFailsAtOnce) {
  Network first(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                  net.create_node(new Probe(), new dispatch::OneShot("a"), "a");
                }),
                "first");
  Probe* probe = nullptr;
  Network second(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                   probe = new Probe();
                   net.create_node(probe, new dispatch::OneShot("b"), "b");
                 }),
                 "second");
  EXPECT_THROW(first.execute_finish(), zelk::RuntimeError);

  // Preparing without finishing leaves `first` marked as executing for as long as the test needs,
  // even if its single node is done at once. The clash below therefore does not depend on timing.
  first.execute_prepare();
  struct Attempt {
    Network* network;
    char const* message;
  };
  // The two refusals have different texts: one for another network that holds the execution, one
  // for the same network being started twice.
  for (Attempt const& attempt :
       {Attempt{&second, "Network::execute: another network is already executing"},
        Attempt{&first, "Network::execute: the network is already executing"}}) {
    try {
      attempt.network->execute();
      ADD_FAILURE() << attempt.network->name() << " executed while an execution runs";
    } catch (zelk::RuntimeError const& e) {
      EXPECT_STREQ(e.what(), attempt.message);
    }
  }
  // A refused attempt must not replace or clear the registration of the run in progress.
  EXPECT_EQ(zelk::active_scheduler.load(), &first.scheduler());
  EXPECT_EQ(probe->fired.load(), 0);
  ASSERT_TRUE(zelk_test::within_deadline(first, [&] { first.execute_finish(); }).in_time)
      << "the first execution did not finish";

  // Finishing the first execution has freed the slot, so the network refused above now runs, and
  // its probe fires for the first time.
  EXPECT_EQ(execute_within(second), "");
  EXPECT_EQ(probe->fired.load(), 1);
  try {
    // `execute` has already completed the whole cycle, so there is nothing left to finish.
    second.execute_finish();
    ADD_FAILURE() << "finishing without an execution must fail";
  } catch (zelk::RuntimeError const& e) {
    EXPECT_STREQ(e.what(), "Network::execute_finish: the network is not executing");
  }
}

TEST(NetworkExecute, DestroyingAPreparedNetworkEndsItsExecution) {
  {
    Network network(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                      // A counter this large keeps stepping far longer than the test lasts, so the
                      // node is still busy when the network goes out of scope without
                      // `execute_finish`.
                      net.create_node(new Counter(1 << 30), new dispatch::Repeat("busy"), "busy");
                    }),
                    "abandoned");
    network.execute_prepare();
  }
  EXPECT_EQ(zelk::active_scheduler.load(), nullptr);
  Network next(new Built(nullptr), "next");
  // An execution still registered would make this one fail with an error, so an empty result shows
  // that the slot was released.
  EXPECT_EQ(execute_within(next), "");
}

TEST(NetworkStop, FromAnotherThreadEndsARunningExecution) {
  Counter* counter = nullptr;
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    counter = new Counter(1 << 30);
                    net.create_node(counter, new dispatch::Repeat("busy"), "busy");
                  }),
                  "net");
  for (int run = 0; run < 3; ++run) {
    zelk_test::DeadlineRun runner([&] { network.execute(); });
    // The counter keeps its total from earlier runs, so progress is measured from here. The new
    // run may already have begun; that merely makes the starting value larger.
    int const start = counter->fired.load();
    // Waits for real progress before stopping, since a stop that comes before the execution has
    // started has no effect and the run would go on.
    bool const busy = zelk_test::wait_until([&] { return counter->fired.load() > start + 100; });
    network.stop();
    zelk_test::RunOutcome const outcome = runner.finish(20s, [&] { network.stop(); });
    // Checked after the runner has finished, so a failing check does not leave the test body while
    // the execution is still using the network.
    ASSERT_TRUE(busy);
    ASSERT_TRUE(outcome.in_time) << "stop did not end the execution";
    EXPECT_EQ(outcome.error, "");
  }
}

TEST(NetworkStop, FromANodeEndsTheExecution) {
  Network* self = nullptr;
  Probe* probe = new Probe();
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    net.create_node(probe, new dispatch::Repeat("stopper"), "stopper");
                  }),
                  "net");
  // The hook is set after construction, when the network's address is known, and before the
  // execution starts.
  self = &network;
  probe->on_fire = [&] {
    // Tested for equality so that `stop` is called once, during the tenth firing, from the node's
    // own thread. The dispatcher may fit in further firings before it sees the stop, so the check
    // below accepts 10 or more.
    if (probe->fired.load() == 10)
      self->stop();
  };
  ASSERT_EQ(execute_within(network), "");
  EXPECT_GE(probe->fired.load(), 10);
}

// Steps on every pass of its `Repeat` dispatcher without end, so only a stop ends the run.
class Endless : public NodeDef {
 public:
  Endless() : NodeDef("Endless") {}
  // Returning true reports a step done on every pass, so the run never looks idle while this node
  // is in it.
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return true; }
  void reset() override {}
};

// A fan-out producer that finds every consumer full waits over all of them; a stop from another
// thread releases it and the execution returns, in run after run. (An endless node keeps the run
// from ending by itself.)
TEST(NetworkStop, ReleasesAFanOutProducerWaitingOverFullConsumers) {
  Network network(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* burst = net.create_node(new Burst(1000), new dispatch::OneShot("p"), "p");
                    for (char const* name : {"c1", "c2"}) {
                      Node* sink =
                          net.create_node(new Ignore(), new dispatch::TriggeredOneShot(name), name);
                      *sink << Input("INPUT", (*burst)["OUTPUT"]);
                    }
                    net.create_node(new Endless(), new dispatch::Repeat("endless"), "endless");
                  }),
                  "net");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    zelk_test::DeadlineRun runner([&] { network.execute(); });
    // Both lock-step queues full: the producer now waits over the two of them.
    bool const full = zelk_test::wait_until([&] {
      zelk::BaseNode* c1 = network.query_node("c1");
      zelk::BaseNode* c2 = network.query_node("c2");
      // A sink that is not ready has no room left. Both must be full: with room in one of them the
      // producer could still move on.
      return !c1->get_input("INPUT")->is_sink_ready() && !c2->get_input("INPUT")->is_sink_ready();
    });
    // Called even when the wait above gave up, so the runner can finish before the checks report
    // the failure.
    network.stop();
    zelk_test::RunOutcome const outcome = runner.finish(20s, [&] { network.stop(); });
    ASSERT_TRUE(full) << "the consumers' queues never filled";
    ASSERT_TRUE(outcome.in_time) << "stop did not release the waiting producer";
    EXPECT_EQ(outcome.error, "");
  }
}

TEST(NetworkStop, BeforeAnExecutionHasNoEffect) {
  Probe* probe = nullptr;
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    probe = new Probe();
                    net.create_node(probe, new dispatch::OneShot("p"), "p");
                  }),
                  "net");
  // The request is not stored: the run that follows must still fire its node once.
  network.stop();
  ASSERT_EQ(execute_within(network), "");
  EXPECT_EQ(probe->fired.load(), 1);
}

// --- Idle detection at the end of a run -----------------------------------------------------

TEST(NetworkIdle, ExecutionWhoseLastEventIsABlockedProducerEnds) {
  Network network(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* burst = net.create_node(new Burst(10), new dispatch::OneShot("p"), "p");
                    // Two things keep the value in the queue: the definition does not accept it,
                    // and nothing else reads it. The producer therefore stays blocked, and the run
                    // has to notice that no progress is possible.
                    Node* sink = net.create_node(new Ignore(), new dispatch::OneShot("c"), "c");
                    *sink << Input("INPUT", (*burst)["OUTPUT"]);
                  }),
                  "net");
  // If the idle state went unnoticed, the helper would stop the run after 10 seconds and return
  // "timeout", so an empty text proves that it ended by itself.
  EXPECT_EQ(execute_within(network, 10s), "");
}

// A producer blocked on a full lock-step queue looks idle; when the consumer releases it and it
// leaves its wait, it must never look idle before its value has arrived.
TEST(NetworkIdle, NoShortRunEndsBeforeEveryValueHasArrived) {
  std::vector<int> collected;
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* burst = net.create_node(new Burst(20), new dispatch::OneShot("p"), "p");
                    Node* sink = net.create_node(new Collect(collected),
                                                 new dispatch::TriggeredOneShot("c"), "c");
                    *sink << Input("INPUT", (*burst)["OUTPUT"]);
                  }),
                  "net");
  std::vector<int> const expected = iota(20);
  // Ending too early would be a matter of a rare interleaving of the two threads, so a short run
  // is repeated many times; the run number in the messages tells how soon it struck.
  for (int run = 0; run < 500; ++run) {
    ASSERT_EQ(execute_within(network, 10s), "") << "run " << run;
    // A run that ended too early shows up as a vector shorter than 20. Each run starts from an
    // empty one, so values of the run before cannot hide the gap.
    ASSERT_EQ(collected, expected) << "run " << run;
  }
}

}  // namespace
