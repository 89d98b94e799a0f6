// Network parameters and live settings: declaring, binding, nesting, setting during a run, the
// refusals, and the change callbacks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/input.h>
#include <zelk/network.h>
#include <zelk/node.h>
#include <zelk/node/CollectData.h>
#include <zelk/node/Greater.h>
#include <zelk/node/PublishData.h>
#include <zelk/parameters.h>

#include "node_fixtures.h"
#include "test_support.h"

namespace {

using zelk::data;
using zelk::Input;
using zelk::Network;
using zelk::Parameter;
using zelk::ParameterType;
using zelk_test::Built;
using zelk_test::text_of_error;
using namespace std::chrono_literals;

// The definition and the dispatcher go to the network as raw pointers and no test here deletes
// them. A test that needs a definition during the run, such as a collector, keeps its own pointer
// to it.
zelk::Node* add(Network& network, zelk::NodeDef* def, std::string const& name) {
  return network.create_node(def, new zelk::dispatch::TriggeredOneShot(name), name);
}

// Both ends are told of the link: the source learns its sink and the sink its source. `detector`
// uses it to let an inner node's output serve as the network's own output.
void forward(zelk::DataSource& from, zelk::DataSink& to) {
  from.connect_to(&to);
  to.connect_from(&from);
}

// LEVEL -> gt(INPUT1 = LEVEL, INPUT2 = threshold) -> ACTIVE: a band detector with a threshold
// parameter, for nesting twice.
zelk::NetworkDef* detector(double threshold_default = 0.5) {
  // The hook runs when a network is made from the definition, after `detector` has returned, so
  // the default is captured by value; a reference would dangle by then.
  auto* def = new Built(
      [threshold_default](Network& network, zelk::DataSourceMap& in, zelk::DataSinkMap& out) {
        // The range travels with the parameter wherever it is set from: 1.5 given to
        // `det.threshold` is refused, and so is 2 when it arrives through an outer parameter bound
        // to this one.
        network.add_parameter(Parameter("threshold", threshold_default)
                                  .range(0.0, 1.0)
                                  .unit("level")
                                  .description("the level above which the band is active"));
        zelk::Node* gt = add(network, new zelk::node::Greater, "gt");
        *gt << Input("INPUT1", in["LEVEL"]);
        // INPUT2 gets no `Input` of its own: the parameter supplies it, 0.5 unless another default
        // or value is given. From here on the input follows the parameter, and a direct set on
        // `gt.INPUT2` is refused.
        network.bind_parameter("threshold", *gt, "INPUT2");
        forward((*gt)["OUTPUT"], out["ACTIVE"]);
      },
      "Detector");
  *def << zelk::Terminal::in("LEVEL", "");
  *def >> zelk::Terminal::out("ACTIVE", "");
  // The terminals are declared on the definition before any network is made from it. The names
  // must match the keys the hook asks for, LEVEL in the source map and ACTIVE in the sink map.
  return def;
}

// A publisher feeding two detectors, each into a collector of its own.
struct TwoDetectors {
  // Null until the hook below fills them in while the network is being built, so they can be used
  // as soon as the constructor has returned. They point into the running network and are not
  // deleted here.
  zelk::node::PublishData* levels = nullptr;
  zelk::node::CollectData* low_out = nullptr;
  zelk::node::CollectData* high_out = nullptr;
  Network* low = nullptr;
  Network* high = nullptr;
  std::unique_ptr<Network> network;

