// The DDS kinds in a registry: each makes a definition of its name with its settings, and
// registering them again changes nothing.
#include <zelk/dds/zelk-dds.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// Queries a registry without starting a network. The first test registers the DDS kinds twice,
// then checks the listing, the definitions made by name and the subscriber's terminals with their
// defaults. The second test feeds single values to the input rules and compares the resulting
// problem text, then walks the terminals of both kinds to see that their settings carry help.
TEST(DdsRegistry, TheTwoKindsMakeTheirDefinitionsAndRegisteringAgainChangesNothing) {
  zelk::Registry registry;
  zelk::dds::register_kinds(registry);
  zelk::dds::register_kinds(registry);
  auto const kinds = registry.node_kinds();
  // Stops the test on a mismatch, because the loop below uses the size of kinds to index expected,
  // and a third kind would read past its end.
  ASSERT_EQ(kinds.size(), 2u);
  char const* const expected[] = {"DdsPublish", "DdsSubscribe"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kinds[i].name, expected[i]);
    EXPECT_FALSE(kinds[i].description.empty()) << expected[i];
    // The caller owns the definition that make_node returns, so it is held here and deleted on
    // each pass.
    std::unique_ptr<zelk::NodeDef> def(registry.make_node(expected[i]));
    EXPECT_EQ(def->name(), expected[i]);
  }
  zelk::KindInfo const sub = registry.describe("DdsSubscribe");
  std::string names;
  // Terminals are joined in the order the registry gives them, so reordering them fails the test
  // just as a changed default does.
  for (auto const& terminal : sub.terminals)
    names += terminal.name + "=" + terminal.default_text + " ";
  EXPECT_EQ(
      names,
      "COUNT=0 DEPTH=10 DOMAIN=0 DURABILITY=volatile HISTORY=keep_last IDLE_SECONDS=0 "
      "MAX_BLOCKING=1 RELIABILITY=reliable REQUIRE_COUNT=false TOPIC= TYPE=std_msgs/msg/Float64 "
      "OUTPUT= ");
}

// The rules say what the nodes check when a run starts, so a literal out of them is refused at
// load; the values at their ends are still taken.
TEST(DdsRegistry, TheSettingsRulesHoldTheNodesOwnBounds) {
  zelk::Registry registry;
  zelk::dds::register_kinds(registry);
  struct Case {
    char const* kind;
    char const* input;
    zelk::data value;
    char const* problem;
  };
  // DOMAIN is tried on both sides of its upper limit: 230 passes and 231 is refused.
  Case const cases[] = {
      {"DdsPublish", "DOMAIN", zelk::data(230), ""},
      {"DdsPublish", "DOMAIN", zelk::data(231), "231 is above the maximum 230"},
      {"DdsPublish", "DEPTH", zelk::data(0), "0 is below the minimum 1"},
      {"DdsPublish", "DEPTH", zelk::data(1 << 20), ""},
      {"DdsPublish", "WAIT_SECONDS", zelk::data(0.0), ""},
      {"DdsPublish", "WAIT_SECONDS", zelk::data(-1.0), "-1 is below the minimum 0"},
      {"DdsSubscribe", "RELIABILITY", zelk::data(std::string("best_effort")), ""},
      {"DdsSubscribe", "HISTORY", zelk::data(std::string("keep_most")),
       "'keep_most' is not one of: keep_last, keep_all"},
      {"DdsSubscribe", "DURABILITY", zelk::data(std::string("transient_local")), ""},
      {"DdsSubscribe", "COUNT", zelk::data(0L), ""},
      {"DdsSubscribe", "IDLE_SECONDS", zelk::data(-0.5), "-0.5 is below the minimum 0"},
  };
  for (auto const& c : cases) {
    zelk::ValueRule const rule = registry.input_rule(c.kind, c.input);
    EXPECT_FALSE(rule.help.empty()) << c.kind << "." << c.input;
    // The whole message is compared, so rewording a rule's text means changing the table too.
    EXPECT_EQ(rule.problem(c.value), c.problem) << c.kind << "." << c.input;
  }
  for (auto const& kind : registry.node_kinds()) {
    for (auto const& terminal : registry.describe(kind.name).terminals) {
      // INPUT is exempt, as it takes the wired value and is not a setting; outputs are skipped
      // too.
      if (terminal.direction == zelk::Terminal::In && terminal.name != "INPUT") {
        EXPECT_FALSE(terminal.rule.help.empty()) << kind.name << "." << terminal.name;
      }
    }
  }
}

}  // namespace
