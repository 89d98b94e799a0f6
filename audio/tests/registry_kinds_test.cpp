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

// The rules say what the nodes check when a run starts, so a literal out of them is refused at
// load; the values at their ends are still taken.
TEST(AudioRegistry, TheSettingsRulesHoldTheNodesOwnBounds) {
  zelk::Registry registry;
  zelk::audio::register_kinds(registry);
  struct Case {
    char const* kind;
    char const* input;
    zelk::data value;
    char const* problem;
  };
  Case const cases[] = {
      {"AudioCapture", "CHANNELS", zelk::data(64), ""},
      {"AudioCapture", "CHANNELS", zelk::data(65), "65 is above the maximum 64"},
      {"AudioCapture", "CHANNELS", zelk::data(0), "0 is below the minimum 1"},
      {"AudioCapture", "FRAME_LENGTH", zelk::data(0), ""},
      {"AudioCapture", "FRAME_LENGTH", zelk::data(65537), "65537 is above the maximum 65536"},
      {"AudioCapture", "FRAMES", zelk::data(-1), ""},
      {"AudioCapture", "FRAMES", zelk::data(-2), "-2 is below the minimum -1"},
      {"AudioPlayback", "RING", zelk::data(4096), ""},
      {"AudioPlayback", "RING", zelk::data(4097), "4097 is above the maximum 4096"},
      {"AudioPlayback", "LATENCY", zelk::data(0), "0 is below the minimum 1"},
      {"AudioFileSource", "FRAME_LENGTH", zelk::data(1 << 24), ""},
      {"AudioFileSource", "FRAME_LENGTH", zelk::data(0), "0 is below the minimum 1"},
      {"AudioFileSink", "FORMAT", zelk::data(std::string("flac24")), ""},
      {"AudioFileSink", "FORMAT", zelk::data(std::string("mp3")),
       "'mp3' is not one of: wav16, wav24, wav32, wav32f, flac, flac24"},
  };
  for (auto const& c : cases) {
    zelk::ValueRule const rule = registry.input_rule(c.kind, c.input);
    EXPECT_FALSE(rule.help.empty()) << c.kind << "." << c.input;
    EXPECT_EQ(rule.problem(c.value), c.problem) << c.kind << "." << c.input;
  }
  // Every input but the audio itself says what it takes.
  for (auto const& kind : registry.node_kinds()) {
    for (auto const& terminal : registry.describe(kind.name).terminals) {
      if (terminal.direction == zelk::Terminal::In && terminal.name != "INPUT") {
        EXPECT_FALSE(terminal.rule.help.empty()) << kind.name << "." << terminal.name;
      }
    }
  }
}

// A host's own kind under one of the names keeps it, and gets no rule meant for the audio node.
TEST(AudioRegistry, AHostsNamesakeGetsNoRules) {
  class Namesake : public zelk::NodeDef {
   public:
    Namesake() : NodeDef("AudioCapture") {
      *this << zelk::Terminal::in("CHANNELS", "").def(zelk::data(1));
    }
    bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return true; }
  };
  zelk::Registry registry;
  registry.add_node_kind<Namesake>("the host's own");
  zelk::audio::register_kinds(registry);
  EXPECT_TRUE(registry.input_rule("AudioCapture", "CHANNELS").allows_all());
  EXPECT_FALSE(registry.input_rule("AudioPlayback", "CHANNELS").allows_all());
}

}  // namespace
