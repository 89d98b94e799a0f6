// The Sleep node: pacing against its epoch, the minimum period, its settings, the timer across
// several runs, and stopping the timer when the definition goes away. Wall-clock checks are
// lower bounds that follow from the schedule (or bounds so wide they cannot be missed), never
// measurements of speed.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <zelk/zelk-lib.h>

#include "nodes_harness.h"
#include "test_support.h"

namespace {

using nodes_test::CountingSource;
using nodes_test::Execution;
using nodes_test::FunctionNet;
using nodes_test::Harness;
using nodes_test::held;
using nodes_test::Recorder;
using std::chrono::milliseconds;
using std::chrono::system_clock;
using zelk::data;
using zelk::Input;
using zelk::RuntimeError;
using zelk::node::Sleep;

TEST(SleepNode, DeclaresItsTerminalsAndDefaults) {
  Sleep def;
  EXPECT_EQ(def.name(), "Sleep");
  auto const& inputs = def.input_terminals();
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_FALSE(inputs.at("INPUT").has_default_value());
  ASSERT_TRUE(inputs.at("SECONDS").default_value().is_type<float>());
  EXPECT_EQ(inputs.at("SECONDS").default_value().cast<float>(), 0.01f);
  ASSERT_TRUE(inputs.at("INTERRUPT_CYCLE").default_value().is_type<int>());
  EXPECT_EQ(inputs.at("INTERRUPT_CYCLE").default_value().cast<int>(), 10);
  ASSERT_TRUE(inputs.at("USE_INPUT_OUTPUT").default_value().is_type<bool>());
  EXPECT_FALSE(inputs.at("USE_INPUT_OUTPUT").default_value().cast<bool>());
  EXPECT_EQ(def.output_terminals().size(), 2u);
  EXPECT_EQ(def.output_terminals().count("OUTPUT"), 1u);
  EXPECT_EQ(def.output_terminals().count("VALUE"), 1u);
  // No timer before the first firing.
  EXPECT_EQ(def.ticks(), 0u);
}

// With the defaults (0.01 s), firing k completes no earlier than the epoch plus k periods: the
// eleventh no earlier than 100 ms after the definition was made. Every firing pushes true on
// "VALUE" first, then an empty value on "OUTPUT" ("INPUT" is not read).
TEST(SleepNode, PacesFiringsAgainstTheEpoch) {
  auto const before = system_clock::now();
  std::vector<std::string> log;
  std::vector<data> values;
  zelk::FunctionalDataSink on_value([&](data const& v) {
    log.push_back("VALUE");
    values.push_back(v);
  });
  zelk::FunctionalDataSink on_output(
      [&](data const& v) { log.push_back(v.is_empty() ? "OUTPUT(empty)" : "OUTPUT(value)"); });
  zelk::Node node(new Sleep, new zelk::dispatch::TriggeredOneShot);
  node << Input("INPUT", "never read");
  on_value << node["VALUE"];
  on_output << node["OUTPUT"];
  node.initialize();
  for (int k = 0; k < 11; ++k)
    ASSERT_TRUE(node.try_process());
  auto const elapsed = system_clock::now() - before;

  EXPECT_GE(elapsed, milliseconds(100));
  EXPECT_LT(elapsed, milliseconds(60000));
  ASSERT_EQ(log.size(), 22u);
  for (std::size_t i = 0; i < log.size(); i += 2) {
    EXPECT_EQ(log[i], "VALUE");
    EXPECT_EQ(log[i + 1], "OUTPUT(empty)");
  }
  EXPECT_EQ(held<bool>(values), std::vector<bool>(11, true));
}

// 0.00005 s would be 50 microseconds; the period never goes below 100. Tick n is counted no
// earlier than the epoch plus n - 1 periods, so at any moment ticks <= elapsed / 100 us + 1.
TEST(SleepNode, ThePeriodIsAtLeastOneHundredMicroseconds) {
  auto const before = system_clock::now();
  auto* def = new Sleep;
  Harness h(def);
  h.bind("SECONDS", data(0.00005f)).bind("INTERRUPT_CYCLE", data(1)).bind("INPUT", data(0));
  h.collect("VALUE");
  h.start();
  ASSERT_TRUE(h.fire());
  ASSERT_TRUE(zelk_test::wait_until([&] { return def->ticks() >= 50; }))
      << "the timer does not count";
  for (int i = 0; i < 20; ++i) {
    std::uint64_t const ticks = def->ticks();
    auto const elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(system_clock::now() - before).count();
    EXPECT_LE(ticks, static_cast<std::uint64_t>(elapsed_us / 100 + 1));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // The firings keep pace with the ticks.
  for (int k = 1; k < 20; ++k)
    ASSERT_TRUE(h.fire());
  EXPECT_EQ(h.values("VALUE").size(), 20u);
}

// Literal settings are parsed; with "USE_INPUT_OUTPUT" the input value of each iteration is
// passed on.
TEST(SleepNode, ReadsLiteralSettingsAndPassesTheInputOn) {
  auto const before = system_clock::now();
  Harness h(new Sleep);
  h.bind("SECONDS", "0.05").bind("INTERRUPT_CYCLE", "5").bind("USE_INPUT_OUTPUT", "true");
  auto& out = h.collect("OUTPUT");
  h.start();
  for (int i = 1; i <= 3; ++i) {
    h.push("INPUT", data(i));
    ASSERT_TRUE(h.fire());
  }
  EXPECT_GE(system_clock::now() - before, milliseconds(100));
  EXPECT_EQ(held<int>(out), (std::vector<int>{1, 2, 3}));
}

TEST(SleepNode, ASettingThatDoesNotParseFailsAndStartsNoTimer) {
  struct Row {
    char const* terminal;
    char const* text;
    char const* message;
  };
  Row const rows[] = {
      {"SECONDS", "fast", "Sleep: setting SECONDS: cannot read 'fast' as a number"},
      {"SECONDS", "inf", "Sleep: setting SECONDS: cannot read 'inf' as a number"},
      {"SECONDS", "0.5s", "Sleep: setting SECONDS: cannot read '0.5s' as a number"},
      {"INTERRUPT_CYCLE", "1e3", "Sleep: setting INTERRUPT_CYCLE: cannot read '1e3' as an integer"},
      {"USE_INPUT_OUTPUT", "maybe",
       "Sleep: setting USE_INPUT_OUTPUT: cannot read 'maybe' as a Boolean"},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.text);
    auto* def = new Sleep;
    Harness h(def);
    h.bind(row.terminal, row.text).bind("INPUT", data(0));
    auto& out = h.collect("VALUE");
    h.start();
    try {
      h.fire();
      ADD_FAILURE() << "the firing did not fail";
    } catch (RuntimeError const& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(def->ticks(), 0u);
  }
}

// The definition goes away while its timer sleeps through a 30-second period: the destructor
// wakes and joins the timer at once instead of waiting for the period to end.
TEST(SleepNode, DestructionWhileTheTimerSleepsEndsTheTimerPromptly) {
  auto* def = new Sleep;
  auto h = std::make_unique<Harness>(def);
  h->bind("SECONDS", data(30.0f)).bind("INPUT", data(0));
  h->start();
  ASSERT_TRUE(h->fire());
  // The first firing needs no tick counted (its time, the epoch, has come); the timer counts it
  // and goes to sleep for the period.
  ASSERT_TRUE(zelk_test::wait_until([&] { return def->ticks() == 1; }))
      << "the timer does not count";
  auto const before = std::chrono::steady_clock::now();
  h.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

// A second run with a changed period replaces the timer: the old one, asleep in a 30-second
// period, is stopped and joined at once, and the new one paces the new run.
TEST(SleepNode, ASecondRunWithANewPeriodReplacesTheTimer) {
  auto* def = new Sleep;
  Harness h(def);
  h.bind("SECONDS", data(30.0f)).bind("INPUT", data(0));
  auto& values = h.collect("VALUE");
  h.start();
  ASSERT_TRUE(h.fire());
  h.finish();

  auto const before = std::chrono::steady_clock::now();
  h.bind("SECONDS", "0.001");
  h.start();
  for (int k = 0; k < 5; ++k)
    ASSERT_TRUE(h.fire());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(values.size(), 6u);
  // The new timer counts at the new period (the old one would count its second tick only after
  // 30 s).
  EXPECT_TRUE(zelk_test::wait_until([&] { return def->ticks() >= 5; }))
      << "the new timer does not count";
}

// After a run with a short period, a run with a longer one waits for it: firing 1 completes no
// earlier than one new period after the epoch (the definition's construction).
TEST(SleepNode, ASecondRunWithALongerPeriodPacesItsFirstFirings) {
  auto const before = system_clock::now();
  auto* def = new Sleep;
  Harness h(def);
  h.bind("SECONDS", data(0.0001f)).bind("INTERRUPT_CYCLE", data(1)).bind("INPUT", data(0));
  h.start();
  ASSERT_TRUE(h.fire());
  ASSERT_TRUE(zelk_test::wait_until([&] { return def->ticks() >= 100; }))
      << "the timer does not count";
  h.finish();

  h.bind("SECONDS", data(0.5f));
  h.start();
  ASSERT_TRUE(h.fire());
  ASSERT_TRUE(h.fire());
  EXPECT_GE(system_clock::now() - before, milliseconds(500));
}

// Lengths that are not a number, negative or zero give the minimum period, and a cycle of 0 or
// less waits busily; a length beyond the timer's range counts one period that never ends, and
// destruction still ends the timer.
TEST(SleepNode, OutOfRangeSettingsKeepTheTimerSound) {
  struct Case {
    float seconds;
    int cycle;
  };
  Case const cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), 0}, {-1.0f, -5}, {0.0f, 0}, {0.0001f, 0}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.seconds);
    auto const before = system_clock::now();
    auto* def = new Sleep;
    Harness h(def);
    h.bind("SECONDS", data(c.seconds))
        .bind("INTERRUPT_CYCLE", data(c.cycle))
        .bind("INPUT", data(0));
    auto& values = h.collect("VALUE");
    h.start();
    for (int k = 0; k < 10; ++k)
      ASSERT_TRUE(h.fire());
    EXPECT_EQ(values.size(), 10u);
    // The timer counts at most one period per 100 microseconds, never faster.
    std::uint64_t const ticks = def->ticks();
    auto const elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(system_clock::now() - before).count();
    EXPECT_LE(ticks, static_cast<std::uint64_t>(elapsed_us / 100 + 1));
  }
  auto* def = new Sleep;
  auto h = std::make_unique<Harness>(def);
  h->bind("SECONDS", data(1e30f)).bind("INPUT", data(0));
  h->start();
  ASSERT_TRUE(h->fire());
  ASSERT_TRUE(zelk_test::wait_until([&] { return def->ticks() == 1; }))
      << "the timer does not count";
  EXPECT_EQ(def->ticks(), 1u);
  auto const start = std::chrono::steady_clock::now();
  h.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A source paced by a Sleep with the given period and cycle; the recorder collects what passes.
