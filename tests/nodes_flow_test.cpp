// The flow-control nodes with settings (Delay, IterCount, Iterate): their firings in a real node,
// their settings given as numbers or as literal text, and Iterate and IterCount driving the loop
// condition of a Repeat dispatcher in a running network.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <zelk/zelk-lib.h>

#include "nodes_harness.h"
#include "test_support.h"

namespace {

using nodes_test::Execution;
using nodes_test::FunctionNet;
using nodes_test::Harness;
using nodes_test::held;
using nodes_test::Recorder;
using zelk::data;
using zelk::Input;
using zelk::LoopCondition;
using zelk::RuntimeError;

// The firing's outputs as text, an empty value as "-", so a whole run compares in one line.
std::vector<std::string> texts(std::vector<data> const& values) {
  std::vector<std::string> list;
  for (auto const& v : values)
    list.push_back(v.is_empty() ? "-" : std::to_string(v.as<int>()));
  return list;
}

// The look window (look-back, look-ahead) of the node's "INPUT".
std::pair<long, long> input_window(Harness& h) {
  return static_cast<zelk::DataSource*>(h.node().get_input_proxy("INPUT"))->get_look_window();
}

// Feeds the values 10, 11, ... into a Delay one at a time and fires after each; returns what
// reached "OUTPUT" and how many firings reported that they fired.
struct DelayRun {
  std::vector<std::string> outputs;
  int fired = 0;
};

DelayRun run_delay(Harness& h, std::vector<data>& out, int values) {
  DelayRun run;
  for (int i = 0; i < values; ++i) {
    h.push("INPUT", data(10 + i));
    if (h.fire())
      ++run.fired;
  }
  run.outputs = texts(out);
  return run;
}

TEST(DelayNode, DeclaresItsTerminals) {
  zelk::node::Delay def;
  EXPECT_EQ(def.name(), "Delay");
  auto const& inputs = def.input_terminals();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_FALSE(inputs.at("INPUT").has_default_value());
  ASSERT_TRUE(inputs.at("DELAY").default_value().is_type<int>());
  EXPECT_EQ(inputs.at("DELAY").default_value().cast<int>(), 0);
  EXPECT_EQ(def.output_terminals().count("OUTPUT"), 1u);
}

TEST(DelayNode, ZeroPassesTheInputOn) {
  Harness h(new zelk::node::Delay);
  auto& out = h.collect("OUTPUT");
  h.start();
  DelayRun const run = run_delay(h, out, 3);
  EXPECT_EQ(run.fired, 3);
  EXPECT_EQ(run.outputs, (std::vector<std::string>{"10", "11", "12"}));
  EXPECT_EQ(input_window(h), std::make_pair(0l, 0l));
}

// Three empty values first, then input 0, 1, ... held back in a look-back window of three.
TEST(DelayNode, PositiveDelayPushesEmptyValuesFirst) {
  Harness h(new zelk::node::Delay);
  h.bind("DELAY", data(3));
  auto& out = h.collect("OUTPUT");
  h.start();
  DelayRun const run = run_delay(h, out, 6);
  EXPECT_EQ(run.fired, 6);
  EXPECT_EQ(run.outputs, (std::vector<std::string>{"-", "-", "-", "10", "11", "12"}));
  EXPECT_EQ(input_window(h), std::make_pair(3l, 0l));
}

// The first firing waits (reports that it did not fire) until input 1 has arrived, and each
// output is the input one iteration ahead.
TEST(DelayNode, NegativeDelayLooksAhead) {
  Harness h(new zelk::node::Delay);
  h.bind("DELAY", data(-1));
  auto& out = h.collect("OUTPUT");
  h.start();
  h.push("INPUT", data(10));
  EXPECT_FALSE(h.fire());
  EXPECT_TRUE(out.empty());
  DelayRun const run = run_delay(h, out, 3);  // 10, 11, 12 after the first 10
  EXPECT_EQ(run.fired, 3);
  EXPECT_EQ(run.outputs, (std::vector<std::string>{"10", "11", "12"}));
  EXPECT_EQ(input_window(h), std::make_pair(0l, 1l));
}

// A literal setting is text: it is parsed, and a new run reads it again.
TEST(DelayNode, ReadsALiteralSettingOnEveryRun) {
  Harness h(new zelk::node::Delay);
  h.bind("DELAY", "1");
  auto& out = h.collect("OUTPUT");
  h.start();
  EXPECT_EQ(run_delay(h, out, 3).outputs, (std::vector<std::string>{"-", "10", "11"}));
  h.finish();

  out.clear();
  h.bind("DELAY", "+2");
  h.start();
  EXPECT_EQ(run_delay(h, out, 3).outputs, (std::vector<std::string>{"-", "-", "10"}));
}

struct BadSetting {
  char const* label;
  zelk::NodeDef* (*make)();
  char const* terminal;
  char const* text;
  char const* message;
};

zelk::NodeDef* make_delay() {
  return new zelk::node::Delay;
}
zelk::NodeDef* make_itercount() {
  return new zelk::node::IterCount;
}
zelk::NodeDef* make_iterate() {
  return new zelk::node::Iterate;
}

// A text that does not parse fails the first firing with a message naming the node, the setting
// and the text; nothing is pushed.
TEST(NodeSettings, ATextThatDoesNotParseFailsTheFirstFiring) {
  BadSetting const cases[] = {
      {"trailing", make_delay, "DELAY", "2x",
       "Delay: setting DELAY: cannot read '2x' as an integer"},
      {"empty", make_delay, "DELAY", "", "Delay: setting DELAY: cannot read '' as an integer"},
      {"fraction", make_iterate, "MAX_ITER", "1.5",
       "Iterate: setting MAX_ITER: cannot read '1.5' as an integer"},
      {"space", make_iterate, "MAX_ITER", " 3",
       "Iterate: setting MAX_ITER: cannot read ' 3' as an integer"},
      {"too_large", make_iterate, "MAX_ITER", "99999999999",
       "Iterate: setting MAX_ITER: cannot read '99999999999' as an integer"},
      {"word", make_itercount, "SYNCHRONOUS", "yes",
       "IterCount: setting SYNCHRONOUS: cannot read 'yes' as a Boolean"},
      {"capitals", make_itercount, "SYNCHRONOUS", "True",
       "IterCount: setting SYNCHRONOUS: cannot read 'True' as a Boolean"},
  };
  for (BadSetting const& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h(c.make());
    h.bind(c.terminal, c.text);
    auto& out = h.collect("OUTPUT");
    h.start();
    if (h.node().get_input_names().size() > 1)
      h.push("INPUT", data(1));
    try {
      h.fire();
      ADD_FAILURE() << "the firing did not fail";
    } catch (RuntimeError const& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(out.empty());
  }
}

// Numbers keep going through the ordinary conversions: a double 2.9 is the int 2.
TEST(NodeSettings, NumericSettingsConvertAsNumbers) {
  Harness h(new zelk::node::Iterate);
  h.bind("MAX_ITER", data(2.9));
  auto& out = h.collect("OUTPUT");
  h.start();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(h.fire());
  EXPECT_EQ(held<bool>(out), (std::vector<bool>{true, true, false}));

  // A held bool is no number: the conversion refuses it.
  Harness b(new zelk::node::Delay);
  b.bind("DELAY", data(true));
  b.collect("OUTPUT");
  b.start();
  b.push("INPUT", data(1));
  zelk_test::CaptureStream errors(std::cerr);
  EXPECT_THROW(b.fire(), RuntimeError);
}

TEST(IterCountNode, PushesTheCountAsUnsignedLong) {
  zelk::node::IterCount def;
  EXPECT_EQ(def.name(), "IterCount");
  ASSERT_TRUE(def.input_terminals().at("SYNCHRONOUS").default_value().is_type<bool>());
  EXPECT_FALSE(def.input_terminals().at("SYNCHRONOUS").default_value().cast<bool>());

  Harness h(new zelk::node::IterCount);
  auto& out = h.collect("OUTPUT");
  h.start();
  for (int i = 0; i < 3; ++i) {
    h.push("INPUT", data("anything"));
    ASSERT_TRUE(h.fire());
  }
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].is_type<unsigned long>());
  EXPECT_EQ(held<unsigned long>(out), (std::vector<unsigned long>{0, 1, 2}));
}