  // `how` gives the two thresholds: 0 through `Input`, 1 through `set_parameter` before a run.
  explicit TwoDetectors(int how) {
    // The hook writes the members through `this`, which is why the network is made in the
    // constructor's body, when the null initializers above have already run and cannot overwrite
    // what the hook stored.
    network = std::make_unique<Network>(
        new Built([this, how](Network& top, zelk::DataSourceMap&, zelk::DataSinkMap&) {
          levels = new zelk::node::PublishData;
          zelk::Node* pub = top.create_node(levels, new zelk::dispatch::Repeat("pub"), "pub");
          // The same definition function is called twice, so each nested network has a definition
          // and a `threshold` of its own; the names `low` and `high` tell them apart in paths.
          low = top.create_network(detector(), nullptr, "low");
          high = top.create_network(detector(), nullptr, "high");
          if (how == 0) {
            *low << Input("threshold", 0.2);
            *high << Input("threshold", 0.8);
          } else {
            // A path starts at the network the call is made on: `threshold` from inside `low`, but
            // `high.threshold` from the network around it. Both calls need the nested networks to
            // exist, so they follow their creation.
            low->set_parameter("threshold", 0.2);
            top.set_parameter("high.threshold", 0.8);
          }
          *low << Input("LEVEL", (*pub)["OUTPUT"]);
          *high << Input("LEVEL", (*pub)["OUTPUT"]);
          low_out = new zelk::node::CollectData;
          high_out = new zelk::node::CollectData;
          *add(top, low_out, "low_out") << Input("INPUT", (*low)["ACTIVE"]);
          *add(top, high_out, "high_out") << Input("INPUT", (*high)["ACTIVE"]);
        }),
        "top");
  }

  // The decision of each detector for `level`, pushed during a run.
  std::pair<bool, bool> decide(double level) {
    // One push gives one decision in each collector, and both are taken before the return, so the
    // next call finds the collectors empty. Calls must therefore not overlap, and nobody else may
    // push or take meanwhile.
    levels->push(data(level));
    std::optional<data> const a = low_out->take_for(10s);
    std::optional<data> const b = high_out->take_for(10s);
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // here, so the test fails even where {false, false} happens to be the expected pair.
    if (!a || !b) {
      ADD_FAILURE() << "no decision for " << level;
      return {false, false};
    }
    return {a->as<bool>(), b->as<bool>()};
  }
};

TEST(Parameters, OneNestedNetworkUsedTwiceRunsWithTwoValues) {
  for (int how : {0, 1}) {
    SCOPED_TRACE(how == 0 ? "given by Input" : "given by set_parameter");
    TwoDetectors net(how);
    // Listed before the run starts: the values given during the build show already, next to the
    // default they replaced (0.2 against 0.5). The order is that in which the nested networks were
    // created.
    std::vector<zelk::ParameterInfo> const listed = net.network->parameters();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].path, "low.threshold");
    EXPECT_EQ(zelk::value_text(listed[0].value), "0.2");
    EXPECT_EQ(zelk::value_text(listed[0].default_value), "0.5");
    EXPECT_EQ(listed[0].type, ParameterType::Float);
    EXPECT_EQ(listed[0].rule.range_text(), "0 .. 1");
    EXPECT_EQ(listed[0].rule.unit, "level");
    EXPECT_EQ(listed[0].description, "the level above which the band is active");
    // The bound input is named from the parameter's own network, hence `gt.INPUT2` and not
    // `low/gt.INPUT2`, while the parameter's path starts at the network that was asked.
    EXPECT_EQ(listed[0].bound, std::vector<std::string>{"gt.INPUT2"});
    EXPECT_EQ(listed[1].path, "high.threshold");
    EXPECT_EQ(zelk::value_text(listed[1].value), "0.8");

    net.network->start();
    // With thresholds 0.2 and 0.8, the level 0.1 is above neither, 0.5 is above the first alone
    // and 0.9 is above both. Equal results for the two detectors at 0.5 would mean that they share
    // one value.
    EXPECT_EQ(net.decide(0.1), std::make_pair(false, false));
    EXPECT_EQ(net.decide(0.5), std::make_pair(true, false));
    EXPECT_EQ(net.decide(0.9), std::make_pair(true, true));
    // Closing the publisher ends the feed, and with it the run; the wait has to come after it.
    net.levels->close();
    net.network->wait();
  }
}

