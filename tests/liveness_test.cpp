// A systematic small-scope search for liveness faults: every network of up to four nodes in the
// layouts of liveness_model.h, with one node under test under every dispatcher kind, behaviour
// and input kind, run against the sequential model. Every run must end by itself where the model
// says so (else it hangs), deliver exactly the model's values, report the node's error as the
// first error, and end within the stop bound of a `stop()` made at a seeded moment.
//
// - `LivenessModel.*` checks the model itself on networks worked out by hand.
// - `LivenessSubset/Layouts.*` runs a fixed subset of the cases, one test per layout, in
//   `make test`.
// - `Liveness.Selected` runs the cases whose names contain ZELK_LIVENESS_CASE (skipped when it is
//   unset), to replay one case: ZELK_LIVENESS_CASE=chain3/Repeat/steps/sync-w0.
// - `Soak.LivenessSearch` runs every case, then again with fresh stop moments until
//   ZELK_SOAK_MINUTES minutes have passed (skipped when it is unset); ZELK_SOAK_SEED fixes the
//   first seed.
//
// Each test prints what it did: networks, runs, values checked, hangs, lost, the stop latencies,
// and every failing case by class.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "stress/liveness_harness.h"
#include "stress/liveness_model.h"

namespace zelk_liveness {

// Test names and messages show a layout by its name.
void PrintTo(Layout layout, std::ostream* os) {
  *os << layout_name(layout);
}

}  // namespace zelk_liveness

namespace {

using namespace zelk_liveness;

Case make_case(Layout l, Disp d, Behaviour b, bool async = false, long window = 0) {
  Case c;
  c.layout = l;
  c.disp = d;
  c.behaviour = b;
  c.async = async;
  c.window = window;
  return c;
}

std::vector<Item> ints(long from, long to, long scale = 1) {
  std::vector<Item> v;
  for (long i = from; i < to; ++i)
    v.push_back(Item{i * scale, kNone});
  return v;
}

Outcome only(std::vector<Outcome> const& outcomes) {
  EXPECT_EQ(outcomes.size(), 1u);
  return outcomes.front();
}

// ---- the model ----------------------------------------------------------------------------------

TEST(LivenessModel, CasesAreListedOnceInAFixedOrder) {
  std::vector<Case> const cases = all_cases();
  // Nine processing layouts x 6 dispatchers x 6 behaviours x 4 input kinds, seven source
  // layouts x 6 dispatchers x 6 behaviours.
  EXPECT_EQ(cases.size(), 9u * 6 * 6 * 4 + 7u * 6 * 6);
  std::set<std::string> names;
  for (Case const& c : cases)
    names.insert(c.name());
  EXPECT_EQ(names.size(), cases.size());
  EXPECT_EQ(cases.front().name(), "chain3/OneShot/steps/sync-w0");
  EXPECT_EQ(cases.back().name(), "src-twin/Offline/slow");
  EXPECT_EQ(all_cases()[17].name(), cases[17].name());
}

TEST(LivenessModel, ChainPassesEveryValueAndEnds) {
  Outcome const o = only(
      model(make_case(Layout::Chain4Head, Disp::TriggeredOneShot, Behaviour::Steps), {{0, 0}}));
  EXPECT_TRUE(o.ends);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.exact.at("k"), ints(0, 10, 10));
  EXPECT_EQ(o.bound.at("k"), o.exact.at("k"));
}

TEST(LivenessModel, LookAheadLeavesTheLastValuesWithoutAStep) {
  Outcome const o = only(model(
      make_case(Layout::Chain3, Disp::TriggeredOneShot, Behaviour::Steps, false, 2), {{0, 0}}));
  EXPECT_TRUE(o.ends);
  EXPECT_EQ(o.exact.at("k"), ints(0, 8, 10));
}

TEST(LivenessModel, ANodeThatNeverConsumesReadsUpToItsLookAheadAndBlocksItsProducer) {
  // Repeat never pops: positions 0 (window 0) or 0..2 (window 2), then the node declines and the
  // source blocks on the full queue for good.
  EXPECT_EQ(only(model(make_case(Layout::Chain3, Disp::Repeat, Behaviour::Steps), {{0, 0}}))
                .exact.at("k"),
            ints(0, 1, 10));
  Outcome const o =
      only(model(make_case(Layout::Chain3, Disp::Repeat, Behaviour::Steps, false, 2), {{0, 0}}));
  EXPECT_TRUE(o.ends);
  EXPECT_EQ(o.exact.at("k"), ints(0, 3, 10));
}

TEST(LivenessModel, FanOutFeedsEveryBranchAndAStuckBranchHoldsBackTheJoin) {
  // A source bursting into three recorders: each gets every value.
  Outcome const all =
      only(model(make_case(Layout::SrcFanOut3, Disp::Repeat, Behaviour::Burst), {}));
  EXPECT_EQ(all.exact.at("k1"), ints(0, 30));
  EXPECT_EQ(all.exact.at("k3"), ints(0, 30));
  // The diamond's node declines for good: s fills n's queue and blocks, p fills j's second input
  // and blocks; j never gets a first input, and the run ends by itself with nothing recorded.
  Outcome const stuck = only(model(
      make_case(Layout::Diamond, Disp::TriggeredOneShot, Behaviour::DeclinesAlways), {{0, 0}}));
  EXPECT_TRUE(stuck.ends);
  EXPECT_TRUE(stuck.exact.at("j").empty());
}