zelk::Network* paced_network(float seconds, int cycle, int values, Recorder*& recorder) {
  return new zelk::Network(
      new FunctionNet([=, &recorder](zelk::Network& n) {
        zelk::Node* source =
            n.create_node(new CountingSource(values), new zelk::dispatch::Repeat, "src");
        zelk::Node* sleep = n.create_node(new Sleep, new zelk::dispatch::TriggeredOneShot, "sleep");
        *sleep << Input("INPUT", (*source)["OUTPUT"]) << Input("SECONDS", seconds)
               << Input("INTERRUPT_CYCLE", cycle) << Input("USE_INPUT_OUTPUT", true);
        recorder = new Recorder;
        zelk::Node* sink = n.create_node(recorder, new zelk::dispatch::TriggeredOneShot, "rec");
        *sink << Input("INPUT", (*sleep)["OUTPUT"]);
      }),
      "net");
}

// A tick wakes the waiting firing at once: with a cycle of a minute and a period of 2 ms, ten
// firings end in well under one cycle (a firing that napped a cycle between looks would take ten
// minutes).
TEST(SleepNode, ATickWakesTheWaitingFiringWithoutWaitingOutTheCycle) {
  Recorder* recorder = nullptr;
  std::unique_ptr<zelk::Network> net(paced_network(0.002f, 60000, 10, recorder));
  Execution execution(*net);
  ASSERT_TRUE(execution.wait(milliseconds(30000))) << "the firings waited out the cycle";
  EXPECT_FALSE(execution.failed()) << execution.error();
  EXPECT_EQ(held<int>(recorder->values()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// `stop()` during a ten-minute period ends the waiting firing at once, whether it sleeps on the
// event or watches busily; the run ends with what passed before.
TEST(SleepNode, StopEndsAFiringThatWaitsForALongPeriod) {
  for (int cycle : {10, 0}) {
    SCOPED_TRACE(cycle);
    Recorder* recorder = nullptr;
    std::unique_ptr<zelk::Network> net(paced_network(600.0f, cycle, 5, recorder));
    Execution execution(*net);
    // Firing 0 passes at once; firing 1 then waits for the second tick, ten minutes away.
    ASSERT_TRUE(zelk_test::wait_until([&] { return recorder != nullptr && recorder->size() == 1; }))
        << "the first value did not pass";
    net->stop();
    ASSERT_TRUE(execution.wait(milliseconds(30000))) << "stop did not end the waiting firing";
    EXPECT_EQ(held<int>(recorder->values()), std::vector<int>{0});
  }
}

// The same definition runs in three executions of a network, the last with another period;
// every run passes all its values on in order.
TEST(SleepNode, RunsInSeveralExecutionsInARow) {
  Recorder* recorder = nullptr;
  zelk::Network net(
      new FunctionNet([&](zelk::Network& n) {
        zelk::Node* source =
            n.create_node(new CountingSource(5), new zelk::dispatch::Repeat, "src");
        zelk::Node* sleep = n.create_node(new Sleep, new zelk::dispatch::TriggeredOneShot, "sleep");
        *sleep << Input("INPUT", (*source)["OUTPUT"]) << Input("SECONDS", 0.002f)
               << Input("USE_INPUT_OUTPUT", true);
        recorder = new Recorder;
        zelk::Node* sink = n.create_node(recorder, new zelk::dispatch::TriggeredOneShot, "rec");
        *sink << Input("INPUT", (*sleep)["OUTPUT"]);
      }),
      "net");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    if (run == 2)
      net.query_node("sleep")->add_input(Input("SECONDS", 0.003f));
    Execution execution(net);
    ASSERT_TRUE(execution.wait()) << "the run did not end";
    EXPECT_FALSE(execution.failed()) << execution.error();
    EXPECT_EQ(held<int>(recorder->values()), (std::vector<int>{0, 1, 2, 3, 4}));
  }
}

}  // namespace
