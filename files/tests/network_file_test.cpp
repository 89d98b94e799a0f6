// Network files: what reading checks and says, settings from outside, and the built network's
// bridges.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zelk/files/network-file.h>
#include <zelk/zelk-lib.h>

#include "file_support.h"
#include "structure_text.h"
#include "test_support.h"

namespace {

using zelk::Network;
using zelk::files::FileError;
using zelk::files::LoadOptions;
using zelk::files::NetworkFile;

// Shared ground of the reading tests: a registry filled before the test body runs, load options
// that point at it, and a way to turn a refused text into a string that can be compared. A test
// that needs an extra kind adds it to registry_ first and then parses with options().
class Files : public ::testing::Test {
 protected:
  // Runs before each test body. The kinds that the texts name, such as NOP, Constant and Sleep,
  // have to be registered before the first parse, which already checks kind names.
  void SetUp() override { zelk::register_builtin_kinds(registry_); }
  // The options hold a plain pointer to registry_, so they must not outlive the fixture. No plugin
  // path is set here; the plugin test sets its own and also relies on this gap to check the
  // message for an empty path.
  LoadOptions options(std::vector<zelk::files::Setting> settings = {}) {
    LoadOptions o;
    o.registry = &registry_;
    o.settings = std::move(settings);
    return o;
  }
  // The message of the FileError that reading `text` throws, or "(read)" when it reads.
  std::string error_of(std::string const& text, std::vector<zelk::files::Setting> settings = {}) {
    // Parses but does not build, so a fault that shows up only in build() would come back as
    // "(read)". An exception of another type than FileError is not caught and fails the test.
    try {
      NetworkFile::parse(text, "t.yaml", options(std::move(settings)), ZELK_FILES_DATA);
    } catch (FileError const& error) {
      // The text has the form file:line:column: message, with "t.yaml" as the file for faults in
      // the text itself. The directory passed to parse is where the files named by a node are
      // looked up, so a fault inside one of those is reported under ZELK_FILES_DATA instead.
      return error.what();
    }
    return "(read)";
  }
  // gtest makes a new fixture object for every test and every parameter row, so kinds added here
  // by one test (Probe, Fragile, a plugin's) are not seen by the next and cannot clash there.
  zelk::Registry registry_;
};

// The directory of a file.
std::string fs_dir(std::string const& path) {
  // Cuts at the last slash: "/x/y.so" gives "/x". A path without a slash comes back whole, because
  // rfind then returns npos and substr takes everything, so callers must pass a path that has a
  // directory.
  return path.substr(0, path.rfind('/'));
}

// One row of the table below. The members are bare pointers that gtest copies along with the row,
// so they must point at string literals, which live as long as the program.
struct BadFile {
  // Becomes the last part of the test's name, so it must be unique in the table and hold nothing
  // but letters, digits, underscores and spaces.
  char const* what;
  char const* text;
  // The whole text of the error, position included. Editing a row's YAML nearly always means
  // counting its line and column again.
  char const* message;
};

// Files derives from ::testing::Test already, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BadFiles : public Files, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadFiles, NameTheFileLineAndColumnAndWhatWasExpected) {
  // Compares the complete message, not a part of it, so a changed wording, suggestion order or
  // column fails the row.
  EXPECT_EQ(error_of(GetParam().text), GetParam().message) << GetParam().what;
}

