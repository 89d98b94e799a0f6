// Progress of a run: every execution ends, by itself when nothing is left to do and at once after
// `stop()`, and no value that could be delivered is lost on the way. Each group builds one shape
// of network that used to hang, lose values or spin, and runs it many times with a deadline.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <zelk/zelk-lib.h>

#include "node_fixtures.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using zelk::data;
using zelk::DataSinkMap;
using zelk::DataSourceMap;
using zelk::Input;
using zelk::LoopCondition;
using zelk::Network;
using zelk::Node;
using zelk::NodeDef;
using zelk::Terminal;
using zelk_test::Built;
using zelk_test::Burst;
namespace dispatch = zelk::dispatch;

// --- Host definitions ------------------------------------------------------------------------

// Passes every value on.
class Pass : public NodeDef {
 public:
  Pass() : NodeDef("Pass") {
    *this << Terminal::in("INPUT", "");
    *this >> Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) override {
    out["OUTPUT"].push(in["INPUT"].last());
    return true;
  }
  void reset() override {}
};

// Sends every value to both of its outputs.
class Split : public NodeDef {
 public:
  Split() : NodeDef("Split") {
    *this << Terminal::in("INPUT", "");
    *this >> Terminal::out("A", "") >> Terminal::out("B", "");
  }
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) override {
    data const value = in["INPUT"].last();
    out["A"].push(value);
    out["B"].push(value);
    return true;
  }
  void reset() override {}
};

// Three inputs, of which the tests leave at least one unwired: it never fires.
class Stuck : public NodeDef {
 public:
  Stuck() : NodeDef("Stuck") {
    *this << Terminal::in("A", "") << Terminal::in("B", "") << Terminal::in("C", "");
    *this >> Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) override {
    out["OUTPUT"].push(in["A"].last());
    return true;
  }
  void reset() override {}
};

// Emits 0 .. n-1, one value per step, then reports no step. With `patient` it declines a step
// while its output is full instead of blocking in the push.
class Counter : public NodeDef {
 public:
  explicit Counter(int n, bool patient = false) : NodeDef("Counter"), n_(n), patient_(patient) {
    *this >> Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t count, DataSourceMap&, DataSinkMap& out) override {
    if (count >= static_cast<std::size_t>(n_))
      return false;
    if (patient_ && !out["OUTPUT"].is_sink_ready())
      return false;
    out["OUTPUT"].push(data(static_cast<int>(count)));
    return true;
  }
  void reset() override {}

 private:
  int n_;
  bool patient_;
};

// Collects the first `take` values (all of them by default), then declines every step. A step
// may take `work` of time. The count can be read while the run goes on.
class Collect : public NodeDef {
 public:
  explicit Collect(std::size_t take = static_cast<std::size_t>(-1),
                   std::chrono::microseconds work = 0us)
      : NodeDef("Collect"), take_(take), work_(work) {
    *this << Terminal::in("INPUT", "");
  }
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap&) override {
    if (size_.load() >= take_)
      return false;
    if (work_ > 0us)
      std::this_thread::sleep_for(work_);
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(in["INPUT"].last().as<int>());
    size_.store(values_.size());
    return true;
  }
  void reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.clear();
    size_.store(0);
  }
  std::size_t size() const { return size_.load(); }
  std::vector<int> values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  std::size_t take_;
  std::chrono::microseconds work_;
  mutable std::mutex mutex_;  // guards values_
  std::vector<int> values_;
  // Atomic: read by the test thread while the run goes on.
  std::atomic<std::size_t> size_{0};
};

// Declines every step, counting how often it was asked.
class Decline : public NodeDef {
 public:
  Decline() : NodeDef("Decline") { *this << Terminal::in("INPUT", ""); }
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override {
    asked.fetch_add(1);
    return false;
  }
  void reset() override { asked.store(0); }
  // Atomic: counted on the node's thread, read by the test thread.
  std::atomic<long> asked{0};
};

// Steps on every pass without end, so only a stop ends a run that has one.
class Endless : public NodeDef {
 public:
  Endless() : NodeDef("Endless") {}
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return true; }
  void reset() override {}
};

std::vector<int> iota(int n) {
  std::vector<int> values;
  for (int i = 0; i < n; ++i)
    values.push_back(i);
  return values;
}