// Under a non-synchronous dispatcher nothing is consumed, so the second firing's own value is
// missing: a synchronous IterCount reads it and fails, a non-synchronous one never reads it.
TEST(IterCountNode, ReadsTheInputOnlyWhenSynchronous) {
  for (char const* setting : {"true", "1", "false", "0"}) {
    SCOPED_TRACE(setting);
    bool const synchronous = std::string(setting) == "true" || std::string(setting) == "1";
    std::vector<data> out;
    zelk::FunctionalDataSink sink([&out](data const& v) { out.push_back(v); });
    zelk::Node node(new zelk::node::IterCount, new zelk::dispatch::Repeat);
    node << Input("SYNCHRONOUS", setting);
    sink << node["OUTPUT"];
    node.initialize();
    node.get_input("INPUT")->push(data(5));
    ASSERT_TRUE(node.try_process());
    if (synchronous) {
      EXPECT_THROW(node.try_process(), RuntimeError);
    } else {
      EXPECT_TRUE(node.try_process());
    }
    EXPECT_EQ(out.size(), synchronous ? 1u : 2u);
  }
}

TEST(IterateNode, TrueForMaxIterFirings) {
  struct Row {
    data max_iter;
    std::vector<bool> expected;
  };
  Row const rows[] = {
      {data(), {true, false, false}},  // the default, 1
      {data(0), {false, false, false}},
      {data(3), {true, true, true, false, false}},
      // -1 is 2^64 - 1 as an unsigned 64-bit number.
      {data(-1), {true, true, true, true, true}},
      {data("3"), {true, true, true, false}},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.expected.size()));
    Harness h(new zelk::node::Iterate);
    if (!row.max_iter.is_empty())
      h.bind("MAX_ITER", row.max_iter);
    auto& out = h.collect("OUTPUT");
    h.start();
    for (std::size_t i = 0; i < row.expected.size(); ++i)
      ASSERT_TRUE(h.fire());
    ASSERT_EQ(out.size(), row.expected.size());
    EXPECT_TRUE(out[0].is_type<bool>());
    EXPECT_EQ(held<bool>(out), row.expected);
  }
}