TEST(LivenessModel, BurstIntoADiamondPairsAsManyValuesAsTheShortBranchHas) {
  Outcome const o =
      only(model(make_case(Layout::Diamond, Disp::TriggeredOneShot, Behaviour::Burst), {{0, 0}}));
  EXPECT_TRUE(o.ends);
  // n turns each value into three; j pairs them with p's single values until n blocks for good.
  std::vector<Item> const& j = o.exact.at("j");
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j[0], (Item{0, 0}));
  EXPECT_EQ(j[1], (Item{1, 1}));
  EXPECT_EQ(j[2], (Item{2, 2}));
  EXPECT_EQ(j[3], (Item{10, 3}));
  EXPECT_EQ(o.bound.at("j").size(), 10u) << "with unbounded queues every value of p is paired";
}

TEST(LivenessModel, ALoopThroughDelayNeverStarts) {
  // Delay emits its leading empty value only once its own input holds a value, and n waits for
  // the loop's value before its first step: nothing moves, the source blocks, the run ends.
  Outcome const o = only(model(
      make_case(Layout::Feedback, Disp::TriggeredOneShot, Behaviour::Steps), {{0, 0}, {0, 0}}));
  EXPECT_TRUE(o.ends);
  EXPECT_TRUE(o.exact.at("k").empty());
}

TEST(LivenessModel, AnAlwaysReadyNonSynchronousInputMakesANodeStepForEver) {
  Outcome const o = only(model(
      make_case(Layout::Chain3, Disp::TriggeredOneShot, Behaviour::Steps, true, 0), {{0, 0}}));
  EXPECT_FALSE(o.ends);
  ASSERT_GE(o.bound.at("k").size(), 100u);
  EXPECT_EQ(o.bound.at("k")[99], (Item{990, kNone}));
  // Beside a synchronous input it steps once per synchronous value.
  Outcome const mixed =
      only(model(make_case(Layout::FanIn, Disp::TriggeredOneShot, Behaviour::Steps, true, 0),
                 {{0, 0}, {0, 0}}));
  EXPECT_TRUE(mixed.ends);
  EXPECT_EQ(mixed.exact.at("k"), ints(0, 10, 10));
}

TEST(LivenessModel, OneShotWithInputsHasTwoOutcomesAndSourcesHaveOne) {
  std::vector<Outcome> const o =
      model(make_case(Layout::Chain3, Disp::OneShot, Behaviour::Burst), {{0, 0}});
  ASSERT_EQ(o.size(), 2u);
  EXPECT_TRUE(o[0].exact.at("k").empty());
  EXPECT_EQ(o[1].exact.at("k"), (std::vector<Item>{{0, kNone}, {1, kNone}, {2, kNone}}));
  Outcome const src =
      only(model(make_case(Layout::SrcChain2, Disp::OneShot, Behaviour::Steps), {}));
  EXPECT_EQ(src.exact.at("k"), ints(0, 10));
  // A TriggeredRepeat source gets no event: it never starts.
  Outcome const late =
      only(model(make_case(Layout::SrcChain2, Disp::TriggeredRepeat, Behaviour::Steps), {}));
  EXPECT_TRUE(late.ends);
  EXPECT_TRUE(late.exact.at("k").empty());
}

TEST(LivenessModel, AThrowEndsTheRunAndBoundsWhatArrives) {
  Outcome const o =
      only(model(make_case(Layout::FanOut2, Disp::Repeat, Behaviour::Throws, false, 2), {{0, 0}}));
  EXPECT_EQ(o.error, "Exception in Probe(n): fault at step 2");
  EXPECT_EQ(o.bound.at("k1"), ints(0, 2, 10));
  Outcome const src =
      only(model(make_case(Layout::SrcChain2, Disp::OneShot, Behaviour::Throws), {}));
  EXPECT_EQ(src.error, "Exception in Counter(s): fault at step 0");
  EXPECT_TRUE(src.bound.at("k").empty());
}

TEST(LivenessModel, DecliningWhileFullWaitsForRoomAndLosesNothing) {
  Outcome const o =
      only(model(make_case(Layout::SrcChain2, Disp::Repeat, Behaviour::DeclinesWhileFull), {}));
  EXPECT_TRUE(o.ends);
  EXPECT_EQ(o.exact.at("k"), ints(0, 10));
}

TEST(LivenessModel, AWindowOpenedInAnEarlierRunIsThereFromTheStart) {
  // A fan-in whose synchronous first input comes from a window already open: same values.
  Outcome const o = only(model(
      make_case(Layout::Chain3, Disp::TriggeredOneShot, Behaviour::Steps, false, 2), {{2, 2}}));
  EXPECT_EQ(o.exact.at("k"), ints(0, 8, 10));
}

// ---- the search ---------------------------------------------------------------------------------