// Lines and columns count from 1. In "  - {name: a, kind: Slep}" the brace is column 5, "kind"
// starts at 15 and its value at 21, hence 2:21. In the row nested too deep, three brackets open
// before the run that starts at column 48; with the block map around them that makes four levels,
// so the 97th bracket of the run, at column 144, is level 101 and breaks the limit of 100.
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
        BadFile{"second document", "nodes: []\n---\nnodes: []\n",
                "t.yaml:2:1: a second YAML document: a network file holds one"},
        BadFile{"empty second document", "nodes: []\n---\n",
                "t.yaml:2:1: a second YAML document: a network file holds one"},
        BadFile{"line indented between levels",
                "nodes:\n  - name: a\n    kind: NOP\n   - name: b\n    kind: NOP\n",
                "t.yaml:4:4: the line is indented to column 4, which lines up with no enclosing "
                "level (columns 1, 3, 5) (the parser: end of sequence not found)"},
        BadFile{"line indented too deep", "nodes:\n  - name: a\n     kind: NOP\n",
                "t.yaml:3:6: the line is indented to column 6, deeper than the complete entry "
                "above it (column 5) (the parser: illegal map value)"},
        BadFile{"directory as a network file", "nodes:\n  - {name: a, network: .}\n",
                "t.yaml:2:24: cannot read network file '.': it is a directory, not a regular "
                "file"},
        BadFile{"flow collections nested too deep",
                "nodes: [{name: a, kind: NOP, settings: {VALUE: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
                "t.yaml:1:144: the YAML text nests deeper than the limit of 100 levels"},
        BadFile{"unknown network input",
                "inputs: [IN]\nnodes:\n  - {name: a, kind: NOP}\nwiring:\n  - IM -> a.INPUT\n",
                "t.yaml:5:5: unknown network input 'IM' (the network's inputs: IN)"}),
    [](auto const& info) {
      // gtest refuses parameter names with a space in them, so "unknown kind" runs as
      // unknown_kind. Other punctuation is not replaced here and would be refused.
      std::string name = info.param.what;
      for (char& c : name)
        if (c == ' ')
          c = '_';
      return name;
    });

// A kind with one input of each type a default can give, and one without a default.
class Probe : public zelk::NodeDef {
 public:
  // The C++ type of each default is what the test is about: 0.5f makes the input a float and 7L a
  // long, so dropping a suffix would change the type a literal is converted to. FREE has no
  // default, which leaves the type to the way the literal is written.
  Probe() : NodeDef("Probe") {
    *this << zelk::Terminal::in("FREE", "no default");
    *this << zelk::Terminal::in("FLOAT", "").def(zelk::data(0.5f));
    *this << zelk::Terminal::in("LONG", "").def(zelk::data(7L));
    *this << zelk::Terminal::in("FLAG", "").def(zelk::data(false));
    *this << zelk::Terminal::in("TEXT", "").def(zelk::data(std::string("x")));
    *this >> zelk::Terminal::out("OUTPUT", "");
  }
  // Needed to make the class concrete; the tests using this kind read or build a network and never
  // execute it.
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return true; }
};

