// Every example network read from its file builds what the example's C++ code builds: the same
// structure records, the same graph and the same clustered graph.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <zelk/files/network-file.h>
#include <zelk/zelk-lib.h>

#include "examples/example_networks.h"
#include "structure_text.h"

namespace {

using zelk::Network;
using zelk::files::LoadOptions;
using zelk::files::NetworkFile;

struct Example {
  char const* file;
  zelk::NetworkDef* (*make)();
  char const* name;
};

class RoundTrip : public ::testing::TestWithParam<Example> {
 protected:
  void SetUp() override {
    zelk::register_builtin_kinds(registry_);
    example_networks::register_host_kinds(registry_);
  }
  zelk::Registry registry_;
};

TEST_P(RoundTrip, FileBuildsTheExamplesNetwork) {
  Example const& example = GetParam();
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
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