TEST(Parameters, ANewValueTakesEffectAtTheFirstFiringAfterTheSetReturns) {
  TwoDetectors net(0);
  std::vector<zelk::SettingChange> heard;
  std::mutex heard_mutex;
  // Added after the constructor gave 0.2 and 0.8, so those two are not heard. The four sets that
  // follow are: two during the first run, one between the runs and one after the second.
  net.network->add_change_callback([&](zelk::SettingChange const& change) {
    std::lock_guard<std::mutex> lock(heard_mutex);
    heard.push_back(change);
  });
  net.network->start();
  EXPECT_EQ(net.decide(0.5), std::make_pair(true, false));
  net.network->set_parameter("high.threshold", 0.4);
  // Every firing for this value begins after the set has returned.
  EXPECT_EQ(net.decide(0.5), std::make_pair(true, true));
  net.network->set("low.threshold", 0.6);
  // The level stays 0.5 throughout, so a changed decision can come from the thresholds alone: 0.2
  // and 0.8 give {true, false}, 0.2 and 0.4 give {true, true}, 0.6 and 0.4 give {false, true}.
  EXPECT_EQ(net.decide(0.5), std::make_pair(false, true));
  // In a path a slash leads into a nested network and the dot comes before the last name:
  // `low/gt.INPUT2` is the input behind the parameter `low.threshold`, and it holds the
  // parameter's value.
  EXPECT_EQ(zelk::value_text(net.network->value_of("low/gt.INPUT2")), "0.6");
  net.levels->close();
  net.network->wait();

  // Between runs a value is kept for the next run.
  net.network->set_parameter("low.threshold", 0.1);
  net.network->start();
  // 0.3 is above the new 0.1 but not above 0.4, which `high` got during the first run: a value set
  // in a run outlives it as well.
  EXPECT_EQ(net.decide(0.3), std::make_pair(true, false));
  net.levels->close();
  net.network->wait();

  // The structure shows the value the next run takes.
  net.network->set_parameter("low.threshold", 0.25);
  EXPECT_EQ(net.network->find_node("low/gt")->dump_structure().input_notes.at("INPUT2"),
            "static: 0.25");

  std::lock_guard<std::mutex> lock(heard_mutex);
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[0].path, "high.threshold");
  EXPECT_TRUE(heard[0].is_parameter);
  EXPECT_EQ(zelk::value_text(heard[0].value), "0.4");
  EXPECT_EQ(heard[1].path, "low.threshold");
  // The sequence grows from one change to the next, across different parameters too; the
  // concurrent test below relies on this to find the last change.
  EXPECT_LT(heard[0].sequence, heard[1].sequence);
}

// Reads LEVEL, lets the test change it, reads it again: one step sees one value.
class TwoReads : public zelk::NodeDef {
 public:
  TwoReads() : NodeDef("TwoReads") {
    *this << zelk::Terminal::in("INPUT", "") << zelk::Terminal::in("LEVEL", "").def(data(1));
    *this >> zelk::Terminal::out("OUTPUT", "");
  }
  // The result carries both reads in one number, first * 1000 + second: 1001 means that both saw
  // 1, 2002 that both saw 2, and 1002 would show a value that changed in the middle of a step.
  bool operator()(std::size_t, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    in["INPUT"].last();
    int const first = in["LEVEL"].last().as<int>();
    {
      // The step announces that it stands between its reads, then waits for the test. The 10 s
      // limit keeps a failed test from hanging. `released` is cleared before the result is pushed,
      // so each step needs a release of its own.
      std::unique_lock<std::mutex> lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait_for(lock, 10s, [&] { return released; });
      released = false;
      inside = false;
    }
    int const second = in["LEVEL"].last().as<int>();
    out["OUTPUT"].push(data(first * 1000 + second));
    return true;
  }
  void reset() override {}

  // The mutex guards both flags. The one condition variable serves both directions: the test waits
  // on it for `inside`, the step for `released`, each with its own predicate.
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool released = false;
};

TEST(Parameters, AStepUnderWayKeepsTheValueItBeganWith) {
  auto* reads = new TwoReads;
  auto* feed = new zelk::node::PublishData;
  auto* seen = new zelk::node::CollectData;
  Network network(new Built([&](Network& top, zelk::DataSourceMap&, zelk::DataSinkMap&) {
                    zelk::Node* pub =
                        top.create_node(feed, new zelk::dispatch::Repeat("pub"), "pub");
                    // LEVEL is given no `Input`, so the node begins with the terminal's default of
                    // 1. That default can be replaced by path like a value that was given.
                    zelk::Node* node = add(top, reads, "reads");
                    *node << Input("INPUT", (*pub)["OUTPUT"]);
                    *add(top, seen, "seen") << Input("INPUT", (*node)["OUTPUT"]);
                  }),
                  "top");
  network.start();
  feed->push(data(0));
  {
    std::unique_lock<std::mutex> lock(reads->mutex);
    // Without this wait the set could come before the step's first read, and the step would
    // rightly see 2 twice. The lock is let go at the end of the block, since the step needs it to
    // go on.
    ASSERT_TRUE(reads->changed.wait_for(lock, 10s, [&] { return reads->inside; }));
  }
  network.set_setting("reads.LEVEL", data(2));
  {
    std::lock_guard<std::mutex> lock(reads->mutex);
    // Set after `set_setting` has returned, so the second read surely happens with the new value
    // already in place.
    reads->released = true;
  }
  reads->changed.notify_all();
  std::optional<data> const first = seen->take_for(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->as<int>(), 1001);
  {
    std::lock_guard<std::mutex> lock(reads->mutex);
    // The second step is released in advance: its wait tests the flag first and passes at once, so
    // no notification is needed. This must follow the taking of the first result, or the first
    // step could clear the flag meant for the second.
    reads->released = true;
  }
  feed->push(data(0));
  std::optional<data> const second = seen->take_for(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->as<int>(), 2002);
  feed->close();
  network.wait();
}

