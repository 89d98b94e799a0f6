// Run metrics: exact counts of a known network, blocked time behind a slow consumer, drops on a
// non-synchronous input, errors, the reset of every run, and snapshots taken while runs begin
// and end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zelk/zelk-lib.h>

#include "node_fixtures.h"
#include "test_support.h"

namespace {

using zelk::data;
using zelk::DataSinkMap;
using zelk::DataSourceMap;
using zelk::Input;
using zelk::Network;
using zelk::NetworkMetrics;
using zelk::Node;
using zelk::NodeDef;
using zelk::NodeMetrics;
using zelk::Terminal;
using zelk::dispatch::OneShot;
using zelk::dispatch::TriggeredOneShot;
using zelk_test::AddOne;
using zelk_test::Built;
using zelk_test::Burst;
using zelk_test::WorkSink;

// Declines every step: its input fills and, being non-synchronous, drops.
class Refuse : public NodeDef {
 public:
  Refuse() : NodeDef("Refuse") { *this << Terminal::in("INPUT", "").async(true); }
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return false; }
  void reset() override {}
};

// Throws at its third value.
class FailThird : public NodeDef {
 public:
  FailThird() : NodeDef("FailThird") { *this << Terminal::in("INPUT", ""); }
  bool operator()(std::size_t count, DataSourceMap&, DataSinkMap&) override {
    if (count == 2)
      throw std::runtime_error("third value");
    return true;
  }
  void reset() override {}
};

// Counts the values it took and the odd ones among them as counts of its own.
class CountOdd : public NodeDef {
 public:
  CountOdd() : NodeDef("CountOdd") { *this << Terminal::in("INPUT", ""); }
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap&) override {
    taken_.fetch_add(1);
    if (in["INPUT"].last().as<int>() % 2 != 0)
      odd_.fetch_add(1);
    return true;
  }
  void reset() override {
    taken_.store(0);
    odd_.store(0);
  }
  void report_counts(std::vector<zelk::NamedCount>& out) const override {
    out.push_back({"taken", taken_.load()});
    out.push_back({"odd", odd_.load()});
  }

 private:
  // Atomic: written by the node's thread, read by snapshots on other threads.
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<std::uint64_t> odd_{0};
};

// Burst(n) -> inner/relay (AddOne, inside a nested network) -> sink, with a consumer whose step
// takes `work`.
std::unique_ptr<Network> chain(int n, std::chrono::microseconds work) {
  return std::unique_ptr<Network>(new Network(
      new Built([n, work](Network& net, DataSourceMap&, DataSinkMap&) {
        Node* source = net.create_node(new Burst(n), new OneShot(), "source");
        Network* inner = net.create_network(
            new Built(
                [](Network& nested, DataSourceMap& in, DataSinkMap& out) {
                  Node* relay = nested.create_node(new AddOne(), new TriggeredOneShot(), "relay");
                  *relay << Input("INPUT", in["IN"]);
                  out["OUT"] << (*relay)["OUTPUT"];
                },
                "Inner"),
            nullptr, "inner");
        *inner << Input("IN", (*source)["OUTPUT"]);
        Node* sink = net.create_node(new WorkSink(work), new TriggeredOneShot(), "sink");
        *sink << Input("INPUT", (*inner)["OUT"]);
      }),
      "top"));
}

// "source" (under `OneShot`) feeding `consumer` (under `TriggeredOneShot`), named `name`.
std::unique_ptr<Network> feeding(NodeDef* source, NodeDef* consumer, std::string const& name) {
  return std::unique_ptr<Network>(
      new Network(new Built([=](Network& net, DataSourceMap&, DataSinkMap&) {
                    Node* from = net.create_node(source, new OneShot(), "source");
                    Node* to = net.create_node(consumer, new TriggeredOneShot(), name);
                    *to << Input("INPUT", (*from)["OUTPUT"]);
                  }),
                  "top"));
}

void run(Network& network) {
  ASSERT_TRUE(zelk_test::within_deadline(network, [&] { network.execute(); }).in_time)
      << "the run did not end";
}

