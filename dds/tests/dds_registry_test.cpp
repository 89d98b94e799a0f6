// The DDS kinds in a registry: each makes a definition of its name with its settings, and
// registering them again changes nothing.
#include <zelk/dds/zelk-dds.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(DdsRegistry, TheTwoKindsMakeTheirDefinitionsAndRegisteringAgainChangesNothing) {
  zelk::Registry registry;
  zelk::dds::register_kinds(registry);
  zelk::dds::register_kinds(registry);
  auto const kinds = registry.node_kinds();
  ASSERT_EQ(kinds.size(), 2u);
  char const* const expected[] = {"DdsPublish", "DdsSubscribe"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kinds[i].name, expected[i]);
    EXPECT_FALSE(kinds[i].description.empty()) << expected[i];
    std::unique_ptr<zelk::NodeDef> def(registry.make_node(expected[i]));
    EXPECT_EQ(def->name(), expected[i]);
  }
  zelk::KindInfo const sub = registry.describe("DdsSubscribe");
  std::string names;
  for (auto const& terminal : sub.terminals)
    names += terminal.name + "=" + terminal.default_text + " ";
  EXPECT_EQ(
      names,
      "COUNT=0 DEPTH=10 DOMAIN=0 DURABILITY=volatile HISTORY=keep_last IDLE_SECONDS=0 "
      "MAX_BLOCKING=1 RELIABILITY=reliable REQUIRE_COUNT=false TOPIC= TYPE=std_msgs/msg/Float64 "
      "OUTPUT= ");
}

}  // namespace
