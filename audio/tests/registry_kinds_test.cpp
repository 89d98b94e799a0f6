// The audio kinds in a registry: each makes a definition of its name, and registering them again
// changes nothing.
#include <zelk/audio/zelk-audio.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// The size checks use ASSERT because the code after them indexes by position: a fifth kind would
// read past `expected`, a missing terminal past `source.terminals`.
TEST(AudioRegistry, TheFourKindsMakeTheirDefinitionsAndRegisteringAgainChangesNothing) {
  zelk::Registry registry;
  zelk::audio::register_kinds(registry);
  // If a repeated registration added entries, the count below would come out above 4.
  zelk::audio::register_kinds(registry);
  auto const kinds = registry.node_kinds();
  ASSERT_EQ(kinds.size(), 4u);
  char const* const expected[] = {"AudioCapture", "AudioFileSink", "AudioFileSource",
                                  "AudioPlayback"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Names are compared by position, so `node_kinds` has to list the kinds in alphabetical order,
    // whatever order they were registered in.
    EXPECT_EQ(kinds[i].name, expected[i]);
    EXPECT_FALSE(kinds[i].description.empty()) << expected[i];
    // No network takes this definition over, so the test owns and frees it.
    std::unique_ptr<zelk::NodeDef> def(registry.make_node(expected[i]));
    EXPECT_EQ(def->name(), expected[i]);
  }
  zelk::KindInfo const source = registry.describe("AudioFileSource");
  ASSERT_EQ(source.terminals.size(), 4u);
  EXPECT_EQ(source.terminals[0].name, "FILE");
  EXPECT_EQ(source.terminals[0].default_type, "text");
  EXPECT_EQ(source.terminals[1].name, "FRAME_LENGTH");
  EXPECT_EQ(source.terminals[1].default_text, "160");
  EXPECT_EQ(source.terminals[2].default_text, "false");
  EXPECT_EQ(source.terminals[3].direction, zelk::Terminal::Out);
}

}  // namespace