// Executes with a deadline: "" when execute returned normally, its error text, or "timeout"
// (the network is then stopped, so the test fails instead of hanging).
std::string execute_within(Network& network, std::chrono::milliseconds deadline = 10s) {
  zelk_test::RunOutcome const outcome =
      zelk_test::run_with_deadline([&] { network.execute(); }, [&] { network.stop(); }, deadline);
  return outcome.in_time ? outcome.error : "timeout";
}

dispatch::BaseDispatcher* make_dispatcher(std::string const& kind, std::string const& name) {
  if (kind == "OneShot")
    return new dispatch::OneShot(name);
  if (kind == "Repeat")
    return new dispatch::Repeat(name);
  if (kind == "TriggeredRepeat")
    return new dispatch::TriggeredRepeat(name);
  if (kind == "TriggeredMultiShot")
    return new dispatch::TriggeredMultiShot(name);
  if (kind == "TriggeredOneShot")
    return new dispatch::TriggeredOneShot(name);
  return new dispatch::OfflineDispatcher(name);
}

// A network of its own around one node: its input "INPUT" and output "OUTPUT" are the node's.
Network* nest(Network& net, NodeDef* def, std::string const& kind, std::string const& name) {
  return net.create_network(
      new Built(
          [def, kind, name](Network& inner, DataSourceMap& in, DataSinkMap& out) {
            Node* node = inner.create_node(def, make_dispatcher(kind, name), name);
            if (!def->input_terminals().empty())
              *node << Input("INPUT", in["INPUT"]);
            if (!def->output_terminals().empty())
              out["OUTPUT"] << (*node)["OUTPUT"];
          },
          "Nest"),
      nullptr, name + "-net");
}

// --- A consumer that never takes a value ----------------------------------------------------

// A source loops on its own loop condition, a pass-through (or a split) forwards, and a node
// with an unwired input can never fire. Every producer ends up blocked on a full queue, often
// with an arrival pending for its own dispatcher; the run must still be found idle.
enum class StuckFeed { Chain, OneOutputOfASplit, BothOutputsOfASplit };

void build_stuck(Network& net, StuckFeed feed) {
  Node* source = net.create_node(new zelk::node::Iterate, new dispatch::Repeat("it"), "it");
  *source << Input("MAX_ITER", 100);
  *source << LoopCondition((*source)["OUTPUT"]);
  Node* stuck = net.create_node(new Stuck, new dispatch::TriggeredOneShot("stuck"), "stuck");
  Node* sink = net.create_node(new zelk::node::NOP, new dispatch::TriggeredOneShot("sink"), "sink");
  if (feed == StuckFeed::Chain) {
    Node* pass = net.create_node(new Pass, new dispatch::TriggeredOneShot("pass"), "pass");
    *pass << Input("INPUT", (*source)["OUTPUT"]);
    *stuck << Input("A", (*pass)["OUTPUT"]);
    *sink << Input("INPUT", (*stuck)["OUTPUT"]);
    return;
  }
  Node* split = net.create_node(new Split, new dispatch::TriggeredOneShot("split"), "split");
  *split << Input("INPUT", (*source)["OUTPUT"]);
  *stuck << Input("A", (*split)["A"]);
  if (feed == StuckFeed::BothOutputsOfASplit) {
    *stuck << Input("B", (*split)["B"]);
    *sink << Input("INPUT", (*stuck)["OUTPUT"]);
  } else {
    *sink << Input("INPUT", (*split)["B"]);
  }
}

TEST(StuckConsumer, EveryRunEndsByItself) {
  struct Shape {
    char const* name;
    StuckFeed feed;
  };
  Shape const shapes[] = {{"chain", StuckFeed::Chain},
                          {"one output of a split", StuckFeed::OneOutputOfASplit},
                          {"both outputs of a split", StuckFeed::BothOutputsOfASplit}};
  for (Shape const& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                      build_stuck(net, shape.feed);
                    }),
                    "net");
    for (int run = 0; run < 100; ++run)
      ASSERT_EQ(execute_within(network, 5s), "") << "run " << run;
  }
}

// --- Room made in a full queue is an event --------------------------------------------------

