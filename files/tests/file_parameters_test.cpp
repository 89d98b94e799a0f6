// Parameters of network files: declarations, `{parameter: NAME}` bindings, nested networks that
// take their parameters as settings, values from outside, the kinds' input rules, and what a
// loaded network lists and runs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <zelk/files/network-file.h>
#include <zelk/zelk-lib.h>

#include "file_support.h"

namespace {

using zelk::data;
using zelk::Network;
using zelk::files::FileError;
using zelk::files::LoadOptions;
using zelk::files::NetworkFile;
using zelk::files::Setting;

// A detector as a nested file: LEVEL > threshold, and a text parameter with choices.
constexpr char const* kDetector =
    "name: detector\n"
    "inputs: [LEVEL]\n"
    "outputs: [ACTIVE]\n"
    "parameters:\n"
    "  threshold: {type: float, default: 0.5, min: 0, max: 1, unit: level, description: the "
    "level above which the band is active}\n"
    "  mode: {type: text, default: fast, choices: [fast, exact]}\n"
    "nodes:\n"
    "  - {name: gt, kind: Greater, settings: {INPUT2: {parameter: threshold}}}\n"
    "wiring:\n"
    "  - LEVEL -> gt.INPUT1\n"
    "  - gt.OUTPUT -> ACTIVE\n";

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on to read it. Binary mode keeps each `\n` a single byte on
// every platform.
void write_file(std::string const& path, std::string const& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// GoogleTest builds a fresh fixture for each test, and each bad-parameter case counts as one, so
// every test starts from its own registry and its own copy of the detector file.
class Parameters : public ::testing::Test {
 protected:
  // Everything the loads below rely on is put in place here: the built-in kinds, one input rule,
  // and the nested file that the texts name as `detector.yaml`.
  void SetUp() override {
    zelk::register_builtin_kinds(registry_);
    // A rule that only this registry gives, not the global one.
    zelk::ValueRule rule;
    // The tests pick values on both sides of this range: 3 and 7 lie inside it, 0 falls below it,
    // 500 and 1000 above it. Changing a bound also changes the expected messages and the `1 ..
    // 100` text.
    rule.min = 1;
    rule.max = 100;
    registry_.set_input_rule("Iterate", "MAX_ITER", rule);
    // The file goes into the directory that `parse` hands over as its last argument, which is how
    // `network: detector.yaml` is found from a text that is itself not on disk.
    write_file(dir_.file("detector.yaml"), kDetector);
  }
  // The options carry the address of the fixture's registry, not a copy, so they must not be used
  // after the fixture is gone. An empty `settings` means that nothing is set from outside.
  LoadOptions options(std::vector<Setting> settings = {}) {
    LoadOptions o;
    o.registry = &registry_;
    o.settings = std::move(settings);
    return o;
  }
  // `t.yaml` is only a label: the text comes from memory, and the label returns as the first part
  // of the expected messages (`t.yaml:3:61: ...`).
  NetworkFile parse(std::string const& text, std::vector<Setting> settings = {}) {
    return NetworkFile::parse(text, "t.yaml", options(std::move(settings)), dir_.path());
  }
  // The message of the FileError that reading `text` throws, or "(read)" when it reads.
  std::string error_of(std::string const& text, std::vector<Setting> settings = {}) {
    // Only the reading step runs, without `build()`, so each expected error has to be found while
    // the file is read. An exception of another type is not caught here and fails the test.
    try {
      parse(text, std::move(settings));
    } catch (FileError const& error) {
      return error.what();
    }
    // No expected message equals this text, so an input that is accepted by mistake shows up as a
    // plain mismatch in the comparison.
    return "(read)";
  }
  // The networks that the tests build are locals of the test bodies, so they are destroyed before
  // this registry, whose address the loads were given.
  zelk::Registry registry_;
  zelk_test::TempDir dir_;
};

// One refused input. `what` only labels a failure, while `message` is compared whole, place
// included.
struct BadParameter {
  char const* what;
  // A string of its own rather than a pointer, because several cases join pieces with
  // `with_detector`, and a pointer into such a temporary would dangle once the table is built.
  std::string text;
  // Path and value pairs given from outside the file, both as text. They stay empty where the
  // fault lies in the file itself; where they cause the error, the message begins with `--set
  // path=value` instead of a file place.
  std::vector<Setting> settings;
  char const* message;
};

// The parameter interface is added only here, so the `TEST_F` tests can use `Parameters` without a
// case table.
class BadParameters : public Parameters, public ::testing::WithParamInterface<BadParameter> {};

// The comparison is exact, so a changed word, line or column in a message needs the same change in
// the table below.
TEST_P(BadParameters, AreRefusedAtTheirPlaceAndNothingIsRead) {
  EXPECT_EQ(error_of(GetParam().text, GetParam().settings), GetParam().message) << GetParam().what;
}

// One nested detector, fed by a count: the texts below vary one line of it.
std::string with_detector(std::string const& settings) {
  return "nodes:\n"
         "  - {name: low, network: detector.yaml, settings: " +
         settings + "}\n";
}

INSTANTIATE_TEST_SUITE_P(
    Load, BadParameters,
    ::testing::Values(
        BadParameter{"unknown parameter in a binding",
                     "parameters: {threshold: 0.5, thresholds: 1}\n"
                     "nodes:\n  - {name: a, kind: Greater, settings: {INPUT2: {parameter: "
                     "treshold}}}\n",
                     {},
                     "t.yaml:3:61: unknown parameter 'treshold' (nearest: threshold, thresholds)"},
        BadParameter{"a binding in a network without parameters",
                     "nodes:\n  - {name: a, kind: Greater, settings: {INPUT2: {parameter: x}}}\n",
                     {},
                     "t.yaml:2:61: unknown parameter 'x' (the network has no parameters)"},
        BadParameter{"unknown parameter of a nested network",
                     with_detector("{treshold: 0.2}"),
                     {},
                     "t.yaml:2:62: unknown parameter 'treshold' of node 'low' (network Network; "
                     "its parameters: threshold, mode)"},
        BadParameter{"a setting of a nested network's input",
                     with_detector("{LEVEL: 0.2}"),
                     {},
                     "t.yaml:2:59: 'LEVEL' is an input of the nested network 'low', which takes "
                     "no setting: wire it (its parameters: threshold, mode)"},
        BadParameter{"a parameter set twice",
                     with_detector("{threshold: 0.2, threshold: 0.3}"),
                     {},
                     "t.yaml:2:68: a second setting of 'threshold' (the first at line 2)"},
        BadParameter{"a value of the wrong type",
                     with_detector("{threshold: high}"),
                     {},
                     "t.yaml:2:63: the literal 'high' does not convert to double (parameter "
                     "'threshold' of node 'low')"},
        BadParameter{"a value above the range",
                     with_detector("{threshold: 2}"),
                     {},
                     "t.yaml:2:63: 2 is above the maximum 1 (parameter 'threshold' of node "
                     "'low')"},
        BadParameter{"a value not among the choices",
                     with_detector("{mode: slow}"),
                     {},
                     "t.yaml:2:58: 'slow' is not one of: fast, exact (parameter 'mode' of node "
                     "'low')"},
        BadParameter{"an outer parameter out of the inner range",
                     "parameters: {level: 3}\n" + with_detector("{threshold: {parameter: level}}"),
                     {},
                     "t.yaml:1:21: 3 is above the maximum 1 (parameter 'level', which sets "
                     "parameter 'threshold' of node 'low')"},
        BadParameter{
            "an outer parameter of the wrong type",
            "parameters: {level: loud}\n" + with_detector("{threshold: {parameter: level}}"),
            {},
            "t.yaml:3:75: parameter 'level' cannot set parameter 'threshold' of node "
            "'low': expects double, not text"},
        BadParameter{"a literal outside the kind's rule",
                     "nodes:\n  - {name: a, kind: Iterate, settings: {MAX_ITER: 1000}}\n",
                     {},
                     "t.yaml:2:51: 1000 is above the maximum 100 (setting MAX_ITER of node 'a')"},
        BadParameter{"a parameter outside the kind's rule",
                     "parameters: {n: 0}\n"
                     "nodes:\n  - {name: a, kind: Iterate, settings: {MAX_ITER: {parameter: n}}}\n",
                     {},
                     "t.yaml:1:17: 0 is below the minimum 1 (parameter 'n', which sets input "
                     "MAX_ITER of node 'a')"},
        BadParameter{"a parameter of the wrong type for the input",
                     "parameters: {n: many}\n"
                     "nodes:\n  - {name: a, kind: Iterate, settings: {MAX_ITER: {parameter: n}}}\n",
                     {},
                     "t.yaml:3:63: parameter 'n' cannot set input MAX_ITER of node 'a': expects "
                     "int, not text"},
        BadParameter{"a parameter named like a terminal",
                     "inputs: [LEVEL]\nparameters: {LEVEL: 1}\n",
                     {},
                     "t.yaml:2:14: parameter 'LEVEL' collides with the terminal 'LEVEL'"},
        BadParameter{"a parameter without a default",
                     "parameters:\n  x: {type: float}\n",
                     {},
                     "t.yaml:2:3: parameter 'x' has no default"},
        BadParameter{"a default outside its range",
                     "parameters:\n  x: {default: 2, min: 0, max: 1}\n",
                     {},
                     "t.yaml:2:16: parameter 'x': the default 2 is above the maximum 1"},
        BadParameter{"a default not among its choices",
                     "parameters:\n  x: {default: c, choices: [a, b]}\n",
                     {},
                     "t.yaml:2:16: parameter 'x': the default 'c' is not one of: a, b"},
        BadParameter{"a default of another type",
                     "parameters:\n  x: {type: int, default: 0.5}\n",
                     {},
                     "t.yaml:2:27: parameter 'x': the literal '0.5' does not convert to long"},
        BadParameter{"an unknown type",
                     "parameters:\n  x: {type: real, default: 0.5}\n",
                     {},
                     "t.yaml:2:13: unknown parameter type 'real' (expected: bool, int, float, "
                     "text)"},
        BadParameter{
            "a range and choices",
            "parameters:\n  x: {default: 1, min: 0, choices: [1, 2]}\n",
            {},
            "t.yaml:2:36: parameter 'x' has both a range (min, max) and choices; give one"},
        BadParameter{"a range of a text",
                     "parameters:\n  x: {default: a, max: 1}\n",
                     {},
                     "t.yaml:2:24: parameter 'x' is text, which has no 'max'"},
        BadParameter{"a parameter declared twice",
                     "parameters:\n  x: 1\n  x: 2\n",
                     {},
                     "t.yaml:3:3: a second parameter 'x' (the first at line 2)"},
        BadParameter{"a binding with a value beside it",
                     "parameters: {n: 3}\n"
                     "nodes:\n  - {name: a, kind: Iterate, settings: {MAX_ITER: {parameter: n, "
                     "value: 3}}}\n",
                     {},
                     "t.yaml:3:51: a setting is a value, {type, value} or {parameter: NAME}, not "
                     "two of them"},
        BadParameter{"--set out of a parameter's range",
                     with_detector("{threshold: 0.2}"),
                     {{"low.threshold", "7"}},
                     "--set low.threshold=7: 7 is above the maximum 1 (parameter 'threshold' of "
                     "node 'low')"},
        BadParameter{"--set of the file's own parameter out of range",
                     "parameters: {x: {default: 1, max: 2}}\n",
                     {{"x", "3"}},
                     "--set x=3: 3 is above the maximum 2 (parameter 'x')"},
        BadParameter{"--set of the file's own parameter of the wrong type",
                     "parameters: {x: {default: 1, max: 2}}\n",
                     {{"x", "one"}},
                     "--set x=one: the literal 'one' does not convert to long (parameter 'x')"},
        BadParameter{"--set of an unknown parameter",
                     "parameters: {threshold: 1}\n",
                     {{"treshold", "3"}},
                     "--set treshold=3: no parameter 'treshold' in network 'Network' (nearest: "
                     "threshold; a setting of a node reads node.TERMINAL)"},
        BadParameter{"--set outside the kind's rule",
                     "nodes:\n  - {name: a, kind: Iterate, settings: {MAX_ITER: 3}}\n",
                     {{"a.MAX_ITER", "0"}},
                     "--set a.MAX_ITER=0: 0 is below the minimum 1 (setting MAX_ITER of node "
                     "'a')"},
        BadParameter{"--set of the file's parameter outside the kind's rule",
                     "parameters: {n: 3}\n"
                     "nodes:\n  - {name: a, kind: Iterate, settings: {MAX_ITER: {parameter: n}}}\n",
                     {{"n", "500"}},
                     "--set n=500: 500 is above the maximum 100 (parameter 'n', which sets input "
                     "MAX_ITER of node 'a')"},
        BadParameter{"--set of a setting that follows a parameter",
                     with_detector("{}"),
                     {{"low/gt.INPUT2", "0.3"}},
                     "--set low/gt.INPUT2=0.3: 'low/gt.INPUT2' follows the parameter 'threshold' "
                     "(line 8); set the parameter"}));

// The detector used twice with two thresholds, each copy with its own collector, fed by one
// publisher.
constexpr char const* kTwoDetectors =
    "name: two\n"
    "parameters:\n"
    "  high_threshold: {type: float, default: 0.8, min: 0, max: 1, unit: level, description: "
    "where the high band begins}\n"
    "nodes:\n"
    "  - {name: levels, kind: PublishData}\n"
    "  - {name: low, network: detector.yaml, settings: {threshold: 0.2, mode: exact}}\n"
    "  - {name: high, network: detector.yaml, settings: {threshold: {parameter: "
    "high_threshold}}}\n"
    "  - {name: low_out, kind: CollectData}\n"
    "  - {name: high_out, kind: CollectData}\n"
    "wiring:\n"
    "  - levels.OUTPUT -> low.LEVEL\n"
    "  - levels.OUTPUT -> high.LEVEL\n"
    "  - low.ACTIVE -> low_out.INPUT\n"
    "  - high.ACTIVE -> high_out.INPUT\n";

// Empties the collector in the order the values are taken and stops at the first empty result, so
// a second call would not see the same values again.
std::vector<bool> taken(zelk::node::CollectData& collector) {
  std::vector<bool> values;
  while (auto value = collector.take())
    values.push_back(value->as<bool>());
  return values;
}

// Runs the two detectors on four levels; the bands each copy saw.
std::pair<std::vector<bool>, std::vector<bool>> run_levels(Network& network) {
  // The three names must match nodes in `kTwoDetectors`. The bridges are held by reference, so the
  // network has to stay alive until both collectors have been read.
  auto& levels = zelk::files::bridge<zelk::node::PublishData>(network, "levels");
  auto& low = zelk::files::bridge<zelk::node::CollectData>(network, "low_out");
  auto& high = zelk::files::bridge<zelk::node::CollectData>(network, "high_out");
  network.start();
  for (double level : {0.1, 0.5, 0.9, 0.3})
    levels.push(level);
  // No more levels follow; the wait below counts on the run ending by itself after this.
  levels.close();
  // The time limit turns a run that hangs into a failed test instead of blocking the whole test
  // program.
  bool const ended = network.wait_for(std::chrono::seconds(60));
  // An `ASSERT_` macro cannot be used in a function that returns a value, and the code has to go
  // on anyway to stop the network.
  EXPECT_TRUE(ended) << "the run did not end in 60 s";
  if (!ended) {
    // After a timeout the network is stopped and waited for first, so that the collectors are read
    // only once the run is over.
    network.stop();
    network.wait();
  }
  return {taken(low), taken(high)};
}

TEST_F(Parameters, OneNestedFileUsedTwiceRunsWithTwoThresholds) {
  // The `NetworkFile` is a temporary that is gone after this statement, so the built network is
  // used without it from here on.
  std::unique_ptr<Network> network = parse(kTwoDetectors).build();
  auto const [low, high] = run_levels(*network);
  // With threshold 0.2, of the levels 0.1, 0.5, 0.9 and 0.3 only the first is not above it.
  EXPECT_EQ(low, (std::vector<bool>{false, true, true, true}));
  // This copy gets 0.8 through `high_threshold`, which only 0.9 exceeds.
  EXPECT_EQ(high, (std::vector<bool>{false, false, true, false}));
}

TEST_F(Parameters, SettingsFromOutsideReachNestedParametersAndTheFilesOwn) {
  std::unique_ptr<Network> network =
      parse(kTwoDetectors, {{"low.threshold", "0.6"}, {"high_threshold", "0.4"}}).build();
  // The value from outside wins over the literal 0.2 that the file gives to `low`.
  EXPECT_EQ(network->value_of("low.threshold").as<double>(), 0.6);
  EXPECT_EQ(network->value_of("high_threshold").as<double>(), 0.4);
  // One outside value travels two steps: from `high_threshold` to the parameter of `high`, and
  // from there to the input of the node inside it.
  EXPECT_EQ(network->value_of("high.threshold").as<double>(), 0.4);
  EXPECT_EQ(network->value_of("high/gt.INPUT2").as<double>(), 0.4);
  auto const [low, high] = run_levels(*network);
  // Threshold 0.6 lets only 0.9 through, where the file's own 0.2 would also pass 0.5 and 0.3.
  EXPECT_EQ(low, (std::vector<bool>{false, false, true, false}));
  // Threshold 0.4 passes 0.5 and 0.9 but not 0.3, so the result differs from both the default run
  // and the `low` copy.
  EXPECT_EQ(high, (std::vector<bool>{false, true, true, false}));
}

TEST_F(Parameters, TheLoadedNetworkListsEveryParameterAsTheFilesDeclareThem) {
  std::unique_ptr<Network> network = parse(kTwoDetectors).build();
  std::vector<zelk::ParameterInfo> const listed = network->parameters();
  std::vector<std::string> paths;
  for (auto const& info : listed)
    paths.push_back(info.path);
  // The order is part of the check: the file's own parameter first, then those of each nested
  // network in node order, each set as declared. `high.mode` is listed although nothing sets it.
  EXPECT_EQ(paths, (std::vector<std::string>{"high_threshold", "low.threshold", "low.mode",
                                             "high.threshold", "high.mode"}));
  zelk::ParameterInfo const outer = network->parameter("high_threshold");
  EXPECT_EQ(outer.type, zelk::ParameterType::Float);
  EXPECT_EQ(outer.value.as<double>(), 0.8);
  EXPECT_EQ(outer.rule.range_text(), "0 .. 1");
  EXPECT_EQ(outer.rule.unit, "level");
  EXPECT_EQ(outer.description, "where the high band begins");
  // Seen from the outer file, the binding leads to a parameter of the nested network, not straight
  // to the input it ends at.
  EXPECT_EQ(outer.bound, (std::vector<std::string>{"high.threshold"}));
  zelk::ParameterInfo const inner = network->parameter("low.threshold");
  EXPECT_EQ(inner.value.as<double>(), 0.2);
  // Setting a parameter changes its value and leaves the declared default as it was: 0.2 against
  // 0.5.
  EXPECT_EQ(inner.default_value.as<double>(), 0.5);
  EXPECT_EQ(inner.description, "the level above which the band is active");
  // The bound input is named relative to the network that declares the parameter, hence
  // `gt.INPUT2` and not `low/gt.INPUT2`.
  EXPECT_EQ(inner.bound, (std::vector<std::string>{"gt.INPUT2"}));
  zelk::ParameterInfo const mode = network->parameter("low.mode");
  EXPECT_EQ(mode.type, zelk::ParameterType::Text);
  EXPECT_EQ(mode.value.as<std::string>(), "exact");
  EXPECT_EQ(mode.rule.range_text(), "one of: fast, exact");
}

TEST_F(Parameters, ADefaultAloneDecidesTheType) {
  std::unique_ptr<Network> network =
      parse(
          "parameters: {on: true, count: 3, big: 10000000000, level: 0.5, name: \"7\", "
          "word: hi}\n")
          .build();
  std::vector<zelk::ParameterType> types;
  for (auto const& info : network->parameters())
    types.push_back(info.type);
  using T = zelk::ParameterType;
  // No type is declared, so the way a default is written decides: the quotes make `"7"` a text,
  // while a bare `3` is an integer.
  EXPECT_EQ(types, (std::vector<T>{T::Bool, T::Int, T::Int, T::Float, T::Text, T::Text}));
  // This number does not fit in 32 bits, so the check fails if the value is narrowed on its way
  // from the text.
  EXPECT_EQ(network->value_of("big").as<long>(), 10000000000L);
  EXPECT_EQ(network->value_of("name").as<std::string>(), "7");
}

TEST_F(Parameters, SetsDuringARunAreCheckedAgainstTheRulesOfTheLoadsRegistry) {
  // The rule on Iterate's MAX_ITER is in this test's registry only.
  std::unique_ptr<Network> network =
      parse(
          "parameters: {n: 3}\n"
          "nodes:\n"
          "  - {name: a, kind: Iterate, settings: {MAX_ITER: 3}}\n"
          "  - {name: b, kind: Iterate, settings: {MAX_ITER: {parameter: n}}}\n")
          .build();
  // The exception is caught by hand because `EXPECT_THROW` checks only the type, and the wording
  // matters here too.
  try {
    network->set_setting("a.MAX_ITER", data(500));
    // Reached only when the set returns normally.
    ADD_FAILURE() << "a value outside the load's rule was taken";
  } catch (zelk::RuntimeError const& error) {
    EXPECT_STREQ(error.what(), "setting 'a.MAX_ITER': 500 is above the maximum 100");
  }
  // `n` declares no range of its own; 0 is refused because `n` sets `MAX_ITER` of `b`, whose
  // minimum is 1.
  EXPECT_THROW(network->set_parameter("n", data(0)), zelk::RuntimeError);
  // A refused set must leave the old value in place.
  EXPECT_EQ(network->value_of("b.MAX_ITER").as<int>(), 3);
  network->set_parameter("n", data(7));
  // An accepted value reaches the bound input without a new load.
  EXPECT_EQ(network->value_of("b.MAX_ITER").as<int>(), 7);
  EXPECT_EQ(network->setting("a.MAX_ITER").rule.range_text(), "1 .. 100");
}

TEST_F(Parameters, TheExampleFilesReadAndListTheirParameters) {
  LoadOptions o = options();
  // `ZELK_EXAMPLE_NETWORKS` has to expand to a directory path as text. Unlike `parse`, this load
  // reads the top file itself from disk.
  std::unique_ptr<Network> network =
      NetworkFile::read(std::string(ZELK_EXAMPLE_NETWORKS) + "/two-detectors.yaml", o).build();
  std::vector<std::string> listed;
  // Each parameter becomes one line of path, value, unit and range, so a mismatch prints all of
  // them together.
  for (auto const& info : network->parameters())
    listed.push_back(info.path + "=" + zelk::value_text(info.value) + " " + info.rule.unit + " " +
                     info.rule.range_text());
  // These lines repeat what `two-detectors.yaml` declares; a new threshold, unit or range there
  // has to be carried over here.
  EXPECT_EQ(listed, (std::vector<std::string>{"low.threshold=3 level 0 .. 100",
                                              "high.threshold=7 level 0 .. 100"}));
}

}  // namespace