void report(char const* what, Figures const& fig) {
  std::printf("[ liveness ] %s: %s\n", what, summary(fig).c_str());
  for (auto const& kind : fig.failing) {
    std::printf("[ liveness ] %zu case(s) fail with %s:\n", kind.second.size(), kind.first.c_str());
    for (auto const& c : kind.second)
      std::printf("[ liveness ]   %s -- %s\n", c.first.c_str(), c.second.c_str());
  }
  std::fflush(stdout);
}

// One failure of the test, listing a few failing cases per class.
void expect_no_failures(Figures const& fig) {
  if (fig.failing.empty())
    return;
  std::string text;
  for (auto const& kind : fig.failing) {
    text += std::to_string(kind.second.size()) + " case(s) with " + kind.first + ", e.g.";
    for (std::size_t i = 0; i < kind.second.size() && i < 3; ++i)
      text += "\n    " + kind.second[i].first + " -- " + kind.second[i].second;
    text += "\n";
  }
  ADD_FAILURE() << text;
}

void search(std::vector<Case> const& cases, std::uint64_t seed, int stops, Figures& fig) {
  Timing const t = timing();
  for (Case const& c : cases)
    run_case(c, seed, stops, fig, t);
  if (!fig.latencies.empty()) {
    EXPECT_LE(percentile(fig.latencies, 1.0), t.stop_bound_ms) << "the slowest stop";
  }
}

// The subset of `make test`: for each layout, every dispatcher kind with every behaviour once,
// the input kinds taking turns (so each input kind meets each dispatcher kind and each behaviour),
// plus the sources' every dispatcher kind with every behaviour.
std::vector<Case> subset(Layout layout) {
  std::vector<Case> picked;
  for (Case const& c : all_cases()) {
    if (c.layout != layout)
      continue;
    if (is_source_layout(layout)) {
      picked.push_back(c);
      continue;
    }
    int const input = (c.async ? 2 : 0) + (c.window > 0 ? 1 : 0);
    int const turn = (static_cast<int>(c.disp) + static_cast<int>(c.behaviour)) % 4;
    if (input == turn)
      picked.push_back(c);
  }
  return picked;
}

class Layouts : public ::testing::TestWithParam<Layout> {};

TEST_P(Layouts, Search) {
  Figures fig;
  search(subset(GetParam()), 1, 1, fig);
  report(layout_name(GetParam()), fig);
  expect_no_failures(fig);
}

std::vector<Layout> every_layout() {
  std::vector<Layout> layouts;
  for (int l = 0; l < static_cast<int>(Layout::kCount); ++l)
    layouts.push_back(static_cast<Layout>(l));
  return layouts;
}

INSTANTIATE_TEST_SUITE_P(LivenessSubset, Layouts, ::testing::ValuesIn(every_layout()),
                         [](::testing::TestParamInfo<Layout> const& info) {
                           std::string name = layout_name(info.param);
                           for (char& ch : name)
                             if (ch == '-')
                               ch = '_';
                           return name;
                         });

TEST(Liveness, Selected) {
  char const* text = std::getenv("ZELK_LIVENESS_CASE");
  if (text == nullptr)
    GTEST_SKIP() << "set ZELK_LIVENESS_CASE to a part of the case names to run";
  std::vector<Case> cases;
  for (Case const& c : all_cases())
    if (c.name().find(text) != std::string::npos)
      cases.push_back(c);
  ASSERT_FALSE(cases.empty()) << "no case name contains \"" << text << "\"";
  for (Case const& c : cases) {
    std::printf("[ liveness ] %s, from closed windows:\n", c.name().c_str());
    for (Outcome const& o : model(c, StartWindows(2, {0, 0})))
      std::printf("  %s\n", describe(o).c_str());
  }
  Figures fig;
  search(cases, 1, 3, fig);
  report("selected cases", fig);
  expect_no_failures(fig);
}

long soak_minutes() {
  char const* text = std::getenv("ZELK_SOAK_MINUTES");
  return text == nullptr ? 0 : std::atol(text);
}

TEST(Soak, LivenessSearch) {
  long const minutes = soak_minutes();
  if (minutes <= 0)
    GTEST_SKIP() << "set ZELK_SOAK_MINUTES to run the whole search";
  char const* seed_text = std::getenv("ZELK_SOAK_SEED");
  std::uint64_t const first =
      seed_text != nullptr
          ? std::strtoull(seed_text, nullptr, 10)
          : static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::printf("[ soak     ] liveness search, %ld minute(s), first seed %llu\n", minutes,
              static_cast<unsigned long long>(first));
  auto const end = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
  std::vector<Case> const cases = all_cases();
  Figures fig;
  // The whole search once, whatever the time; then rounds with fresh stop moments.
  std::uint64_t seed = first;
  long rounds = 0;
  do {
    search(cases, seed++, 2, fig);
    ++rounds;
    std::printf("[ soak     ] round %ld done: %s\n", rounds, summary(fig).c_str());
    std::fflush(stdout);
  } while (std::chrono::steady_clock::now() < end && !poisoned());
  report("whole search", fig);
  expect_no_failures(fig);
}

}  // namespace