// A producer that declines its step while its output is full (instead of blocking in the push)
// waits for the vacancy notice; it must get one when the consumer takes a value, also across
// network boundaries, so every value arrives and the run ends by itself.
TEST(Vacancy, ProducerThatDeclinesWhileFullIsWokenWhenRoomIsMade) {
  int const n = 200;
  for (char const* kind : {"Repeat", "TriggeredMultiShot", "TriggeredOneShot"}) {
    for (char const* where : {"flat", "producer nested", "consumer nested"}) {
      SCOPED_TRACE(std::string(kind) + ", " + where);
      Collect* sink = new Collect(static_cast<std::size_t>(-1), 20us);
      std::string const layout = where;
      Network network(
          new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
            zelk::BaseNode* source =
                layout == "producer nested"
                    ? static_cast<zelk::BaseNode*>(nest(net, new Counter(n, true), kind, "source"))
                    : net.create_node(new Counter(n, true), make_dispatcher(kind, "source"),
                                      "source");
            zelk::BaseNode* consumer =
                layout == "consumer nested"
                    ? static_cast<zelk::BaseNode*>(nest(net, sink, "TriggeredOneShot", "sink"))
                    : net.create_node(sink, new dispatch::TriggeredOneShot("sink"), "sink");
            consumer->add_input(Input("INPUT", (*source)["OUTPUT"]));
          }),
          "net");
      ASSERT_EQ(execute_within(network), "");
      EXPECT_EQ(sink->values(), iota(n));
    }
  }
}

// --- A lock-step node that declines while ready ---------------------------------------------

// Returning false means "no step taken"; the node is asked again on the next event, not at once
// and for ever: the run becomes idle and ends by itself.
TEST(Declining, LockStepNodeThatDeclinesWhileReadyLetsTheRunEnd) {
  for (char const* kind : {"TriggeredOneShot", "TriggeredMultiShot", "OfflineDispatcher"}) {
    SCOPED_TRACE(kind);
    Decline* decline = new Decline;
    Network network(
        new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
          Node* source = net.create_node(new Burst(3), new dispatch::OneShot("source"), "source");
          Node* node = net.create_node(decline, make_dispatcher(kind, "decline"), "decline");
          *node << Input("INPUT", (*source)["OUTPUT"]);
        }),
        "net");
    for (int run = 0; run < 20; ++run) {
      ASSERT_EQ(execute_within(network, 5s), "") << "run " << run;
      // Asked once per arrival and once more at most for a pass that found it ready.
      EXPECT_LE(decline->asked.load(), 8) << "run " << run;
    }
  }
}

// --- A fan-out over several full queues -----------------------------------------------------

// A producer whose value waits for room in two or more full lock-step queues is blocked exactly
// as one waiting in a single full queue: when nothing else is left to do the run ends by itself,
// and every consumer has what it took.
TEST(FanOut, ProducerWaitingOverSeveralFullQueuesLetsTheRunEnd) {
  struct Case {
    char const* name;
    int consumers;
    bool nested;  // the last consumer sits inside a network of its own
  };
  Case const cases[] = {{"two", 2, false}, {"three", 3, false}, {"two, one nested", 2, true}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Collect*> sinks;
    Network network(
        new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
          Node* source =
              net.create_node(new Burst(1000), new dispatch::OneShot("source"), "source");
          for (int k = 0; k < c.consumers; ++k) {
            std::string const name = "c" + std::to_string(k);
            Collect* sink = new Collect(5);
            sinks.push_back(sink);
            zelk::BaseNode* consumer =
                c.nested && k == c.consumers - 1
                    ? static_cast<zelk::BaseNode*>(nest(net, sink, "TriggeredOneShot", name))
                    : net.create_node(sink, new dispatch::TriggeredOneShot(name), name);
            consumer->add_input(Input("INPUT", (*source)["OUTPUT"]));
          }
        }),
        "net");
    for (int run = 0; run < 20; ++run) {
      ASSERT_EQ(execute_within(network, 5s), "") << "run " << run;
      for (Collect const* sink : sinks)
        EXPECT_EQ(sink->values(), iota(5)) << "run " << run;
    }
  }
}

// --- A node without a dispatcher ------------------------------------------------------------