// An Iterate on a Repeat dispatcher whose loop condition is its own output: the dispatcher runs
// pass after pass while the output is true and stops after the first false, so the run becomes
// idle and `execute` returns.
std::vector<bool> run_iterate_loop(data const& max_iter, std::size_t stop_after) {
  Recorder* recorder = nullptr;
  zelk::Network net(new FunctionNet([&](zelk::Network& n) {
                      zelk::Node* iterate =
                          n.create_node(new zelk::node::Iterate, new zelk::dispatch::Repeat, "it");
                      *iterate << Input("MAX_ITER", max_iter);
                      *iterate << LoopCondition((*iterate)["OUTPUT"]);
                      recorder = new Recorder;
                      zelk::Node* sink =
                          n.create_node(recorder, new zelk::dispatch::TriggeredOneShot, "rec");
                      *sink << Input("INPUT", (*iterate)["OUTPUT"]);
                    }),
                    "net");
  Execution run(net);
  if (stop_after > 0) {
    EXPECT_TRUE(zelk_test::wait_until([&] { return recorder->size() >= stop_after; }))
        << "the loop stopped after " << recorder->size() << " values";
    net.stop();
  }
  EXPECT_TRUE(run.wait()) << "the run did not end";
  EXPECT_FALSE(run.failed()) << run.error();
  return held<bool>(recorder->values());
}

TEST(IterateNode, DrivesTheLoopConditionOfARepeatDispatcher) {
  EXPECT_EQ(run_iterate_loop(data(0), 0), std::vector<bool>{false});
  EXPECT_EQ(run_iterate_loop(data(3), 0), (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(run_iterate_loop(data("2"), 0), (std::vector<bool>{true, true, false}));

  // -1 never ends by itself; the host stops it.
  std::vector<bool> const endless = run_iterate_loop(data(-1), 200);
  EXPECT_GE(endless.size(), 200u);
  EXPECT_EQ(std::count(endless.begin(), endless.end(), false), 0);
}

// IterCount counts the passes of a Repeat dispatcher; a Smaller turns the count into the loop
// condition (count < 3). The condition reaches the dispatcher from another thread, so a few more
// passes may run before it stops, but the counts are consecutive and the run ends by itself.
TEST(IterCountNode, CountsThePassesOfARepeatDispatcherUntilAConditionStopsIt) {
  Recorder* recorder = nullptr;
  zelk::Network net(
      new FunctionNet([&](zelk::Network& n) {
        zelk::Node* count =
            n.create_node(new zelk::node::IterCount, new zelk::dispatch::Repeat, "count");
        *count << Input("INPUT", 0);
        zelk::Node* below =
            n.create_node(new zelk::node::Smaller, new zelk::dispatch::TriggeredOneShot, "below");
        *below << Input("INPUT1", (*count)["OUTPUT"]) << Input("INPUT2", 3);
        *count << LoopCondition((*below)["OUTPUT"]);
        recorder = new Recorder;
        zelk::Node* sink = n.create_node(recorder, new zelk::dispatch::TriggeredOneShot, "rec");
        *sink << Input("INPUT", (*count)["OUTPUT"]);
      }),
      "net");
  Execution run(net);
  ASSERT_TRUE(run.wait()) << "the run did not end";
  EXPECT_FALSE(run.failed()) << run.error();
  std::vector<unsigned long> const counts = held<unsigned long>(recorder->values());
  ASSERT_GE(counts.size(), 4u);
  for (std::size_t i = 0; i < counts.size(); ++i)
    EXPECT_EQ(counts[i], i);
}

}  // namespace
