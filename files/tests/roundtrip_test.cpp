// Every example network read from its file builds what the example's C++ code builds: the same
// structure records, the same graph and the same clustered graph.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <zelk/files/network-file.h>
#include <zelk/zelk-lib.h>

#include "examples/example_networks.h"
#include "structure_text.h"

#ifdef ZELK_HAVE_SOUND_EVENTS
#include <sstream>

#include <zelk/audio/registry.h>

#include "file_support.h"
#include "sound_events_lib.h"
#endif

namespace {

using zelk::Network;
using zelk::files::LoadOptions;
using zelk::files::NetworkFile;

// One example: its network file, the function that makes the same network in C++, and the name
// both must carry. The name can differ from the file's, as "pipeline" does for nested.yaml.
struct Example {
  char const* file;
  zelk::NetworkDef* (*make)();
  char const* name;
};

// Runs once per example, each time with a new registry.
class RoundTrip : public ::testing::TestWithParam<Example> {
 protected:
  // The built-in kinds are not enough: hello and loop use node classes of their own programs,
  // which a file can only name once they are registered.
  void SetUp() override {
    zelk::register_builtin_kinds(registry_);
    example_networks::register_host_kinds(registry_);
  }
  zelk::Registry registry_;
};

// Compares texts made from both networks by the same functions, so a difference shows up as a
// readable difference between strings. Neither network is started.
TEST_P(RoundTrip, FileBuildsTheExamplesNetwork) {
  Example const& example = GetParam();
  // The C++ side is given its name here, while the loaded one takes it from the file; the first
  // check below proves that they agree.
  Network const built(example.make(), example.name);
  LoadOptions options;
  options.registry = &registry_;
  std::unique_ptr<Network> const loaded =
      NetworkFile::read(std::string(ZELK_EXAMPLE_NETWORKS) + "/" + example.file, options).build();
  EXPECT_EQ(loaded->name(), example.name);
  EXPECT_EQ(files_test::structure_text(*loaded), files_test::structure_text(built));
  EXPECT_EQ(files_test::graph_text(*loaded), files_test::graph_text(built));
  EXPECT_EQ(files_test::clustered_graph_text(*loaded), files_test::clustered_graph_text(built));
}

INSTANTIATE_TEST_SUITE_P(Examples, RoundTrip,
                         ::testing::Values(Example{"hello.yaml", example_networks::hello, "hello"},
                                           Example{"loop.yaml", example_networks::loop, "loop"},
                                           Example{"nested.yaml", example_networks::nested,
                                                   "pipeline"},
                                           Example{"publish_subscribe.yaml",
                                                   example_networks::publish_subscribe, "clamp"}),
                         [](auto const& info) {
                           // Test names may not hold a dot, so "loop.yaml" becomes "loop".
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

#ifdef ZELK_HAVE_SOUND_EVENTS
// A structure text or graph without the host's own sinks ("report", "progress"): their records
// and every line that mentions them. The program collects the events and counts progress, the
// file prints the events.
std::string without_host_sinks(std::string const& text) {
  // Works line by line: an unindented line opens a record, and the indented lines after it belong
  // to that record. If the opening line mentions a sink, the whole record goes; in a record that
  // stays, only the lines mentioning one go.
  std::istringstream in(text);
  std::string out;
  bool skipping = false;
  for (std::string line; std::getline(in, line);) {
    // Matches any part of a line, so a node whose name merely contains "report" would be dropped
    // as well.
    bool const mentions =
        line.find("report") != std::string::npos || line.find("progress") != std::string::npos;
    // Only an opening line changes the state; indented and empty lines keep that of their record.
    if (!line.empty() && line[0] != ' ')
      skipping = mentions;
    if (!skipping && !mentions)
      out += line + "\n";
  }
  return out;
}

// The detector is built by its own C++ class and from the file, and both are compared after the
// same filtering.
TEST(RoundTripDemo, FileBuildsTheDetectorsNetwork) {
  zelk_test::TempDir dir;
  std::string const wav = dir.path() + "/recording.wav";
  // Written first, so that the recording exists before either side is given its path.
  sound_events::write_wav(
      wav, sound_events::synthesize(sound_events::demo_plan(), sound_events::demo_seconds));
  sound_events::Detector detector(sound_events::Settings(), 16000, sound_events::Source::file(wav));

  zelk::Registry registry;
  zelk::register_builtin_kinds(registry);
  // The file needs the audio kinds besides the built-in ones; further kinds come from the plugin
  // path below.
  zelk::audio::register_kinds(registry);
  LoadOptions options;
  options.registry = &registry;
  options.plugin_path = ZELK_SOUND_EVENTS_PLUGINS;
  // The temporary path differs from run to run and cannot stand in the file. Both sides must get
  // the same one, or their records would differ.
  options.settings.push_back({"audio.FILE", wav});
  std::unique_ptr<Network> const loaded =
      NetworkFile::read(std::string(ZELK_EXAMPLE_NETWORKS) + "/sound_events.yaml", options).build();

  std::string const from_file = without_host_sinks(files_test::structure_text(*loaded));
  EXPECT_EQ(from_file, without_host_sinks(files_test::structure_text(detector.network())));
  // Guards the comparison above, which two empty texts would also pass: a node deep in a nested
  // network must still be there after filtering.
  EXPECT_NE(from_file.find("sound_events/hangover/hold3 node IF"), std::string::npos);
  EXPECT_EQ(without_host_sinks(files_test::graph_text(*loaded)),
            without_host_sinks(files_test::graph_text(detector.network())));
}
#endif

}  // namespace