// Passes LEVEL on for every INPUT.
class Level : public zelk::NodeDef {
 public:
  // The default is a long, and that fixes the type of the setting: the tests below see text and
  // bool refused for it, and an int turned into a long.
  Level() : NodeDef("Level") {
    *this << zelk::Terminal::in("INPUT", "") << zelk::Terminal::in("LEVEL", "").def(data(0L));
    *this >> zelk::Terminal::out("OUTPUT", "");
  }
  // INPUT is read and dropped; it merely triggers the step. What comes out is the value LEVEL has
  // in this firing, so a collector behind the node shows what the setting holds.
  bool operator()(std::size_t, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    in["INPUT"].last();
    out["OUTPUT"].push(in["LEVEL"].last());
    return true;
  }
  void reset() override {}
};

TEST(Parameters, ConcurrentSetsNeverTearAndTheLastOneWins) {
  constexpr int kThreads = 4;
  constexpr long kSets = 10000;
  auto* feed = new zelk::node::PublishData;
  auto* seen = new zelk::node::CollectData;
  Network network(new Built([&](Network& top, zelk::DataSourceMap&, zelk::DataSinkMap&) {
                    top.add_parameter(Parameter("level", 0L));
                    zelk::Node* pub =
                        top.create_node(feed, new zelk::dispatch::Repeat("pub"), "pub");
                    // Two nodes follow the parameter: after every change both hold one value.
                    zelk::Node* a = add(top, new Level, "a");
                    // `b` is triggered by `a` but passes on its own LEVEL, so the collector shows
                    // the value held by `b`. One parameter may set several inputs; two parameters
                    // on one input are refused, as the binding test shows.
                    zelk::Node* b = add(top, new Level, "b");
                    *a << Input("INPUT", (*pub)["OUTPUT"]);
                    *b << Input("INPUT", (*a)["OUTPUT"]);
                    top.bind_parameter("level", *a, "LEVEL");
                    top.bind_parameter("level", *b, "LEVEL");
                    *add(top, seen, "seen") << Input("INPUT", (*b)["OUTPUT"]);
                  }),
                  "top");
  // The value with the greatest sequence is the one that came last.
  std::mutex last_mutex;
  std::uint64_t last_sequence = 0;
  long last_value = -1;
  // Four threads set at once, hence the lock. Comparing sequences makes the result independent of
  // the order in which the calls arrive: an older change that comes late is passed over.
  network.add_change_callback([&](zelk::SettingChange const& change) {
    std::lock_guard<std::mutex> lock(last_mutex);
    if (change.sequence > last_sequence) {
      last_sequence = change.sequence;
      last_value = change.value.as<long>();
    }
  });
  network.start();
  std::atomic<bool> setting{true};
  std::vector<std::thread> setters;
  for (int t = 0; t < kThreads; ++t) {
    // The thread's number is captured by value because the loop goes on changing `t`. Each value
    // tells who set it and when: the fifth set of thread 2 is 2000005. This holds while the number
    // of sets stays below 1000000.
    setters.emplace_back([&network, t] {
      for (long i = 1; i <= kSets; ++i)
        network.set_parameter("level", data(static_cast<long>(t) * 1000000 + i));
    });
  }
  // Values flow while the sets go on; each one seen must be one that was set.
  std::thread feeder([&] {
    long pushed = 0;
    // At least 100 values flow even if the setters finish early. Each push is matched by a take,
    // so nothing is left in the collector for the check at the end; a missing value ends the
    // thread instead of blocking the join.
    while (setting.load() || pushed < 100) {
      feed->push(data(0));
      ++pushed;
      if (!seen->take_for(10s)) {
        ADD_FAILURE() << "a value did not come through";
        return;
      }
    }
  });
  for (auto& setter : setters)
    setter.join();
  // Cleared after the setters are joined, so the feeder keeps the nodes firing for as long as sets
  // are being made.
  setting = false;
  feeder.join();
  // The feeder took every value it pushed: the next one shows the value the run holds now.
  feed->push(data(0));
  std::optional<data> const final = seen->take_for(10s);
  ASSERT_TRUE(final);
  {
    std::lock_guard<std::mutex> lock(last_mutex);
    EXPECT_EQ(final->as<long>(), last_value);
    EXPECT_EQ(network.value_of("level").as<long>(), last_value);
    // Each thread counts upwards, so whichever set came last overall is also its own thread's
    // last: for thread 3 that is 3010000, and 3010000 % 1000000 is 10000.
    EXPECT_EQ(last_value % 1000000, kSets) << "the last set of some thread came last";
  }
  feed->close();
  network.wait();
}

