// Network files: what reading checks and says, settings from outside, and the built network's
// bridges.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zelk/files/network-file.h>
#include <zelk/zelk-lib.h>

#include "structure_text.h"

namespace {

using zelk::Network;
using zelk::files::FileError;
using zelk::files::LoadOptions;
using zelk::files::NetworkFile;

class Files : public ::testing::Test {
 protected:
  void SetUp() override { zelk::register_builtin_kinds(registry_); }
  LoadOptions options(std::vector<zelk::files::Setting> settings = {}) {
    LoadOptions o;
    o.registry = &registry_;
    o.settings = std::move(settings);
    return o;
  }
  // The message of the FileError that reading `text` throws, or "(read)" when it reads.
  std::string error_of(std::string const& text, std::vector<zelk::files::Setting> settings = {}) {
    try {
      NetworkFile::parse(text, "t.yaml", options(std::move(settings)), ZELK_FILES_DATA);
    } catch (FileError const& error) {
      return error.what();
    }
    return "(read)";
  }
  zelk::Registry registry_;
};

struct BadFile {
  char const* what;
  char const* text;
  char const* message;
};

class BadFiles : public Files, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadFiles, NameTheFileLineAndColumnAndWhatWasExpected) {
  EXPECT_EQ(error_of(GetParam().text), GetParam().message) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BadFiles,
    ::testing::Values(
        BadFile{"unknown kind", "nodes:\n  - {name: a, kind: Slep}\n",
                "t.yaml:2:21: unknown node kind 'Slep' (nearest: Sleep, NOP, AND)"},
        BadFile{"unknown input",
                "nodes:\n  - {name: a, kind: Constant, dispatcher: OneShot}\n"
                "  - {name: b, kind: Sleep}\nwiring:\n  - a.OUTPUT -> b.SECOND\n",
                "t.yaml:5:17: unknown input 'SECOND' of node 'b' (kind Sleep; its inputs: INPUT, "
                "INTERRUPT_CYCLE, SECONDS, USE_INPUT_OUTPUT)"},
        BadFile{
            "unknown output",
            "nodes:\n  - {name: a, kind: Constant}\n  - {name: b, kind: NOP}\n"
            "wiring:\n  - a.OUT -> b.INPUT\n",
            "t.yaml:5:5: unknown output 'OUT' of node 'a' (kind Constant; its outputs: OUTPUT)"},
        BadFile{
            "unknown setting", "nodes:\n  - {name: a, kind: Iterate, settings: {MAX: 3}}\n",
            "t.yaml:2:46: unknown input 'MAX' of node 'a' (kind Iterate; its inputs: MAX_ITER)"},
        BadFile{"unknown node",
                "nodes:\n  - {name: first, kind: NOP}\nwiring:\n  - firts.OUTPUT -> first.INPUT\n",
                "t.yaml:4:5: unknown node 'firts' (nearest: first)"},
        BadFile{"second source",
                "nodes:\n  - {name: a, kind: NOP}\n  - {name: b, kind: NOP}\n"
                "wiring:\n  - a.OUTPUT -> b.INPUT\n  - a.OUTPUT -> b.INPUT\n",
                "t.yaml:6:17: input 'b.INPUT' has a source already (line 5)"},
        BadFile{"setting and source",
                "nodes:\n  - {name: a, kind: NOP}\n"
                "  - {name: b, kind: NOP, settings: {INPUT: 1}}\n"
                "wiring:\n  - a.OUTPUT -> b.INPUT\n",
                "t.yaml:5:17: input 'b.INPUT' has a source already (line 3)"},
        BadFile{"literal not a number",
                "nodes:\n  - {name: s, kind: Sleep, settings: {SECONDS: soon}}\n",
                "t.yaml:2:48: the literal 'soon' does not convert to float (setting SECONDS of "
                "node 's')"},
        BadFile{"literal not whole",
                "nodes:\n  - {name: i, kind: Iterate, settings: {MAX_ITER: 1.5}}\n",
                "t.yaml:2:51: the literal '1.5' does not convert to int (setting MAX_ITER of node "
                "'i')"},
        BadFile{"typed literal",
                "nodes:\n  - {name: c, kind: Constant, settings: {VALUE: {type: int, value: x}}}\n",
                "t.yaml:2:68: the literal 'x' does not convert to int (setting VALUE of node 'c')"},
        BadFile{"cycle of files", "nodes:\n  - {name: a, network: cycle_a.yaml}\n",
                ZELK_FILES_DATA "/cycle_b.yaml:3:24: network files refer to each other in a cycle: "
                                "cycle_a.yaml -> cycle_b.yaml -> cycle_a.yaml"},
        BadFile{"missing file", "nodes:\n  - {name: a, network: missing.yaml}\n",
                "t.yaml:2:24: cannot read network file 'missing.yaml': No such file or directory"},
        BadFile{"not YAML", "nodes: [\n",
                "t.yaml:2:1: not a YAML text: end of sequence flow not found"},
        BadFile{"not a map", "- a\n- b\n",
                "t.yaml:1:1: a network file holds a map (name, nodes, wiring, ...), not a list"},
        BadFile{"unknown key", "nodes:\n  - {name: a, kidn: NOP}\n",
                "t.yaml:2:15: unknown key 'kidn' in a node (expected: name, kind, network, "
                "dispatcher, settings)"},
        BadFile{"no kind", "nodes:\n  - {name: a}\n",
                "t.yaml:2:12: node 'a' needs a kind (or a network)"},
        BadFile{"bad name", "nodes:\n  - {name: a.b, kind: NOP}\n",
                "t.yaml:2:12: a node's name 'a.b' holds a dot, a slash, a space or a control "
                "character"},
        BadFile{"two nodes of a name",
                "nodes:\n  - {name: a, kind: NOP}\n  - {name: a, kind: NOT}\n",
                "t.yaml:3:12: a second node named 'a' (the first at line 2)"},
        BadFile{"unknown dispatcher", "nodes:\n  - {name: a, kind: NOP, dispatcher: Reapet}\n",
                "t.yaml:2:38: unknown dispatcher kind 'Reapet' (nearest: Repeat, OneShot, "
                "TriggeredRepeat)"},
        BadFile{
            "priority out of range",
            "nodes:\n  - name: a\n    kind: NOP\n    dispatcher: {kind: Repeat, priority: 200}\n",
            "t.yaml:4:17: dispatcher a: priority 200 is outside 0 (normal) to 99"},
        BadFile{
            "wiring without arrow",
            "nodes:\n  - {name: a, kind: NOP}\nwiring:\n  - a.OUTPUT a.INPUT\n",
            "t.yaml:4:5: a wiring line reads 'node.OUTPUT -> node.INPUT', not 'a.OUTPUT a.INPUT'"},
        BadFile{"loop of a network",
                "nodes:\n  - {name: a, kind: Iterate, dispatcher: Repeat}\n  - name: n\n    "
                "network: {inputs: [IN]}\n"
                "wiring:\n  - a.OUTPUT -> loop n\n",
                "t.yaml:6:22: node 'n' is a nested network, which has no loop of its own"},
        BadFile{"unknown network input",
                "inputs: [IN]\nnodes:\n  - {name: a, kind: NOP}\nwiring:\n  - IM -> a.INPUT\n",
                "t.yaml:5:5: unknown network input 'IM' (the network's inputs: IN)"}),
    [](auto const& info) {
      std::string name = info.param.what;
      for (char& c : name)
        if (c == ' ')
          c = '_';
      return name;
    });

}  // namespace