TEST(Metrics, AKnownChainCountsEveryStepAndValue) {
  std::unique_ptr<Network> network = chain(50, std::chrono::microseconds(0));
  NetworkMetrics const before = network->metrics();
  EXPECT_EQ(before.run, 0u);
  ASSERT_EQ(before.nodes.size(), 3u);
  EXPECT_EQ(before.nodes[0].steps, 0u);

  run(*network);
  NetworkMetrics const after = network->metrics();
  EXPECT_EQ(after.run, 1u);
  EXPECT_FALSE(after.running);
  ASSERT_EQ(after.nodes.size(), 3u);
  EXPECT_EQ(after.nodes[0].path, "source");
  EXPECT_EQ(after.nodes[1].path, "inner/relay");
  EXPECT_EQ(after.nodes[2].path, "sink");

  NodeMetrics const* source = after.node("source");
  NodeMetrics const* relay = after.node("inner/relay");
  NodeMetrics const* sink = after.node("sink");
  ASSERT_TRUE(source && relay && sink);
  EXPECT_EQ(source->definition, "Burst");
  EXPECT_EQ(relay->definition, "AddOne");
  EXPECT_EQ(relay->dispatcher, "relay");
  EXPECT_EQ(source->steps, 1u);
  EXPECT_EQ(relay->steps, 50u);
  EXPECT_EQ(sink->steps, 50u);
  EXPECT_TRUE(source->inputs.empty());
  for (NodeMetrics const* node : {relay, sink}) {
    ASSERT_EQ(node->inputs.size(), 1u) << node->path;
    zelk::InputMetrics const& input = node->inputs[0];
    EXPECT_EQ(input.name, "INPUT");
    EXPECT_EQ(input.received, 50u) << node->path;
    EXPECT_EQ(input.dropped, 0u) << node->path;
    EXPECT_EQ(input.fill, 0u) << node->path;
    EXPECT_GE(input.high_water, 1u) << node->path;
    EXPECT_LE(input.high_water, input.capacity) << node->path;
    EXPECT_EQ(node->errors, 0u);
  }
  EXPECT_GT(relay->busy.count(), 0);
  // A spin comes before a wait, and a wait only after a pass (or at the start).
  for (NodeMetrics const& node : after.nodes) {
    EXPECT_LE(node.spins_caught + node.spins_given_up, node.steps + node.declined + 1) << node.path;
  }
}

TEST(Metrics, ASlowConsumerShowsAsBlockedTimeOfItsProducer) {
  // The burst pushes 20 values into a queue that holds a few; the sink takes 2 ms a value, so the
  // burst's one step spends most of its time blocked.
  std::unique_ptr<Network> network =
      feeding(new Burst(20), new WorkSink(std::chrono::milliseconds(2)), "sink");
  run(*network);
  NetworkMetrics const metrics = network->metrics();
  NodeMetrics const* source = metrics.node("source");
  NodeMetrics const* sink = metrics.node("sink");
  ASSERT_TRUE(source && sink);
  EXPECT_GT(source->blocked.count(), 0);
  // Busy time leaves the blocked time out: the burst itself does almost nothing.
  EXPECT_LT(source->busy, source->blocked);
  // 20 values at 2 ms each.
  EXPECT_GE(sink->busy, std::chrono::milliseconds(40));
  EXPECT_GT(sink->waiting.count(), 0);
  ASSERT_EQ(sink->inputs.size(), 1u);
  EXPECT_EQ(sink->inputs[0].received, 20u);
  EXPECT_EQ(sink->inputs[0].high_water, sink->inputs[0].capacity);
  EXPECT_EQ(sink->inputs[0].dropped, 0u);
}

TEST(Metrics, AnInputThatAsksForRoomLetsItsProducerRunAhead) {
  EXPECT_EQ(Terminal::in("X", "").capacity(), 0u);
  EXPECT_EQ(Terminal::in("X", "").capacity(16).capacity(), 16u);
  // Sixteen values fit: the burst never waits, however slow the sink. Seventeen do not.
  for (int values : {16, 17}) {
    std::unique_ptr<Network> network =
        feeding(new Burst(values), new WorkSink(std::chrono::microseconds(200), false, 16), "sink");
    run(*network);
    NetworkMetrics const metrics = network->metrics();
    NodeMetrics const* sink = metrics.node("sink");
    ASSERT_TRUE(sink != nullptr);
    EXPECT_EQ(sink->steps, static_cast<std::uint64_t>(values));
    EXPECT_EQ(sink->inputs[0].capacity, 16u);
    EXPECT_LE(sink->inputs[0].high_water, 16u);
    if (values == 16) {
      EXPECT_EQ(metrics.node("source")->blocked.count(), 0);
    }
  }
}