TEST(Parameters, EveryValueAFiringSeesWasSet) {
  // The torn-value check of the concurrent test, value by value: a firing must see a value
  // that some thread set, never a mix or an old default after a newer one.
  auto* feed = new zelk::node::PublishData;
  auto* seen = new zelk::node::CollectData;
  Network network(new Built([&](Network& top, zelk::DataSourceMap&, zelk::DataSinkMap&) {
                    zelk::Node* pub =
                        top.create_node(feed, new zelk::dispatch::Repeat("pub"), "pub");
                    // No parameter here: the input gets a plain value and is set by its own path,
                    // so this covers `set_setting` where the test before covers `set_parameter`.
                    zelk::Node* a = add(top, new Level, "a");
                    *a << Input("INPUT", (*pub)["OUTPUT"]) << Input("LEVEL", data(0L));
                    *add(top, seen, "seen") << Input("INPUT", (*a)["OUTPUT"]);
                  }),
                  "top");
  network.start();
  std::vector<std::thread> setters;
  for (int t = 0; t < 4; ++t) {
    setters.emplace_back([&network, t] {
      for (long i = 1; i <= 2000; ++i)
        network.set_setting("a.LEVEL", data(static_cast<long>(t) * 1000000 + i));
    });
  }
  std::map<int, long> highest;
  for (int i = 0; i < 500; ++i) {
    feed->push(data(0));
    std::optional<data> const value = seen->take_for(10s);
    ASSERT_TRUE(value);
    long const v = value->as<long>();
    // 0 is the value given at the build, seen until the first set lands. No thread sets 0, as the
    // counts start at 1.
    if (v == 0)
      continue;
    // Takes the value apart again: 3001999 is thread 3, count 1999. A mix of two values would most
    // likely fall outside these bounds.
    int const thread = static_cast<int>(v / 1000000);
    long const count = v % 1000000;
    ASSERT_TRUE(thread >= 0 && thread < 4 && count >= 1 && count <= 2000) << v;
    // One thread's values come in the order it set them.
    EXPECT_GE(count, highest[thread]);
    // The map starts each thread at 0. Counts may repeat, as two firings can fall between two
    // sets, and may skip, as sets can fall between two firings; for one thread they may not go
    // back.
    highest[thread] = count;
  }
  for (auto& setter : setters)
    setter.join();
  feed->close();
  network.wait();
}