// Writes each literal as a setting of a Probe, builds the network and takes the value straight
// from the node's input, so no run is needed to see what type it got.
TEST_F(Files, LiteralsTakeTheTypeOfTheInputsDefaultOrTheirOwn) {
  // Must come before the first parse, since a kind that is not registered is refused while
  // reading.
  registry_.add_node_kind<Probe>("inputs of every literal type");
  struct Case {
    char const* terminal;
    char const* literal;
    // type_info cannot be copied, so the row keeps a reference; what typeid refers to lives until
    // the program ends.
    std::type_info const& type;
    char const* text;
  };
  // Pairs worth keeping: 12 is an int but '12' in quotes is a text, and -3000000000 does not fit a
  // 32-bit int and becomes a long. For a long input 0x10 is hexadecimal, 16, while 010 is decimal,
  // 10 and not the octal 8. For a text input 42 stays a text.
  Case const cases[] = {
      {"FREE", "12", typeid(int), "12"},
      {"FREE", "-3000000000", typeid(long), "-3000000000"},
      {"FREE", "1.5e3", typeid(double), "1500"},
      {"FREE", "true", typeid(bool), "1"},
      {"FREE", "'12'", typeid(std::string), "12"},
      {"FREE", "''", typeid(std::string), ""},
      {"FREE", "twelve", typeid(std::string), "twelve"},
      {"FREE", "{type: unsigned long, value: 3}", typeid(unsigned long), "3"},
      {"FREE", "{type: float, value: 0.25}", typeid(float), "0.25"},
      {"FLOAT", "1", typeid(float), "1"},
      {"FLOAT", "-.inf", typeid(float), "-inf"},
      {"LONG", "0x10", typeid(long), "16"},
      {"LONG", "010", typeid(long), "10"},
      {"FLAG", "True", typeid(bool), "1"},
      {"TEXT", "42", typeid(std::string), "42"},
  };
  for (Case const& c : cases) {
    std::string const text = std::string("nodes:\n  - {name: p, kind: Probe, settings: {") +
                             c.terminal + ": " + c.literal + "}}\n";
    std::unique_ptr<Network> const network = NetworkFile::parse(text, "t.yaml", options()).build();
    zelk::data const value =
        zelk::files::find_node(*network, "p").get_input_proxy(c.terminal)->last();
    // Type and printed form are checked separately because neither is enough: the int 12 and the
    // text '12' print alike.
    EXPECT_TRUE(value.get_type() == c.type)
        << c.literal << " is a " << zelk::data_typename(value.get_type());
    std::ostringstream printed;
    printed << value;
    EXPECT_EQ(printed.str(), c.text) << c.literal;
  }
  struct Bad {
    char const* terminal;
    char const* literal;
    char const* message;
  };
  // The numbers lie just past a limit: 9223372036854775808 is 2^63, one more than a 64-bit long
  // holds, and -0x8000000000000001 is one below its minimum. 1e39 would fit a double but not a
  // float, whose largest value is about 3.4e38.
  Bad const bad[] = {
      {"LONG", "9223372036854775808", "the literal '9223372036854775808' does not convert to long"},
      {"LONG", "12abc", "the literal '12abc' does not convert to long"},
      {"FLOAT", "1e39", "the literal '1e39' does not convert to float"},
      {"FLAG", "1", "the literal '1' does not convert to bool"},
      {"FREE", "~", "expected a value (a number, true, false or a text), not nothing"},
      {"FREE", "1e400", "the literal '1e400' is a number beyond the range of double"},
      {"FREE", "-2.5E+999", "the literal '-2.5E+999' is a number beyond the range of double"},
      {"FREE", "99999999999999999999",
       "the literal '99999999999999999999' is a whole number beyond the range of long"},
      {"FREE", "-0x8000000000000001",
       "the literal '-0x8000000000000001' is a whole number beyond the range of long"},
      {"FREE", "{type: short, value: 1}",
       "unknown type 'short' (expected: bool, int, long, "
       "unsigned long, float, double, text)"},
  };
  for (Bad const& c : bad) {
    std::string const text = std::string("nodes:\n  - {name: p, kind: Probe, settings: {") +
                             c.terminal + ": " + c.literal + "}}\n";
    // Looks for a fragment, because the full message also carries the position and may name the
    // setting and the node. The second call of error_of runs only when the check fails.
    EXPECT_NE(error_of(text).find(c.message), std::string::npos)
        << c.literal << ": " << error_of(text);
  }
}

TEST_F(Files, SettingsFromOutsideReplaceOrAddSettingsAlsoInNestedNetworks) {
  std::string const text =
      "nodes:\n"
      "  - {name: source, kind: Constant, dispatcher: OneShot, settings: {VALUE: 1}}\n"
      "  - name: outer\n"
      "    network:\n"
      "      inputs: [IN]\n"
      "      nodes:\n"
      "        - {name: pace, kind: Sleep}\n"
      "      wiring:\n"
      "        - IN -> pace.INPUT\n"
      "wiring:\n"
      "  - source.OUTPUT -> outer.IN\n";
  std::unique_ptr<Network> const network =
      NetworkFile::parse(text, "t.yaml",
                         options({{"source.VALUE", "2"}, {"outer/pace.SECONDS", "0.125"}}))
          .build();
  std::string const records = files_test::structure_text(*network);
  EXPECT_NE(records.find("note VALUE: static: 2"), std::string::npos) << records;
  EXPECT_NE(records.find("note SECONDS: static: 0.125"), std::string::npos) << records;
  // Settings from outside arrive as text and are converted like literals in the file: 0.125 takes
  // the float of the input's default, not the double it would be without one.
  EXPECT_TRUE(zelk::files::find_node(*network, "outer/pace")
                  .get_input_proxy("SECONDS")
                  ->last()
                  .is_type<float>());

  // These errors start with the setting itself in place of a file position, as the fault lies in
  // what the caller gave. The path is followed network by network, so the names suggested are
  // those of the nested network, not of the outermost one.
  EXPECT_EQ(error_of(text, {{"outer/late.SECONDS", "1"}}),
            "--set outer/late.SECONDS=1: no node 'late' in network 'Network' (nearest: pace)");
  EXPECT_EQ(error_of(text, {{"source/x.VALUE", "1"}}),
            "--set source/x.VALUE=1: node 'source' is no network");
  // An input has one source, so a setting cannot take the place of a wire. The refusal names the
  // wiring line, the ninth of the text.
  EXPECT_EQ(error_of(text, {{"outer/pace.INPUT", "1"}}),
            "--set outer/pace.INPUT=1: input 'outer/pace.INPUT' is wired from IN (line 9); a "
            "setting only replaces a setting");
  EXPECT_EQ(error_of(text, {{"source.VALU", "1"}}),
            "--set source.VALU=1: unknown input 'VALU' of node 'source' (kind Constant; its "
            "inputs: VALUE)");
}

