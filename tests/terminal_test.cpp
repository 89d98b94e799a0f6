// Terminal declarations and the terminal maps of node definitions.
#include <zelk/nodedef.h>
#include <zelk/terminal.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using zelk::data;
using zelk::NodeDef;
using zelk::Terminal;

// The smallest concrete definition.
class TestDef : public NodeDef {
 public:
  // Declares no terminals, so a new definition starts with two empty maps and each test sees just
  // what it adds itself.
  TestDef() : NodeDef("TEST") {}
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return true; }
  void reset() override {}
};

// Lists the keys in the map's own iteration order, which the byte-order test relies on. On the way
// it checks that each key equals the name its terminal carries. A mismatch is reported with
// EXPECT_EQ and the walk goes on, since the fatal ASSERT macros cannot be used in a function that
// returns a value.
std::vector<std::string> names_of(NodeDef::TerminalMap const& map) {
  std::vector<std::string> names;
  for (auto const& entry : map) {
    EXPECT_EQ(entry.first, entry.second.name());
    names.push_back(entry.first);
  }
  return names;
}

// The terminal maps are standard maps: host code written against that type, like this helper,
// takes them as they are.
using TerminalMap = std::map<std::string, Terminal>;
// Asks for the exact return type on a const definition. An accessor that returned the map by
// value, or a map with another comparator, would stop the build here.
static_assert(
    std::is_same_v<decltype(std::declval<NodeDef const&>().input_terminals()), TerminalMap const&>);
static_assert(std::is_same_v<decltype(std::declval<NodeDef const&>().output_terminals()),
                             TerminalMap const&>);
static_assert(std::is_same_v<NodeDef::TerminalMap, TerminalMap>);

// Writes each entry as key=description, so a terminal "a" described as "first" gives "a=first".
// The parameter is the plain standard map type, which makes each call a check that the
// definition's map is accepted without conversion.
std::vector<std::string> described(TerminalMap const& map) {
  std::vector<std::string> texts;
  for (auto const& [name, terminal] : map)
    texts.push_back(name + "=" + terminal.description());
  return texts;
}