// The refusals of the sets, each with its text; nothing changes.
TEST(Parameters, SetsRefuseWhatDoesNotFit) {
  TwoDetectors net(0);
  auto* level = new Level;
  zelk::Node* node = nullptr;
  Network network(
      new Built([&](Network& top, zelk::DataSourceMap&, zelk::DataSinkMap&) {
        top.add_parameter(Parameter("mode", "fast").choices({data("fast"), data("exact")}));
        // Kept outside the hook, because the rule for this input is added once the network is
        // built. 3 lies within that rule's 0 to 5.
        node = add(top, level, "level");
        *node << Input("LEVEL", data(3L));
        top.create_network(detector(), nullptr, "det");
      }),
      "top");
  node->set_input_rule("LEVEL", zelk::ValueRule{0.0, 5.0, {}, "dB", "how loud"});
  struct Case {
    std::string path;
    data value;
    std::string error;
  };
  // The path is judged before the value: unknown names, wired inputs and inputs that follow a
  // parameter are refused whatever is offered. What passes must then fit the type, and after that
  // the range or the choices, as 7 does not fit the maximum of 5.
  std::vector<Case> const cases = {
      {"nope.LEVEL", data(1L), "network 'top' has no node 'nope'"},
      {"level.GAIN", data(1L), "node 'level' has no input 'GAIN' (its inputs: INPUT, LEVEL)"},
      {"level.INPUT", data(1L), "input 'level.INPUT' has no value to replace"},
      {"det/gt.INPUT1", data(1.0), "input 'det/gt.INPUT1' is wired, not a setting"},
      {"det/gt.INPUT2", data(0.3),
       "setting 'det/gt.INPUT2' follows the parameter 'det.threshold'; set the parameter"},
      {"level.LEVEL", data(std::string("x")), "setting 'level.LEVEL': expects long, not text"},
      {"level.LEVEL", data(2.5), "setting 'level.LEVEL': expects a whole number (long)"},
      {"level.LEVEL", data(7L), "setting 'level.LEVEL': 7 is above the maximum 5"},
      {"level.LEVEL", data(true), "setting 'level.LEVEL': expects long, not bool"},
      {"det.threshold", data(1.5), "parameter 'det.threshold': 1.5 is above the maximum 1"},
      {"det.threshold", data(std::string("high")),
       "parameter 'det.threshold': expects double, not text"},
      {"det.width", data(1.0), "network 'top' has no parameter 'det.width'"},
      {"mode", data(std::string("slow")), "parameter 'mode': 'slow' is not one of: fast, exact"},
      {"det/gt", data(1.0),
       "'det/gt' names no setting or parameter: a path reads NODE.INPUT, NETWORK.PARAMETER or a "
       "parameter's name"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(text_of_error([&] { network.set(c.path, c.value); }), c.error);
  }
  // Read after all the refusals at once: each value is still the one from the build, so no refused
  // set left a trace.
  EXPECT_EQ(network.value_of("level.LEVEL").as<long>(), 3);
  EXPECT_EQ(zelk::value_text(network.value_of("det.threshold")), "0.5");
  EXPECT_EQ(network.value_of("mode").as<std::string>(), "fast");
  // An int is taken for a long; the unsigned forms too while they fit.
  network.set("level.LEVEL", data(4));
  EXPECT_EQ(network.value_of("level.LEVEL").as<long>(), 4);
  // The int was converted when it was set, not stored as it came, so a node that reads the input
  // as a long keeps working.
  EXPECT_TRUE(network.value_of("level.LEVEL").is_type<long>());
}

TEST(Parameters, DeclaringAndBindingRefuseWhatDoesNotFit) {
  struct Case {
    char const* what;
    zelk_test::BuildHook hook;
    std::string error;
  };
  std::vector<Case> const cases = {
      {"twice",
       [](Network& n, zelk::DataSourceMap&, zelk::DataSinkMap&) {
         n.add_parameter(Parameter("gain", 1.0));
         n.add_parameter(Parameter("gain", 2.0));
       },
       "network 'top': parameter 'gain' is declared twice"},
      {"bad name",
       [](Network& n, zelk::DataSourceMap&, zelk::DataSinkMap&) {
         n.add_parameter(Parameter("a.b", 1.0));
       },
       "network 'top': 'a.b' is not a parameter name"},
      {"default out of range",
       [](Network& n, zelk::DataSourceMap&, zelk::DataSinkMap&) {
         // The range is complete before the parameter reaches the network, so the default can be
         // held against it there: 2 against a maximum of 1.
         n.add_parameter(Parameter("gain", 2.0).range(0, 1));
       },
       "network 'top': parameter 'gain': the default 2 is above the maximum 1"},
      {"unknown parameter",
       [](Network& n, zelk::DataSourceMap&, zelk::DataSinkMap&) {
         zelk::Node* node = add(n, new Level, "level");
         n.bind_parameter("gain", *node, "LEVEL");
       },
       "network 'top' has no parameter 'gain'"},
      {"wrong type for the setting",
       [](Network& n, zelk::DataSourceMap&, zelk::DataSinkMap&) {
         n.add_parameter(Parameter("gain", "loud"));
         zelk::Node* node = add(n, new Level, "level");
         n.bind_parameter("gain", *node, "LEVEL");
       },
       "parameter 'gain' sets 'level.LEVEL': expects long, not text"},
      {"a wired input",
       [](Network& n, zelk::DataSourceMap&, zelk::DataSinkMap&) {
         n.add_parameter(Parameter("gain", 1L));
         zelk::Node* a = add(n, new Level, "a");
         zelk::Node* b = add(n, new Level, "b");
         *b << Input("LEVEL", (*a)["OUTPUT"]);
         // The wiring comes first and the binding meets an input that already has a source.
         // `a.OUTPUT` would decide its value, leaving the parameter nothing to set.
         n.bind_parameter("gain", *b, "LEVEL");
       },
       "parameter 'gain' sets 'b.LEVEL': the input is wired"},
      {"bound twice",
       [](Network& n, zelk::DataSourceMap&, zelk::DataSinkMap&) {
         n.add_parameter(Parameter("gain", 1L));
         n.add_parameter(Parameter("level", 1L));
         zelk::Node* a = add(n, new Level, "a");
         n.bind_parameter("gain", *a, "LEVEL");
         n.bind_parameter("level", *a, "LEVEL");
       },
       "parameter 'level' sets 'a.LEVEL': it follows the parameter 'gain' already"},
      {"collides with a terminal",
       [](Network& n, zelk::DataSourceMap&, zelk::DataSinkMap&) {
         n.create_network(new Built(
                              [](Network& inner, zelk::DataSourceMap& in, zelk::DataSinkMap&) {
                                // This definition declares no terminals; asking the map for LEVEL
                                // is what makes it one. The next case has the clash with a
                                // terminal declared on the definition, which the hook never
                                // touches.
                                in["LEVEL"];
                                inner.add_parameter(Parameter("LEVEL", 1.0));
                              },
                              "Inner"),
                          nullptr, "inner");
       },
       "network 'inner': parameter 'LEVEL' collides with the terminal 'LEVEL'"},
      {"collides with a declared terminal",
       [](Network& n, zelk::DataSourceMap&, zelk::DataSinkMap&) {
         auto* def =
             new Built([](Network& inner, zelk::DataSourceMap&,
                          zelk::DataSinkMap&) { inner.add_parameter(Parameter("ACTIVE", true)); },
                       "Inner");
         *def >> zelk::Terminal::out("ACTIVE", "");
         n.create_network(def, nullptr, "inner");
       },
       "network 'inner': parameter 'ACTIVE' collides with the terminal 'ACTIVE'"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    // The hook runs inside the constructor, so the refusal leaves the constructor as an error and
    // no network comes into being.
    EXPECT_EQ(text_of_error([&] { Network network(new Built(c.hook), "top"); }), c.error);
  }
}

TEST(Parameters, AnOuterParameterSetsANestedOne) {
  Network network(new Built([](Network& top, zelk::DataSourceMap&, zelk::DataSinkMap&) {
                    top.add_parameter(Parameter("sensitivity", 0.3));
                    Network* det = top.create_network(detector(), nullptr, "det");
                    // The target is a nested network's parameter instead of a node's input, which
                    // makes a chain: `sensitivity` sets `det.threshold`, and that sets
                    // `det/gt.INPUT2`. The outer 0.3 replaces the detector's default of 0.5.
                    top.bind_parameter("sensitivity", *det, "threshold");
                  }),
                  "top");
  EXPECT_EQ(zelk::value_text(network.value_of("det/gt.INPUT2")), "0.3");
  network.set("sensitivity", 0.7);
  EXPECT_EQ(zelk::value_text(network.value_of("det.threshold")), "0.7");
  EXPECT_EQ(zelk::value_text(network.value_of("det/gt.INPUT2")), "0.7");
  EXPECT_EQ(text_of_error([&] { network.set("det.threshold", 0.1); }),
            "parameter 'det.threshold' follows the parameter 'sensitivity' of the network "
            "around it; set that one");
  // All or none: the nested range refuses, the outer value stays.
  EXPECT_EQ(text_of_error([&] { network.set("sensitivity", 2.0); }),
            "parameter 'det.threshold': 2 is above the maximum 1");
  // `sensitivity` has no range of its own, so 2 is stopped by the nested 0 to 1. The whole chain
  // is tested before anything is stored; otherwise the outer value would now differ from the
  // nested one.
  EXPECT_EQ(zelk::value_text(network.value_of("sensitivity")), "0.7");

  std::vector<zelk::SettingInfo> const settings = network.settings();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].path, "det/gt.INPUT2");
  // The setting names the parameter that is bound to it directly, not the outermost one. INPUT1 is
  // wired and so is not listed.
  EXPECT_EQ(settings[0].parameter, "det.threshold");
}