// A value of the wrong type in a run: the error names the file, line and column of the setting or
// the wiring line that fed the reading node's input, inside a nested network too.
TEST_F(Files, ATypeErrorInARunNamesTheSettingOrWiringLineThatFedIt) {
  // gt.INPUT2's setting is at 8:56, the wiring line's gt.INPUT1 at 10:20 (inside the nested
  // network, where the value crosses its boundary).
  std::string const text =
      "nodes:\n"
      "  - {name: source, kind: Constant, dispatcher: OneShot, settings: {VALUE: LEVEL}}\n"
      "  - name: detector\n"
      "    network:\n"
      "      inputs: [LEVEL]\n"
      "      outputs: [ACTIVE]\n"
      "      nodes:\n"
      "        - {name: gt, kind: Greater, settings: {INPUT2: THRESHOLD}}\n"
      "      wiring:\n"
      "        - LEVEL -> gt.INPUT1\n"
      "        - gt.OUTPUT -> ACTIVE\n"
      "  - {name: drain, kind: NOP}\n"
      "wiring:\n"
      "  - source.OUTPUT -> detector.LEVEL\n"
      "  - detector.ACTIVE -> drain.INPUT\n";
  struct Case {
    char const* level;
    char const* threshold;
    std::vector<zelk::files::Setting> settings;
    std::string error;
  };
  // 'd' is the name typeid gives double under the C++ ABI of GCC and Clang; a compiler with other
  // type names would need another text here.
  std::string const failed = "Exception in Greater(gt): Failed to cast value to type 'd' ";
  // One operand is a text where a double is read: first the setting in the file, then the value
  // that comes in over the wiring, last a setting from outside. In the last row the file's own 0.5
  // would do, so the error has to blame the --set and not 8:56.
  Case const cases[] = {
      {"0.5",
       "high",
       {},
       failed + "(node 'detector/gt', input 'INPUT2' holds std::string, read as double; set at "
                "t.yaml:8:56)"},
      {"loud",
       "0.5",
       {},
       failed + "(node 'detector/gt', input 'INPUT1' holds std::string, read as double; wired at "
                "t.yaml:10:20)"},
      {"0.5",
       "0.5",
       {{"detector/gt.INPUT2", "high"}},
       failed + "(node 'detector/gt', input 'INPUT2' holds std::string, read as double; set at "
                "--set detector/gt.INPUT2=high)"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.level + std::string(" > ") + c.threshold);
    std::string file = text;
    // The closing brace in the search picks the placeholder in the source's setting; the other
    // LEVELs are terminal names and must stay. Five characters are replaced, so the brace is kept.
    // Neither replacement moves the positions expected above, since each value still starts where
    // its placeholder did.
    file.replace(file.find("LEVEL}"), 5, c.level);
    file.replace(file.find("THRESHOLD"), 9, c.threshold);
    std::unique_ptr<Network> const network =
        NetworkFile::parse(file, "t.yaml", options(c.settings)).build();
    zelk_test::CaptureStream errors(std::cerr);
    zelk_test::RunOutcome const outcome =
        zelk_test::within_deadline(*network, [&] { network->execute(); });
    // Stops the test here if the run is late, because the error text says something only about a
    // run that has ended.
    ASSERT_TRUE(outcome.in_time);
    EXPECT_EQ(outcome.error, c.error);
  }
}