// Takes the base class by reference, so definitions and terminals are both written through the
// stream operator for objects.
std::string text_of(zelk::object const& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// Covers both factories in one loop. Asking for the default value is allowed when none was
// declared and gives an empty value.
TEST(Terminal, FactoriesDeclareSynchronousTerminalsWithoutDefault) {
  for (Terminal const& t : {Terminal::in("INPUT", "the input"), Terminal::out("OUTPUT", "")}) {
    EXPECT_TRUE(t.is_synchronous());
    EXPECT_FALSE(t.has_default_value());
    EXPECT_TRUE(t.default_value().is_empty());
  }
  Terminal const in = Terminal::in("INPUT", "the input");
  EXPECT_EQ(in.name(), "INPUT");
  EXPECT_EQ(in.description(), "the input");
}

// Comparing holders rather than numbers shows that the terminal refers to the same stored value;
// an equal copy of 5 would have a holder of its own and fail.
TEST(Terminal, ConstructorKeepsNameDescriptionAndDefault) {
  data value(5);
  Terminal const t(Terminal::Out, "N", zelk::object::types::any, Terminal::None, value, "text");
  EXPECT_EQ(t.name(), "N");
  EXPECT_EQ(t.description(), "text");
  EXPECT_TRUE(t.is_synchronous());
  EXPECT_EQ(t.default_value().get_holder(), value.get_holder());
}

// The setters must return the terminal they were called on. If one returned a copy, the later
// calls of the chain would change that copy and leave `t` as it was.
TEST(Terminal, SettersChainAndChangeOneProperty) {
  Terminal t = Terminal::in("INPUT", "");
  data value(2.5);
  Terminal& same = t.def(value).description("new text").async(true);
  EXPECT_EQ(&same, &t);
  EXPECT_TRUE(t.has_default_value());
  EXPECT_EQ(t.default_value().get_holder(), value.get_holder());  // shares, never copies
  EXPECT_EQ(t.description(), "new text");
  EXPECT_FALSE(t.is_synchronous());

  t.async(false);
  EXPECT_TRUE(t.is_synchronous());

  // An empty value as the default counts as having no default, so this call takes back the one set
  // above.
  t.def(data());
  EXPECT_FALSE(t.has_default_value());
}

TEST(Terminal, AttributeChangesNothing) {
  Terminal t = Terminal::in("INPUT", "about");
  t.def(data(1)).async(true);
  // Remembered before the call, so that a default replaced by an equal one would still be noticed.
  auto const* holder = t.default_value().get_holder();
  EXPECT_EQ(&t.attribute(Terminal::None), &t);
  EXPECT_EQ(t.name(), "INPUT");
  EXPECT_EQ(t.description(), "about");
  EXPECT_EQ(t.default_value().get_holder(), holder);
  EXPECT_FALSE(t.is_synchronous());
}

// Sets a default and the non-synchronous flag first, because a copy that lost either would
// otherwise look the same as a fresh terminal.
TEST(Terminal, CopySharesTheDefaultValue) {
  Terminal original = Terminal::in("INPUT", "d");
  original.def(data(3)).async(true);
  Terminal const copy(original);
  EXPECT_EQ(copy.name(), "INPUT");
  EXPECT_EQ(copy.description(), "d");
  EXPECT_FALSE(copy.is_synchronous());
  EXPECT_EQ(copy.default_value().get_holder(), original.default_value().get_holder());
}

TEST(NodeDef, FirstDeclarationOfANameWins) {
  TestDef def;
  // The two declarations of X differ in description and default, 1 against 2. Reading back "first"
  // and 1 shows that the second was dropped whole, neither replacing the first nor merged into it.
  def << Terminal::in("X", "first").def(data(1)) << Terminal::in("X", "second").def(data(2));
  // Fatal, because `at` below throws if the name is missing.
  ASSERT_EQ(def.input_terminals().size(), 1U);
  Terminal const& kept = def.input_terminals().at("X");
  EXPECT_EQ(kept.description(), "first");
  EXPECT_EQ(kept.default_value().as<int>(), 1);

  def >> Terminal::out("Y", "first") >> Terminal::out("Y", "second");
  ASSERT_EQ(def.output_terminals().size(), 1U);
  EXPECT_EQ(def.output_terminals().at("Y").description(), "first");
}

TEST(NodeDef, InputAndOutputMapsAreIndependent) {
  TestDef def;
  // The same name may stand on both sides at once, and neither declaration counts as a duplicate
  // of the other.
  def << Terminal::in("X", "input");
  def >> Terminal::out("X", "output");
  EXPECT_EQ(def.input_terminals().at("X").description(), "input");
  EXPECT_EQ(def.output_terminals().at("X").description(), "output");

  // The map decides the side, not the terminal's declared direction.
  def.addInput(Terminal::out("Z", ""));
  EXPECT_EQ(names_of(def.input_terminals()), (std::vector<std::string>{"X", "Z"}));
  EXPECT_EQ(names_of(def.output_terminals()), (std::vector<std::string>{"X"}));
}

TEST(NodeDef, TerminalsAreListedInByteOrder) {
  TestDef def;
  def << Terminal::in("b", "") << Terminal::in("a", "") << Terminal::in("B", "")
      << Terminal::in("_", "");
  // In ASCII the order is B (66), _ (95), a (97), b (98). A comparison that ignored case would put
  // B next to b instead.
  EXPECT_EQ(names_of(def.input_terminals()), (std::vector<std::string>{"B", "_", "a", "b"}));
}

TEST(NodeDef, KeepsACopyOfTheTerminal) {
  TestDef def;
  Terminal t = Terminal::in("INPUT", "before");
  def << t;
  // Changes the caller's terminal after it was added. The definition must still show the earlier
  // state, so later edits have to be made before the terminal is handed over.
  t.description("after").async(true);
  EXPECT_EQ(def.input_terminals().at("INPUT").description(), "before");
  EXPECT_TRUE(def.input_terminals().at("INPUT").is_synchronous());
}

TEST(NodeDef, NameAndHooks) {
  TestDef def;
  EXPECT_EQ(def.name(), "TEST");
  def.set_name("OTHER");
  EXPECT_EQ(def.name(), "OTHER");
  EXPECT_TRUE(def.input_terminals().empty());
  EXPECT_TRUE(def.output_terminals().empty());
  def.initialize();  // the default hooks do nothing
  def.finalize();
  // Both adders return the definition itself, which is what lets declarations be chained.
  EXPECT_EQ(&def.addInput(Terminal::in("I", "")), &def);
  EXPECT_EQ(&def.addOutput(Terminal::out("O", "")), &def);
}

TEST(NodeDef, TerminalMapsServeHostCodeWrittenForStandardMaps) {
  TestDef def;
  def << Terminal::in("b", "second") << Terminal::in("a", "first");
  def >> Terminal::out("OUT", "out");
  EXPECT_EQ(described(def.input_terminals()), (std::vector<std::string>{"a=first", "b=second"}));
  EXPECT_EQ(described(def.output_terminals()), (std::vector<std::string>{"OUT=out"}));

  auto const& inputs = def.input_terminals();
  EXPECT_EQ(inputs.at("a").description(), "first");
  // "aa" sorts after "a" and before "b", so the first key not less than it is "b".
  EXPECT_EQ(inputs.lower_bound("aa")->first, "b");
  // "b" is the last key, so nothing lies above it and the search gives the end iterator.
  EXPECT_EQ(inputs.upper_bound("b"), inputs.end());
  EXPECT_EQ(inputs.equal_range("a").first->second.description(), "first");
  EXPECT_EQ(inputs.rbegin()->first, "b");
  // Makes a separate map from the reference, so the erase below works on the copy and must leave
  // the definition with both entries.
  TerminalMap copy = inputs;
  copy.erase("a");
  EXPECT_EQ(described(copy), (std::vector<std::string>{"b=second"}));
  EXPECT_EQ(inputs.size(), 2U) << "the definition's own map is untouched";
}

TEST(NodeDef, DefinitionsAndTerminalsWriteAsObject) {
  TestDef def;
  EXPECT_EQ(text_of(def), "object");
  EXPECT_EQ(text_of(Terminal::in("INPUT", "")), "object");
}

}  // namespace