TEST(Parameters, CallbacksHearChangesWithPathsFromTheirOwnNetwork) {
  TwoDetectors net(0);
  std::vector<std::string> outer;
  std::vector<std::string> inner;
  std::uint64_t const outer_id = net.network->add_change_callback(
      [&](zelk::SettingChange const& change) { outer.push_back(change.path); });
  net.low->add_change_callback(
      [&](zelk::SettingChange const& change) { inner.push_back(change.path); });
  net.low->set_parameter("threshold", 0.3);
  net.network->set_parameter("low.threshold", 0.4);
  net.network->remove_change_callback(outer_id);
  net.network->set_parameter("low.threshold", 0.5);
  // Each callback hears a change whichever network the set was made on, with the path as seen from
  // its own network. The outer one misses the third set, as it had been removed by then.
  EXPECT_EQ(outer, (std::vector<std::string>{"low.threshold", "low.threshold"}));
  EXPECT_EQ(inner, (std::vector<std::string>{"threshold", "threshold", "threshold"}));

  // A callback may set values itself, and may remove itself.
  std::uint64_t self = 0;
  int calls = 0;
  // `self` is captured by reference, since the number is known once this call has returned. The
  // callback removes itself before it sets `high.threshold`; the other way round, that set would
  // call it again and `calls` would be 2.
  self = net.network->add_change_callback([&](zelk::SettingChange const& change) {
    ++calls;
    net.network->remove_change_callback(self);
    if (change.path == "low.threshold")
      net.network->set_parameter("high.threshold", 0.9);
  });
  net.network->set_parameter("low.threshold", 0.6);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(zelk::value_text(net.network->value_of("high.threshold")), "0.9");
}