// Such a node consumes nothing; a producer blocked on its full queue is idle, and the end of the
// run (or a stop) must release it so that its thread can be joined.
TEST(Undriven, ProducerBlockedOnANodeWithoutADispatcherIsReleased) {
  for (bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "stopped" : "ends by itself");
    Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                      Node* source = net.create_node(new Burst(100),
                                                     new dispatch::OneShot("source"), "source");
                      Node* idle = net.create_node(new Collect, nullptr, "idle");
                      *idle << Input("INPUT", (*source)["OUTPUT"]);
                      if (endless)
                        net.create_node(new Endless, new dispatch::Repeat("endless"), "endless");
                    }),
                    "net");
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      zelk_test::DeadlineRun runner([&] { network.execute(); });
      if (endless) {
        zelk::BaseNode* idle = network.query_node("idle");
        ASSERT_TRUE(zelk_test::wait_until([&] {
          return !idle->get_input("INPUT")->is_sink_ready();
        })) << "the queue never filled";
        network.stop();
      }
      // Neither a stop nor anything else would help a producer that the end of the run does not
      // release: a run still going at the deadline fails the whole test binary at once.
      zelk_test::RunOutcome const outcome = runner.finish(5s, [] {
        std::fprintf(stderr,
                     "the producer blocked on a node without a dispatcher was never "
                     "released; aborting\n");
        std::abort();
      });
      EXPECT_EQ(outcome.error, "");
    }
  }
}

// --- Stop ------------------------------------------------------------------------------------

// A step pushing a long burst into a slow consumer blocks on the full queue; a stop releases it
// at once (the rest of the burst appends without waiting and is dropped at the end of the run),
// and the next run starts with empty queues.
TEST(Stop, DuringABurstIntoASlowConsumerEndsTheRunPromptly) {
  Collect* sink = new Collect(static_cast<std::size_t>(-1), 1000us);
  Network network(new Built([&](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* source = net.create_node(new Burst(100000),
                                                   new dispatch::OneShot("source"), "source");
                    Node* consumer =
                        net.create_node(sink, new dispatch::TriggeredOneShot("sink"), "sink");
                    *consumer << Input("INPUT", (*source)["OUTPUT"]);
                  }),
                  "net");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    zelk_test::DeadlineRun runner([&] { network.execute(); });
    ASSERT_TRUE(zelk_test::wait_until([&] { return sink->size() >= 10; }))
        << "the consumer took " << sink->size() << " values";
    network.stop();
    auto const stopped = std::chrono::steady_clock::now();
    zelk_test::RunOutcome const outcome = runner.finish(10s, [&] { network.stop(); });
    auto const latency = std::chrono::steady_clock::now() - stopped;
    ASSERT_TRUE(outcome.in_time) << "the run did not end after stop";
    EXPECT_EQ(outcome.error, "");
    // A generous liveness bound: the step in progress (1 ms) completes, nothing else waits.
    EXPECT_LT(latency, 2s);
    std::vector<int> const values = sink->values();
    ASSERT_GE(values.size(), 10u);
    EXPECT_EQ(std::vector<int>(values.begin(), values.begin() + 10), iota(10))
        << "the run did not start with empty queues";
    EXPECT_LT(values.size(), 1000u);
    // Not running now: the next run's count starts from here, not from this run's.
    sink->reset();
  }
}

// A stop from another thread that comes while `execute` is starting (claiming the execution,
// installing its handler, starting the threads) ends that run; a run that nothing else ends
// would otherwise go on for ever.
TEST(Stop, ThatComesWhileExecuteStartsEndsTheRun) {
  Network network(new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
                    net.create_node(new Endless, new dispatch::Repeat("endless"), "endless");
                  }),
                  "net");
  std::mt19937 random(7);
  for (int run = 0; run < 300; ++run) {
    int const spin = static_cast<int>(random() % 200);
    std::atomic<bool> began{true};
    std::thread stopper([&] {
      // Watches for the claim without a pause, so the stop lands right after it; the deadline
      // keeps a run that never claims from holding this thread.
      auto const deadline = std::chrono::steady_clock::now() + 5s;
      while (!network.is_executing()) {
        if (std::chrono::steady_clock::now() > deadline) {
          began.store(false);
          return;
        }
      }
      for (volatile int k = 0; k < spin; k = k + 1) {
      }
      network.stop();
    });
    zelk_test::RunOutcome const outcome =
        zelk_test::run_with_deadline([&] { network.execute(); }, [&] { network.stop(); }, 5s);
    stopper.join();
    ASSERT_TRUE(began.load()) << "run " << run << ": execute never claimed the execution";
    ASSERT_TRUE(outcome.in_time) << "run " << run << ": the stop was lost";
    EXPECT_EQ(outcome.error, "");
  }
}

}  // namespace