TEST(Metrics, AFullNonSynchronousInputCountsWhatItDrops) {
  std::unique_ptr<Network> network = feeding(new Burst(30), new Refuse(), "refuse");
  run(*network);
  NetworkMetrics const metrics = network->metrics();
  NodeMetrics const* refuse = metrics.node("refuse");
  ASSERT_TRUE(refuse != nullptr);
  ASSERT_EQ(refuse->inputs.size(), 1u);
  zelk::InputMetrics const& input = refuse->inputs[0];
  EXPECT_EQ(refuse->steps, 0u);
  EXPECT_GE(refuse->declined, 1u);
  EXPECT_EQ(input.received, 30u);
  EXPECT_EQ(input.high_water, input.capacity);
  EXPECT_EQ(input.fill, input.capacity);
  // Nothing is ever taken: every value beyond the bound pushed one out.
  EXPECT_EQ(input.dropped, 30u - input.capacity);
  EXPECT_EQ(metrics.node("source")->blocked.count(), 0);
}

// Passes on the even values only.
class Evens : public NodeDef {
 public:
  Evens() : NodeDef("Evens") {
    *this << Terminal::in("INPUT", "");
    *this >> Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t, DataSourceMap& in, DataSinkMap& out) override {
    int const value = in["INPUT"].last().as<int>();
    if (value % 2 == 0)
      out["OUTPUT"].push(data(value));
    return true;
  }
  void reset() override {}
};

// Takes one value from each input per step.
class Pair : public NodeDef {
 public:
  Pair() : NodeDef("Pair") { *this << Terminal::in("LEFT", "") << Terminal::in("RIGHT", ""); }
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap&) override { return true; }
  void reset() override {}
};

TEST(Metrics, ARunThatStallsShowsWhereTheValuesStoodNotWhatQuitFlushed) {
  // LEFT gets every value, RIGHT every other one: LEFT fills, the burst blocks in its fan-out,
  // and the run ends idle. At quit the blocked burst pushes the rest at once; those values are
  // never taken and must not show as received.
  std::unique_ptr<Network> network(new Network(
      new Built([](Network& net, DataSourceMap&, DataSinkMap&) {
        Node* numbers = net.create_node(new Burst(100), new OneShot(), "numbers");
        Node* evens = net.create_node(new Evens(), new TriggeredOneShot(), "evens");
        Node* pair = net.create_node(new Pair(), new TriggeredOneShot(), "pair");
        *evens << Input("INPUT", (*numbers)["OUTPUT"]);
        *pair << Input("LEFT", (*numbers)["OUTPUT"]) << Input("RIGHT", (*evens)["OUTPUT"]);
      }),
      "top"));
  run(*network);
  NetworkMetrics const metrics = network->metrics();
  NodeMetrics const* pair = metrics.node("pair");
  ASSERT_TRUE(pair != nullptr);
  zelk::InputMetrics const* left = pair->input("LEFT");
  zelk::InputMetrics const* right = pair->input("RIGHT");
  ASSERT_TRUE(left && right);
  EXPECT_LT(pair->steps, 100u);
  EXPECT_EQ(left->high_water, left->capacity);
  EXPECT_LE(left->received, pair->steps + left->capacity);
  EXPECT_EQ(left->fill, left->received - pair->steps);
  EXPECT_LE(left->fill, left->capacity);
  EXPECT_EQ(right->received, pair->steps + right->fill);
  EXPECT_GT(metrics.node("numbers")->blocked.count(), 0);
  EXPECT_EQ(pair->input("NONE"), nullptr);
}

TEST(Metrics, AnErrorIsCountedOnItsNode) {
  std::unique_ptr<Network> network = feeding(new Burst(5), new FailThird(), "fail");
  std::string const text = zelk_test::text_of_error([&] { network->execute(); });
  EXPECT_NE(text.find("third value"), std::string::npos) << text;
  NetworkMetrics const metrics = network->metrics();
  EXPECT_EQ(metrics.node("fail")->errors, 1u);
  EXPECT_EQ(metrics.node("fail")->steps, 2u);
  EXPECT_EQ(metrics.node("source")->errors, 0u);
}

TEST(Metrics, EveryRunStartsFromZero) {
  std::unique_ptr<Network> network = chain(40, std::chrono::microseconds(0));
  run(*network);
  run(*network);
  NetworkMetrics const metrics = network->metrics();
  EXPECT_EQ(metrics.run, 2u);
  EXPECT_EQ(metrics.node("sink")->steps, 40u);
  EXPECT_EQ(metrics.node("inner/relay")->inputs[0].received, 40u);
}