TEST_F(Files, DocumentMarkersAroundTheOneDocumentRead) {
  // A leading "---" and a closing "..." belong to the one document. A "---" after its content
  // opens a second one, even an empty one, and is refused in the table above.
  for (char const* text :
       {"---\nnodes: [{name: a, kind: NOP}]\n", "--- # one\nnodes: [{name: a, kind: NOP}]\n...\n",
        "nodes: [{name: a, kind: NOP}]\n...\n"})
    EXPECT_EQ(error_of(text), "(read)") << text;
}

// Only the first equals sign separates, so a value may hold more of them. The refused forms lack
// the sign, or have nothing before or after the dot, or no target at all.
TEST(ParseSetting, SplitsAtTheFirstEqualsSign) {
  zelk::files::Setting const s = zelk::files::parse_setting("a/b.X=c=d");
  EXPECT_EQ(s.target, "a/b.X");
  EXPECT_EQ(s.value, "c=d");
  for (char const* bad : {"a.X", "aX", ".X=1", "a.=1", "=1"})
    EXPECT_THROW(zelk::files::parse_setting(bad), zelk::RuntimeError) << bad;
  // Without a dot: a parameter of the file's own network.
  zelk::files::Setting const parameter = zelk::files::parse_setting("threshold=0.3");
  EXPECT_EQ(parameter.target, "threshold");
  EXPECT_EQ(parameter.value, "0.3");
}

// Constructed and destroyed instances: a failed build must leave none behind.
std::atomic<int> fragile_alive{0};
// Counts attempts and never goes down, so it includes the construction that throws.
std::atomic<int> fragile_made{0};

class Fragile : public zelk::NodeDef {
 public:
  // fetch_add returns the count before adding: 0 for the registration, 1 for the reading, 2 for
  // node a and 3 for node b, which throws.
  Fragile() : NodeDef("Fragile") {
    // The registration makes one to learn the name, the reader one to learn the terminals, the
    // build one per node: the second node's fails.
    if (fragile_made.fetch_add(1) == 3)
      throw zelk::RuntimeError("out of luck");
    // Has to stay below the throw: the destructor does not run for an object whose constructor
    // threw, so counting it earlier would leave fragile_alive one too high for good.
    fragile_alive.fetch_add(1);
    *this >> zelk::Terminal::out("OUTPUT", "");
  }
  ~Fragile() override { fragile_alive.fetch_sub(1); }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return true; }
};

// The parsed file is kept and built twice, first into the failing construction and then past it,
// which also shows that a failed build does not spoil the file for another try.
TEST_F(Files, AFailedBuildLeavesNothingBehindAndNamesTheNodesPlace) {
  // Counted from here, so that a repeated test counts afresh.
  fragile_made.store(0);
  registry_.add_node_kind<Fragile>("fails on its fourth construction");
  NetworkFile const file = NetworkFile::parse(
      "nodes:\n  - {name: a, kind: Fragile}\n  - {name: b, kind: Fragile}\n", "t.yaml", options());
  // The instances made for the registration and for the reading must be gone by now, so that what
  // is counted later comes from the build alone.
  EXPECT_EQ(fragile_alive.load(), 0);
  try {
    file.build();
    ADD_FAILURE() << "the build did not fail";
  } catch (FileError const& error) {
    EXPECT_STREQ(error.what(), "t.yaml:3:12: node 'b': out of luck");
    EXPECT_EQ(error.file(), "t.yaml");
    EXPECT_EQ(error.line(), 3);
    EXPECT_EQ(error.column(), 12);
    EXPECT_EQ(error.message(), "node 'b': out of luck");
  }
  // Node a was complete when node b failed, so this is zero only if the failed build destroyed it.
  EXPECT_EQ(fragile_alive.load(), 0);
  // The next build, past the unlucky construction, builds both nodes.
  std::unique_ptr<Network> const network = file.build();
  // The counter is already past 3, so the constructor no longer throws.
  EXPECT_EQ(network->nodes().size(), 2u);
}

// Holds std::string rather than bare pointers because some messages are put together at run time
// from the plugin paths.
struct PluginCase {
  char const* what;
  std::string text;
  std::string message;  // empty: reads
};