TEST(Parameters, ConversionsFollowTheRulesOfLiterals) {
  struct Case {
    data value;
    data like;
    std::string text;  // the converted value, or the error
  };
  // `like` gives the wanted type. A double is refused for an int even when whole, as 2.0 is; a
  // bool and a number do not stand in for each other; an integer must fit the target, as 300 does
  // not fit 0 to 255. An empty `like` takes the value as it is.
  std::vector<Case> const cases = {
      {data(3), data(0.0), "3"},
      {data(3L), data(0.5f), "3"},
      {data(true), data(0.0), "expects double, not bool"},
      {data(300), data(static_cast<unsigned char>(0)), "300 is beyond the range of unsigned char"},
      {data(-1), data(0UL), "-1 is beyond the range of unsigned long"},
      {data(2.0), data(0), "expects a whole number (int)"},
      {data(1e300), data(0.0f), "1e+300 is beyond the range of float"},
      {data(std::string("a")), data(std::string()), "a"},
      {data(1), data(std::string()), "expects text, not int"},
      {data(1), data(false), "expects bool, not int"},
      {data(std::string("free")), data(), "free"},
      {data(), data(), "an empty value cannot be set"},
  };
  for (Case const& c : cases) {
    std::string error;
    data const converted = zelk::convert_setting_value(c.value, c.like, error);
    // An empty result is the sign of a refusal, and then the reason is in `error`. The type is
    // compared below because the text alone cannot tell: 3 reads the same as an int and as a
    // double.
    EXPECT_EQ(converted.is_empty() ? error : zelk::value_text(converted), c.text);
    if (!converted.is_empty() && !c.like.is_empty()) {
      EXPECT_EQ(converted.get_type(), c.like.get_type());
    }
  }
}

}  // namespace