// A source whose run length is set before each run: a snapshot of the short run that shows a
// count of the long one would mix two runs.
class Counted : public NodeDef {
 public:
  explicit Counted(std::atomic<int> const& length) : NodeDef("Counted"), length_(length) {
    *this >> Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t, DataSourceMap&, DataSinkMap& out) override {
    int const n = length_.load();
    for (int i = 0; i < n; ++i)
      out["OUTPUT"].push(data(i));
    return true;
  }
  void reset() override {}

 private:
  std::atomic<int> const& length_;
};

TEST(Metrics, SnapshotsTakenWhileRunsBeginAndEndNeverMixTwoRuns) {
  std::atomic<int> length{0};
  std::unique_ptr<Network> network = feeding(new Counted(length), new WorkSink(), "sink");
  // Odd runs are long, even runs short; the reader checks each snapshot against its run.
  constexpr int kRuns = 12;
  constexpr std::uint64_t kLong = 2000;
  constexpr std::uint64_t kShort = 3;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> snapshots{0};
  std::thread reader([&] {
    while (!done.load()) {
      NetworkMetrics const metrics = network->metrics();
      ++snapshots;
      if (metrics.run == 0)
        continue;
      std::uint64_t const bound = metrics.run % 2 == 1 ? kLong : kShort;
      for (NodeMetrics const& node : metrics.nodes) {
        if (node.steps > bound)
          ++mixed;
        for (zelk::InputMetrics const& input : node.inputs) {
          // A fill read half before and half after the end of a run cleared the queue would
          // count the values twice.
          if (input.received > bound || input.fill > input.capacity)
            ++mixed;
        }
      }
    }
  });
  // The runs begin once the reader is reading, so its snapshots fall across them.
  EXPECT_TRUE(zelk_test::wait_until([&] { return snapshots.load() > 0; }))
      << "the reader never took a snapshot";
  for (int k = 1; k <= kRuns; ++k) {
    length.store(static_cast<int>(k % 2 == 1 ? kLong : kShort));
    run(*network);
    NetworkMetrics const metrics = network->metrics();
    EXPECT_EQ(metrics.run, static_cast<std::uint64_t>(k));
    EXPECT_EQ(metrics.node("sink")->steps, k % 2 == 1 ? kLong : kShort);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(snapshots.load(), 0);
}

// A definition's own counts reach its record, its metrics line (before the inputs) and the
// table, in the order it gives them.
TEST(Metrics, ADefinitionsOwnCountsShowInTheRecordTheLineAndTheTable) {
  std::unique_ptr<Network> network = feeding(new Burst(7), new CountOdd(), "counter");
  run(*network);
  NetworkMetrics const metrics = network->metrics();
  NodeMetrics const* counter = metrics.node("counter");
  ASSERT_NE(counter, nullptr);
  ASSERT_EQ(counter->counts.size(), 2u);
  EXPECT_EQ(counter->counts[0].name, "taken");
  EXPECT_EQ(counter->counts[0].value, 7u);
  EXPECT_EQ(counter->counts[1].name, "odd");
  EXPECT_EQ(counter->counts[1].value, 3u);
  EXPECT_TRUE(metrics.node("source")->counts.empty());
  std::ostringstream line;
  zelk::write_metrics_line(line, *counter);
  EXPECT_NE(line.str().find(" taken=7 odd=3 inputs=[INPUT received=7"), std::string::npos)
      << line.str();
  std::ostringstream table;
  zelk::write_metrics_table(table, metrics);
  EXPECT_NE(table.str().find("  taken 7  odd 3\n"), std::string::npos) << table.str();
}

TEST(Metrics, TheLineAndTheTableNameEveryNode) {
  std::unique_ptr<Network> network = chain(10, std::chrono::microseconds(0));
  run(*network);
  NetworkMetrics const metrics = network->metrics();
  std::ostringstream line;
  zelk::write_metrics_line(line, *metrics.node("inner/relay"));
  EXPECT_EQ(line.str().rfind("metrics: inner/relay steps=10 declined=", 0), 0u) << line.str();
  EXPECT_NE(line.str().find("inputs=[INPUT received=10 fill=0 high_water="), std::string::npos)
      << line.str();
  EXPECT_EQ(line.str().find('\n'), std::string::npos);

  std::ostringstream table;
  zelk::write_metrics_table(table, metrics);
  std::string const text = table.str();
  EXPECT_EQ(text.rfind("node", 0), 0u);
  for (char const* path : {"source", "inner/relay", "sink"})
    EXPECT_NE(text.find(std::string("\n") + path + " "), std::string::npos) << path << "\n" << text;
}

}  // namespace