TEST_F(Files, PluginsAreNamedByTheFileAndLoadedFromThePluginPath) {
  std::string const greeting_dir = fs_dir(ZELK_TEST_GREETING_PLUGIN);
  // The throwing plugin adds no directory of its own to the path, so it must lie in one of these
  // two for its case to be found.
  std::string const others_dir = fs_dir(ZELK_TEST_CLASH_PLUGIN);
  std::string const path = greeting_dir + ":" + others_dir;
  PluginCase const cases[] = {
      {"found", "plugins: [greeting_plugin]\nnodes:\n  - {name: g, kind: Greeting}\n", ""},
      {"unknown", "plugins: [nope]\n",
       "t.yaml:1:11: no plugin 'nope' on the plugin path (" + path + ")"},
      {"a path", "plugins: [../greeting_plugin]\n",
       "t.yaml:1:11: plugin name '../greeting_plugin' must not hold a '/': name a plugin, not a "
       "path"},
      {"registers twice", "plugins: [clash_plugin]\n",
       "t.yaml:1:11: plugin '" + std::string(ZELK_TEST_CLASH_PLUGIN) +
           "': node kind 'NOP' is registered twice"},
      {"throws", "plugins: [throwing_plugin]\n",
       "t.yaml:1:11: plugin '" + std::string(ZELK_TEST_THROWING_PLUGIN) + "': "},
  };
  for (PluginCase const& c : cases) {
    // Made anew for each case but always pointing at the same registry_, so what the first case's
    // plugin registers is still there after the loop.
    LoadOptions o = options();
    o.plugin_path = path;
    std::string error = "(read)";
    try {
      NetworkFile::parse(c.text, "t.yaml", o).build();
    } catch (FileError const& e) {
      error = e.what();
    }
    // The expected message is compared as a prefix, since what the throwing plugin says follows
    // it. An empty prefix would match any error, so the case that must read is compared with
    // "(read)" instead.
    if (c.message.empty())
      EXPECT_EQ(error, "(read)") << c.what;
    else
      EXPECT_EQ(error.substr(0, c.message.size()), c.message) << c.what;
  }
  EXPECT_TRUE(registry_.has_node_kind("Greeting"));
  // Without a plugin path nothing is loaded, whatever the file names.
  EXPECT_EQ(error_of("plugins: [greeting_plugin]\n"),
            "t.yaml:1:11: no plugin 'greeting_plugin' on the plugin path (empty: set "
            "ZELK_PLUGIN_PATH)");
}

TEST_F(Files, TheHostFindsItsBridgesByName) {
  std::unique_ptr<Network> network =
      NetworkFile::read(std::string(ZELK_EXAMPLE_NETWORKS) + "/publish_subscribe.yaml", options())
          .build();
  // Both are references into the network, so it has to stay alive while they are used. The
  // template argument must be the node's real class, as the failing call below shows.
  auto& readings = zelk::files::bridge<zelk::node::PublishData>(*network, "readings");
  auto& results = zelk::files::bridge<zelk::node::CollectData>(*network, "results");
  network->start();
  // The network turns 10, 50, 30 into 10, 40, 30: it cuts 50 down to 40, lets the others through
  // and keeps their order.
  for (double reading : {10.0, 50.0, 30.0})
    readings.push(reading);
  readings.close();
  // The run ends once the closed stream has gone through; the results wait to be taken.
  ASSERT_TRUE(network->wait_for(std::chrono::seconds(60))) << "the run did not end in 60 s";
  std::vector<double> taken;
  // take() gives an empty result once nothing is left, which ends the loop; the run is over by
  // then, so nothing more can arrive.
  while (auto value = results.take())
    taken.push_back(value->as<double>());
  EXPECT_EQ(taken, (std::vector<double>{10.0, 40.0, 30.0}));

  try {
    // The node exists but is of another class, so the error names both the class found and the
    // class asked for.
    zelk::files::bridge<zelk::node::PublishData>(*network, "results");
    ADD_FAILURE() << "a CollectData was taken for a PublishData";
  } catch (zelk::RuntimeError const& error) {
    EXPECT_STREQ(error.what(), "node 'results' is a CollectData, not a zelk::node::PublishData");
  }
  EXPECT_THROW(zelk::files::find_node(*network, "readings/inner"), zelk::RuntimeError);
  try {
    zelk::files::find_node(*network, "reading");
  } catch (zelk::RuntimeError const& error) {
    EXPECT_STREQ(error.what(), "network 'clamp' has no node 'reading'");
  }
}

}  // namespace
