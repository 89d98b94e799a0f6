// The registry of node and dispatcher kinds: the builtins by name, the errors for unknown and
// repeated kinds, a host kind registered by the macro, what `describe` reads from a kind, and
// lookups from several threads at once. Then plugins: loading one, the kinds it brings and their
// origin, the failures of a load, loading a search path, finding a plugin by name, and loads from
// several threads at once, and kinds a plugin registers from its static initialisers.
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zelk/zelk-lib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "child_support.h"
#include "file_support.h"
#include "node_fixtures.h"
#include "nodes_harness.h"
#include "test_support.h"

using zelk::NodeDef;
using zelk::Registry;
using zelk::RuntimeError;
using zelk::Terminal;

namespace {

// A host kind with a mix of terminals, declared out of name order.
class HostKind : public NodeDef {
 public:
  // Each terminal covers a different case for `describe`: an int default that is asynchronous and
  // has no description, a text default with quotes in its description, an input with no default,
  // and an output. The table in TheMacroRegistersAndDescribeReadsTheTerminals repeats these
  // values, so the two must change together.
  HostKind() : NodeDef("RegistryTestHostKind") {
    *this << Terminal::in("ZETA", "").def(zelk::data(3)).async(true);
    *this << Terminal::in("ALPHA", "a \"quoted\" text").def(zelk::data(std::string("x y")));
    *this << Terminal::in("MIDDLE", "no default");
    *this >> Terminal::out("OUT", "what it pushes");
  }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return false; }
};

// The kind lands in `Registry::global()`, which all tests of this program share, so a test that
// lists the global kinds has to reckon with it.
ZELK_REGISTER_NODE(HostKind, "a host kind of the registry test");

// The smallest definition a factory can make: no terminals, and a fixed name that may differ from
// the name its kind is registered under.
class Other : public NodeDef {
 public:
  Other() : NodeDef("Other") {}
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return false; }
};

using zelk_test::ChildOutcome;

ChildOutcome in_child(std::function<bool()> const& action,
                      std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  return zelk_test::run_in_child(action, deadline);
}

// Only a RuntimeError is turned into text; any other exception passes through and fails the test.
// When nothing is thrown, the marker text matches none of the expected messages, so a missing
// error shows up in the comparison.
std::string error_of(std::function<void()> const& action) {
  try {
    action();
  } catch (RuntimeError const& error) {
    return error.what();
  }
  return "(no error)";
}

// Each call of the factory makes a new object that belongs to the caller, which is why the tests
// put the result of `make_node` into a unique_ptr.
Registry::NodeFactory factory_of_other() {
  return [] { return static_cast<NodeDef*>(new Other); };
}

// The comparison is by position, so the list must stay in name order. A new builtin belongs here
// and also in the counts of 19 and 20 that later tests expect.
TEST(RegistryBuiltins, EveryBuiltinMakesADefinitionOfItsName) {
  // SubscribeData is abstract (the host implements `receive`), so it is no kind of its own.
  std::vector<std::string> const expected = {
      "AND",   "CollectData", "Constant",  "Delay",   "Equal",       "Greater", "GreaterEqual",
      "IF",    "InputStream", "IterCount", "Iterate", "NOP",         "NOT",     "OR",
      "Print", "PublishData", "Sleep",     "Smaller", "SmallerEqual"};
  Registry const& registry = Registry::global();
  std::vector<std::string> builtins;
  for (auto const& kind : registry.node_kinds()) {
    if (kind.name == "RegistryTestHostKind")
      continue;
    EXPECT_FALSE(kind.description.empty()) << kind.name;
    builtins.push_back(kind.name);
  }
  EXPECT_EQ(builtins, expected);
  for (auto const& name : expected) {
    std::unique_ptr<NodeDef> def(registry.make_node(name));
    // This one stops the test on failure, since the next line dereferences the pointer.
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->name(), name);
  }
}

TEST(RegistryBuiltins, DispatcherKindsMakeTheirDispatcherWithTheGivenName) {
  struct Case {
    char const* kind;
    // A reference is enough here because the object `typeid` yields lives until the program ends.
    std::type_info const& type;
  };
  Case const cases[] = {
      {"OneShot", typeid(zelk::dispatch::OneShot)},
      {"Repeat", typeid(zelk::dispatch::Repeat)},
      {"TriggeredRepeat", typeid(zelk::dispatch::TriggeredRepeat)},
      {"TriggeredMultiShot", typeid(zelk::dispatch::TriggeredMultiShot)},
      {"TriggeredOneShot", typeid(zelk::dispatch::TriggeredOneShot)},
      {"OfflineDispatcher", typeid(zelk::dispatch::OfflineDispatcher)},
  };
  Registry const& registry = Registry::global();
  // The loop below only proves that the listed kinds exist; this count catches a dispatcher kind
  // that was added without a row in the table.
  EXPECT_EQ(registry.dispatcher_kinds().size(), std::size(cases));
  for (auto const& c : cases) {
    std::unique_ptr<zelk::dispatch::BaseDispatcher> made(registry.make_dispatcher(c.kind, "d1"));
    ASSERT_NE(made, nullptr) << c.kind;
    // `typeid` reports the dynamic type only for an expression of the polymorphic class itself, so
    // the pointer is first turned into a reference to the object.
    zelk::dispatch::BaseDispatcher const& dispatcher = *made;
    EXPECT_EQ(typeid(dispatcher), c.type) << c.kind;
    EXPECT_EQ(made->name(), "d1");
  }
  for (auto const& kind : registry.dispatcher_kinds())
    EXPECT_FALSE(kind.description.empty()) << kind.name;
}

TEST(RegistryErrors, UnknownKindsNameTheNearestRegisteredOnes) {
  // A local registry starts empty, so the suggestions below depend only on the kinds this test
  // adds, and the first error can show the text for having no candidates.
  Registry registry;
  EXPECT_EQ(error_of([&] { registry.make_node("Alpa"); }),
            "unknown node kind 'Alpa' (none is registered)");
  // The names go in against name order, so a tie in distance that comes out as Alpha before Alps
  // must have been settled by name and not by order of addition. Four kinds are added but a
  // message lists three.
  for (char const* name : {"Gamma", "Beta", "Alps", "Alpha"})
    registry.add_node_kind(name, "d", factory_of_other());
  registry.add_dispatcher_kind("Each", "d", [](std::string const& name) {
    return static_cast<zelk::dispatch::BaseDispatcher*>(new zelk::dispatch::OneShot(name));
  });
  // Alpha and Alps are one edit away (case is ignored), Beta three, Gamma four.
  EXPECT_EQ(error_of([&] { registry.make_node("alpa"); }),
            "unknown node kind 'alpa' (nearest: Alpha, Alps, Beta)");
  // Gamma is one edit from Gama and Beta is three. Alpha and Alps are both four away, so the last
  // of the three places goes to Alpha, the first by name.
  EXPECT_EQ(error_of([&] { registry.describe("Gama"); }),
            "unknown node kind 'Gama' (nearest: Gamma, Beta, Alpha)");
  // Node and dispatcher kinds are searched apart: four node kinds are registered here too, yet
  // only the single dispatcher kind is suggested.
  EXPECT_EQ(error_of([&] { registry.make_dispatcher("Eahc", "n"); }),
            "unknown dispatcher kind 'Eahc' (nearest: Each)");
  // Only the start of the message is compared, as the further suggestions depend on whatever else
  // the global registry holds. `rfind` with position 0 can match only at the very start, so a
  // result of 0 means the prefix is there.
  EXPECT_EQ(error_of([&] {
              Registry::global().make_node("Sleeep");
            }).rfind("unknown node kind 'Sleeep' (nearest: Sleep, ", 0),
            0u);
}

TEST(RegistryErrors, RegisteringANameTwiceFailsAndKeepsTheFirst) {
  Registry registry;
  registry.add_node_kind("Other", "first", factory_of_other());
  EXPECT_EQ(error_of([&] { registry.add_node_kind("Other", "second", factory_of_other()); }),
            "node kind 'Other' is registered twice");
  // This form is given only a description and takes the kind's name from the definition, so it
  // runs into the same "Other".
  EXPECT_EQ(error_of([&] { registry.add_node_kind<Other>("third"); }),
            "node kind 'Other' is registered twice");
  // The `try_` form reports a taken name by returning false where the others throw.
  EXPECT_FALSE(registry.try_add_node_kind("Other", "fourth", factory_of_other()));
  // Four additions were tried and one entry may remain. The size is asserted first because the
  // next line indexes the list, and the description then shows which addition was kept.
  ASSERT_EQ(registry.node_kinds().size(), 1u);
  EXPECT_EQ(registry.node_kinds()[0].description, "first");

  auto const one_shot = [](std::string const& name) {
    return static_cast<zelk::dispatch::BaseDispatcher*>(new zelk::dispatch::OneShot(name));
  };
  registry.add_dispatcher_kind("Each", "d", one_shot);
  EXPECT_EQ(error_of([&] { registry.add_dispatcher_kind("Each", "d", one_shot); }),
            "dispatcher kind 'Each' is registered twice");
  // The global registry already holds the builtins, so adding them again must fail on a taken name
  // instead of passing silently.
  EXPECT_EQ(error_of([] { zelk::register_builtin_kinds(Registry::global()); }),
            "node kind 'AND' is registered twice");
}

// Numbered terminals list by number, not by text: "INPUT2" before "INPUT10".
TEST(RegistryHostKinds, DescribeListsNumberedTerminalsByNumber) {
  zelk::KindInfo const info = Registry::global().describe("AND");
  std::vector<std::string> names;
  for (zelk::TerminalInfo const& terminal : info.terminals)
    names.push_back(terminal.name);
  // Sorting by text would put INPUT10 to INPUT16 between INPUT1 and INPUT2. The output comes after
  // all sixteen inputs.
  std::vector<std::string> expected;
  for (int i = 1; i <= 16; ++i)
    expected.push_back("INPUT" + std::to_string(i));
  expected.push_back("OUTPUT");
  EXPECT_EQ(names, expected);
}

TEST(RegistryHostKinds, TheMacroRegistersAndDescribeReadsTheTerminals) {
  Registry const& registry = Registry::global();
  ASSERT_TRUE(registry.has_node_kind("RegistryTestHostKind"));
  zelk::KindInfo const info = registry.describe("RegistryTestHostKind");
  EXPECT_EQ(info.name, "RegistryTestHostKind");
  EXPECT_EQ(info.description, "a host kind of the registry test");
  // Inputs, then outputs, each side in name order.
  ASSERT_EQ(info.terminals.size(), 4u);
  // One row for each terminal. `text` and `type` stay empty where there is no default, and
  // `synchronous` is the opposite of what the terminal's `async` was given.
  struct Expected {
    char const* name;
    Terminal::Direction direction;
    bool has_default;
    char const* text;
    char const* type;
    bool synchronous;
    char const* description;
  };
  // The order of the rows is part of the check: OUT stands after ZETA although it comes first by
  // name, because inputs go before outputs. ZETA's default, the number 3, is expected as the text
  // "3" with the type "int".
  Expected const expected[] = {
      {"ALPHA", Terminal::In, true, "x y", "text", true, "a \"quoted\" text"},
      {"MIDDLE", Terminal::In, false, "", "", true, "no default"},
      {"ZETA", Terminal::In, true, "3", "int", false, ""},
      {"OUT", Terminal::Out, false, "", "", true, "what it pushes"},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    zelk::TerminalInfo const& got = info.terminals[i];
    Expected const& want = expected[i];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.direction, want.direction) << want.name;
    EXPECT_EQ(got.has_default, want.has_default) << want.name;
    EXPECT_EQ(got.default_text, want.text) << want.name;
    EXPECT_EQ(got.default_type, want.type) << want.name;
    EXPECT_EQ(got.synchronous, want.synchronous) << want.name;
    EXPECT_EQ(got.description, want.description) << want.name;
  }
}

// A kind whose default is a standard template.
struct Floats : NodeDef {
  Floats() : NodeDef("Floats") {
    *this << Terminal::in("GAINS", "").def(zelk::data(std::vector<float>{1.0f, 2.0f}));
  }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return false; }
};

// A default of a standard template is named as people write it.
TEST(RegistryHostKinds, DescribeNamesTheTypesOfDefaultsAsPeopleWriteThem) {
  Registry registry;
  registry.add_node_kind("Floats", "d", [] { return static_cast<NodeDef*>(new Floats); });
  zelk::KindInfo const info = registry.describe("Floats");
  ASSERT_EQ(info.terminals.size(), 1u);
  EXPECT_EQ(info.terminals[0].default_type, "std::vector<float>");
}

TEST(RegistryHostKinds, AFactoryMayUseTheRegistry) {
  // Factories run without the registry's lock: one that looks into its own registry returns.
  Registry registry;
  // The factory keeps a reference to the registry that stores it, so it must not be called after
  // that registry is gone. Were a non-recursive lock held during the call, the lookup would wait
  // for itself and the test would hang rather than fail.
  registry.add_node_kind("Other", "d", [&registry] {
    EXPECT_TRUE(registry.has_node_kind("Other"));
    return static_cast<NodeDef*>(new Other);
  });
  std::unique_ptr<NodeDef> made(registry.make_node("Other"));
  EXPECT_EQ(made->name(), "Other");
}

TEST(RegistryThreads, LookupsAndAdditionsFromSeveralThreadsAtOnce) {
  Registry registry;
  zelk::register_builtin_kinds(registry);
  constexpr int kThreads = 6;
  constexpr int kRounds = 50;
  // The promise is a starting gate: every thread waits on the shared future, so the work overlaps
  // instead of the first threads finishing before the last ones are created.
  std::promise<void> go;
  std::shared_future<void> const start = go.get_future().share();
  std::vector<std::thread> threads;
  // One slot for each thread, sized before any thread starts. No two threads write the same
  // element and the vector never reallocates, so it needs no lock.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, t] {
      start.wait();
      // Names such as "Other2_17" carry the thread and the round, so no two additions clash. That
      // matters because a repeated name throws, and an exception that leaves a thread's function
      // ends the whole process.
      for (int round = 0; round < kRounds; ++round) {
        // Each thread adds kinds of its own while the others read.
        registry.add_node_kind("Other" + std::to_string(t) + "_" + std::to_string(round), "d",
                               factory_of_other());
        std::unique_ptr<NodeDef> made(registry.make_node("Constant"));
        std::unique_ptr<zelk::dispatch::BaseDispatcher> dispatcher(
            registry.make_dispatcher("Repeat", "r"));
        // The answers about builtins must stay the same while the registry grows. The 6 is the
        // number of terminals Sleep has, and must follow if that kind changes.
        if (made->name() != "Constant" || registry.describe("Sleep").terminals.size() != 6 ||
            registry.node_kinds().empty() || !registry.has_dispatcher_kind("OneShot"))
          failures[t] = "a lookup gave a wrong answer";
      }
    });
  }
  go.set_value();
  // Joining comes before reading `failures`, as it makes the threads' writes visible here.
  for (auto& thread : threads)
    thread.join();
  for (auto const& failure : failures)
    EXPECT_EQ(failure, "");
  // 19 builtins plus 6 threads times 50 rounds make 319 kinds, so an addition lost to a race would
  // show in the count.
  EXPECT_EQ(registry.node_kinds().size(), 19u + kThreads * kRounds);
}

// --- plugins -------------------------------------------------------------------------------------

std::string const kGreeting = ZELK_TEST_GREETING_PLUGIN;
// This plugin brings the kinds "Greeting2" and "NOP". The second is also a builtin's name, so the
// plugin fails to load next to the builtins but loads into an empty registry.
std::string const kClash = ZELK_TEST_CLASH_PLUGIN;

// A missing kind gives a marker text and not an empty string, since an empty origin is a real
// answer: that of a kind added by the host.
std::string origin_of(Registry const& registry, std::string const& kind) {
  for (auto const& summary : registry.node_kinds())
    if (summary.name == kind)
      return summary.origin;
  return "(not registered)";
}

// The names keep the order of `node_kinds`, which is by name, so the lists they are compared with
// must be sorted too.
std::vector<std::string> node_names(Registry const& registry) {
  std::vector<std::string> names;
  for (auto const& summary : registry.node_kinds())
    names.push_back(summary.name);
  return names;
}

// Copies let a test choose the directory and file name a plugin is found under. A failed copy
// throws, so a test does not go on with a plugin that is not there.
void copy_to(std::string const& from, std::string const& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

TEST(RegistryPlugins, APluginsKindsCarryItsPathAsTheirOrigin) {
  // Both passes expect the load to return true, although the process has already loaded the
  // library in the first one: what counts as loaded is kept for each registry.
  for (bool const builtins : {false, true}) {
    SCOPED_TRACE(builtins ? "with the builtins" : "in an empty registry");
    Registry registry;
    if (builtins)
      zelk::register_builtin_kinds(registry);
    EXPECT_TRUE(registry.load_plugin(kGreeting));
    EXPECT_EQ(origin_of(registry, "Greeting"), kGreeting);
    // 19 builtins and the one kind of the plugin make 20.
    EXPECT_EQ(registry.node_kinds().size(), builtins ? 20u : 1u);
    EXPECT_EQ(registry.plugins(), std::vector<std::string>{kGreeting});
    if (builtins) {
      EXPECT_EQ(origin_of(registry, "Constant"), "builtin");
      EXPECT_EQ(registry.dispatcher_kinds().at(0).origin, "builtin");
    }
    zelk::KindInfo const info = registry.describe("Greeting");
    EXPECT_EQ(info.origin, kGreeting);
    EXPECT_EQ(info.description, "pushes \"hello, NAME\" for every NAME");
    ASSERT_EQ(info.terminals.size(), 2u);
    EXPECT_EQ(info.terminals[0].name, "NAME");
    EXPECT_EQ(info.terminals[0].default_text, "world");
    EXPECT_EQ(info.terminals[1].name, "OUTPUT");

    // Again, by its path or through a link to it: nothing is added.
    EXPECT_FALSE(registry.load_plugin(kGreeting));
    zelk_test::TempDir dir;
    // The link has another path but leads to the same file, so comparing path texts would not be
    // enough to recognise it. The list of plugins keeps the path of the first load.
    std::filesystem::create_symlink(kGreeting, dir.file("link.so"));
    EXPECT_FALSE(registry.load_plugin(dir.file("link.so")));
    EXPECT_EQ(registry.plugins(), std::vector<std::string>{kGreeting});
  }
  // A kind a host adds has no origin.
  Registry registry;
  registry.add_node_kind<Other>("d");
  EXPECT_EQ(origin_of(registry, "Other"), "");
  EXPECT_EQ(registry.describe("Other").origin, "");
}

TEST(RegistryPlugins, APluginKindRunsInANetwork) {
  Registry registry;
  zelk::register_builtin_kinds(registry);
  ASSERT_TRUE(registry.load_plugin(kGreeting));
  // Set while the network is built and kept to read the results after the run; nothing in this
  // test deletes it.
  zelk::node::CollectData* collector = nullptr;
  zelk::Network network(
      new nodes_test::FunctionNet([&](zelk::Network& n) {
        // Constant sends "team" to the NAME input of Greeting, and its output goes on to the
        // collector. Greeting's own default is "world", so "hello, team" also shows that the
        // connected value was used.
        zelk::Node* name = n.create_node(registry.make_node("Constant"),
                                         registry.make_dispatcher("OneShot", "name"), "name");
        zelk::Node* greeting =
            n.create_node(registry.make_node("Greeting"),
                          registry.make_dispatcher("TriggeredOneShot", "greet"), "greet");
        collector = dynamic_cast<zelk::node::CollectData*>(registry.make_node("CollectData"));
        zelk::Node* sink =
            n.create_node(collector, registry.make_dispatcher("TriggeredOneShot", "sink"), "sink");
        *name << zelk::Input("VALUE", "team");
        *greeting << zelk::Input("NAME", (*name)["OUTPUT"]);
        *sink << zelk::Input("INPUT", (*greeting)["OUTPUT"]);
      }),
      "greet");
  {
    // The inner block ends the execution before the results are read, while the network stays in
    // scope until the test returns.
    nodes_test::Execution execution(network);
    ASSERT_TRUE(execution.wait()) << "the network did not end";
    ASSERT_FALSE(execution.failed()) << execution.error();
  }
  ASSERT_NE(collector, nullptr);
  std::vector<std::string> greetings;
  // The loop takes values until `take_for` gives none, so a second greeting would fail the
  // comparison just as a missing one would.
  while (auto value = collector->take_for(std::chrono::seconds(20)))
    greetings.push_back(value->as<std::string>());
  EXPECT_EQ(greetings, std::vector<std::string>{"hello, team"});
}

TEST(RegistryPlugins, AFailedLoadSaysWhyAndAddsNothing) {
  zelk_test::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the load tries to read it.
  std::ofstream(dir.file("x.so")) << "not a shared object\n";
  std::string const missing = dir.file("missing.so");
  struct Case {
    std::string path;
    // The whole message, or its start where the rest is the dynamic loader's text.
    std::string message;
    bool loader_text;
  };
  // The plugin macros must be string literals, since some messages are built by joining them to
  // the text around them. A row with `loader_text` set gives only a prefix.
  Case const cases[] = {
      {missing, "plugin '" + missing + "' cannot be loaded: ", true},
      {dir.file("x.so"), "plugin '" + dir.file("x.so") + "' cannot be loaded: ", true},
      {ZELK_TEST_NO_ENTRY_PLUGIN,
       "plugin '" ZELK_TEST_NO_ENTRY_PLUGIN "' has no registration entry point (ZELK_PLUGIN)",
       false},
      {ZELK_TEST_FUTURE_PLUGIN,
       "plugin '" ZELK_TEST_FUTURE_PLUGIN
       "' is built for plugin interface 2; this library loads interface 1",
       false},
      {ZELK_TEST_THROWING_PLUGIN,
       "plugin '" ZELK_TEST_THROWING_PLUGIN "': the greeting plugin refuses to register", false},
      {kClash, "plugin '" + kClash + "': node kind 'NOP' is registered twice", false},
  };
  for (auto const& c : cases) {
    // Each case gets a registry of its own that holds the builtins: the clash needs the builtin
    // NOP, and the list of plugins has to start empty.
    Registry registry;
    zelk::register_builtin_kinds(registry);
    std::vector<std::string> const before = node_names(registry);
    std::string const message = error_of([&] { registry.load_plugin(c.path); });
    if (c.loader_text) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      // The message must be longer than its prefix, so that the loader's reason is really passed
      // on.
      EXPECT_GT(message.size(), c.message.size()) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // All or none: the clash plugin's "Greeting2" is not there either.
    EXPECT_EQ(node_names(registry), before) << c.path;
    EXPECT_TRUE(registry.plugins().empty()) << c.path;
  }
  // Where none of its names is taken, the clash plugin loads whole.
  Registry empty;
  // The same file failed to load into another registry just before, and that must not stop it from
  // loading here.
  EXPECT_TRUE(empty.load_plugin(kClash));
  EXPECT_EQ(node_names(empty), (std::vector<std::string>{"Greeting2", "NOP"}));
  EXPECT_EQ(origin_of(empty, "NOP"), kClash);
}

TEST(RegistryPlugins, ASearchPathLoadsEachDirectoryInNameOrder) {
  zelk_test::TempDir dir;
  // The second plugin by name is copied first, so loading in order of creation would give the
  // wrong result.
  copy_to(kClash, dir.file("b-clash.so"));
  copy_to(kGreeting, dir.file("a-greeting.so"));
  std::ofstream(dir.file("notes.txt")) << "not a plugin\n";
  // The name ends like a plugin's but it is a directory, and must be passed over without an error,
  // as must the text file.
  std::filesystem::create_directory(dir.file("c-directory.so"));
  // The leading, doubled and trailing colons make empty entries, and one entry names a directory
  // that does not exist. All of these are skipped, leaving a single directory to load from.
  std::string const directories = ":" + dir.file("missing") + "::" + dir.path() + ":";
  Registry registry;
  std::vector<std::string> const expected = {dir.file("a-greeting.so"), dir.file("b-clash.so")};
  EXPECT_EQ(registry.load_plugins_on_path(directories), expected);
  EXPECT_EQ(registry.plugins(), expected);
  EXPECT_EQ(node_names(registry), (std::vector<std::string>{"Greeting", "Greeting2", "NOP"}));
  // The result lists only what this call has newly loaded, so a second run over the same
  // directories returns nothing.
  EXPECT_TRUE(registry.load_plugins_on_path(directories).empty());
  EXPECT_TRUE(registry.load_plugins_on_path("").empty());

  // The first failure throws; what loaded before it stays.
  zelk_test::TempDir broken;
  // The three names fix the order: the first loads, the second throws, and the third is not
  // reached, so neither of its kinds appears. A failure undoes the one plugin, not the whole path.
  copy_to(kGreeting, broken.file("a-greeting.so"));
  copy_to(ZELK_TEST_THROWING_PLUGIN, broken.file("b-throwing.so"));
  copy_to(kClash, broken.file("c-clash.so"));
  Registry other;
  EXPECT_EQ(
      error_of([&] { other.load_plugins_on_path(broken.path()); }),
      "plugin '" + broken.file("b-throwing.so") + "': the greeting plugin refuses to register");
  EXPECT_EQ(other.plugins(), std::vector<std::string>{broken.file("a-greeting.so")});
  EXPECT_EQ(node_names(other), std::vector<std::string>{"Greeting"});
}

TEST(RegistryPlugins, FindPluginLooksForNameDotSoThenLibNameDotSo) {
  zelk_test::TempDir first;
  zelk_test::TempDir second;
  // The files hold a single letter and could not be loaded, which shows that the search only looks
  // for names and opens no plugin.
  for (std::string const& file :
       {first.file("libalpha.so"), first.file("beta.so"), first.file("libbeta.so"),
        second.file("alpha.so"), second.file("libgamma.so")})
    std::ofstream(file) << "x";
  std::filesystem::create_directory(first.file("delta.so"));
  std::string const directories = first.path() + "::" + second.path();
  struct Case {
    char const* name;
    std::string path;
  };
  // For "alpha" the second directory has the preferred form alpha.so, but libalpha.so in the first
  // one wins: both forms are tried in one directory before the next is looked at.
  Case const cases[] = {
      {"alpha", first.file("libalpha.so")},  // the first directory that has one wins
      {"beta", first.file("beta.so")},       // NAME.so before libNAME.so
      {"gamma", second.file("libgamma.so")},
      {"delta", ""},  // a directory is no plugin
      {"epsilon", ""},
  };
  for (auto const& c : cases)
    EXPECT_EQ(Registry::find_plugin(c.name, directories), c.path) << c.name;
  EXPECT_EQ(Registry::find_plugin("alpha", ""), "");
  // A name with a slash is an error and not just an empty result, so a path given by mistake is
  // not reported as a plugin that was not found.
  EXPECT_EQ(error_of([&] { Registry::find_plugin("../alpha", directories); }),
            "plugin name '../alpha' must not hold a '/': name a plugin, not a path");
}

TEST(RegistryPlugins, ThePluginPathComesFromTheEnvironment) {
  // The last argument replaces any value the process was started with. An unset variable is then
  // expected to read as an empty path, not as an error.
  ASSERT_EQ(setenv("ZELK_PLUGIN_PATH", "/a:/b", 1), 0);
  EXPECT_EQ(Registry::plugin_path_from_environment(), "/a:/b");
  ASSERT_EQ(unsetenv("ZELK_PLUGIN_PATH"), 0);
  EXPECT_EQ(Registry::plugin_path_from_environment(), "");
}

TEST(RegistryThreads, ConcurrentLoadsOfOnePluginLoadItOnce) {
  Registry registry;
  zelk::register_builtin_kinds(registry);
  constexpr int kThreads = 4;
  std::promise<void> go;
  std::shared_future<void> const start = go.get_future().share();
  std::vector<std::thread> threads;
  // Each element starts at -1, meaning that the load has not returned. The type is int because
  // threads may write separate elements at once, which `std::vector<bool>` does not allow as its
  // elements share bytes.
  std::vector<int> loaded(kThreads, -1);
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.wait();
      try {
        loaded[t] = registry.load_plugin(kGreeting) ? 1 : 0;
        // A thread that gets false must still find the kind, so a load that meets another one in
        // progress may not return until that one has registered its kinds.
        if (!registry.has_node_kind("Greeting"))
          failures[t] = "a load returned before the kind was there";
      } catch (std::exception const& error) {
        failures[t] = error.what();
      }
    });
  }
  go.set_value();
  for (auto& thread : threads)
    thread.join();
  for (auto const& failure : failures)
    EXPECT_EQ(failure, "");
  // One of the four threads loads the plugin and the other three get false. A thread that threw
  // keeps its -1 and so upsets these counts as well.
  EXPECT_EQ(std::count(loaded.begin(), loaded.end(), 1), 1);
  EXPECT_EQ(std::count(loaded.begin(), loaded.end(), 0), kThreads - 1);
  EXPECT_EQ(registry.plugins(), std::vector<std::string>{kGreeting});
  EXPECT_EQ(origin_of(registry, "Greeting"), kGreeting);
}

}  // namespace

namespace {

// --- kinds from a plugin's static initialisers --------------------------------------------------

// False, after saying why on the standard error, when `got` is not `want`.
bool same(std::string const& what, std::string const& got, std::string const& want) {
  if (got == want)
    return true;
  std::fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", what.c_str(), got.c_str(), want.c_str());
  return false;
}

std::string joined(std::vector<std::string> const& names) {
  std::string text;
  for (auto const& name : names)
    text += (text.empty() ? "" : ",") + name;
  return text;
}

// Each case loads one plugin in a process of its own: the loader runs a library's static
// initialisers only the first time a process opens it, and the unmended loader ended the process.
TEST(RegistryPlugins, StaticRegistrationsOfAPluginJoinWithItsOtherKindsAllOrNone) {
  struct Case {
    char const* plugin;
    std::string message;
    // A kind the plugin registers from a static initialiser, which nothing may keep.
    char const* static_kind;
  };
  Case const cases[] = {
      {ZELK_TEST_STATIC_ONLY_PLUGIN,
       "plugin '" ZELK_TEST_STATIC_ONLY_PLUGIN "' has no registration entry point (ZELK_PLUGIN)",
       "StaticGreeting"},
      {ZELK_TEST_STATIC_CLASH_PLUGIN,
       "plugin '" ZELK_TEST_STATIC_CLASH_PLUGIN "': node kind 'NOP' is registered twice",
       "StaticGreeting2"},
      {ZELK_TEST_STATIC_THROWING_PLUGIN,
       "plugin '" ZELK_TEST_STATIC_THROWING_PLUGIN "': the static kind refuses to be made",
       "Greeting"},
  };
  for (auto const& c : cases) {
    ChildOutcome const outcome = in_child([&] {
      Registry registry;
      zelk::register_builtin_kinds(registry);
      std::vector<std::string> const before = node_names(registry);
      std::vector<std::string> const global_before = node_names(Registry::global());
      bool ok =
          same("the load's error", error_of([&] { registry.load_plugin(c.plugin); }), c.message);
      ok &= same("the loading registry", joined(node_names(registry)), joined(before));
      ok &= same("the global registry", joined(node_names(Registry::global())),
                 joined(global_before));
      ok &= same("the plugins", joined(registry.plugins()), "");
      // A kind left behind would make its definition with the code of the unloaded plugin.
      ok &= same("making the static kind", error_of([&] {
                                             Registry::global().make_node(c.static_kind);
                                           }).substr(0, std::string("unknown node kind").size()),
                 "unknown node kind");
      ok &= same("the builtin NOP's origin", origin_of(Registry::global(), "NOP"), "builtin");
      return ok;
    });
    EXPECT_EQ(outcome.status, 0) << c.plugin << "\n" << outcome.err;
  }

  // Where none of its names is taken, the static kind and the entry point's kind load together.
  ChildOutcome const whole = in_child([] {
    Registry registry;
    bool ok = same("the load's error", error_of([&] {
                     if (!registry.load_plugin(ZELK_TEST_STATIC_CLASH_PLUGIN))
                       throw RuntimeError("not loaded");
                   }),
                   "(no error)");
    ok &= same("the kinds", joined(node_names(registry)), "NOP,StaticGreeting2");
    ok &= same("NOP's origin", origin_of(registry, "NOP"), ZELK_TEST_STATIC_CLASH_PLUGIN);
    ok &= same("NOP's description", registry.describe("NOP").description,
               "a greeting under a builtin name");
    ok &= same("the global NOP's origin", origin_of(Registry::global(), "NOP"), "builtin");
    return ok;
  });
  EXPECT_EQ(whole.status, 0) << whole.err;
}

// --- a plugin whose other static initialiser throws ---------------------------------------------

// A host's own terminate handler, set before a load: it runs after the library's line, and learns
// which plugin was being opened.
[[noreturn]] void host_terminate() {
  char const* const plugin = Registry::plugin_being_loaded();
  std::string const text =
      std::string("the host's terminate handler, in the load of ") + (plugin ? plugin : "nothing");
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  _exit(42);
}

// The process cannot go on (the exception would unwind through the loader), but before it ends
// the plugin is named and what escaped is said; then the handler from before takes over.
TEST(RegistryPlugins, AThrowFromAStaticInitialiserNamesThePluginBeforeTheProcessEnds) {
  std::string const plugin = ZELK_TEST_INITIALISER_THROWING_PLUGIN;
  std::string const named = "zelk: plugin '" + plugin + "' cannot be loaded: a static initialiser ";
  // What the child writes first; the default handler's own words follow, which belong to the
  // standard library, while the host's handler is all there is after the line.
  struct Case {
    char const* what;
    bool throw_an_int;
    bool host_handler;
    int status;
    std::string err_begins;
  };
  Case const cases[] = {
      {"a std::exception, the default handler", false, false, 128 + SIGABRT,
       named + "threw: the plugin's settings cannot be read; the process cannot go on\n"
               "terminate called"},
      {"an int, the default handler", true, false, 128 + SIGABRT,
       named + "threw something that is not a std::exception; the process cannot go on\n"
               "terminate called"},
      {"a std::exception, the host's handler", false, true, 42,
       named +
           "threw: the plugin's settings cannot be read; the process cannot go on\n"
           "the host's terminate handler, in the load of " +
           plugin + "\n"},
  };
  for (auto const& c : cases) {
    ChildOutcome const outcome = in_child([&] {
      // The default action for the handler to end in, whatever a sanitizer's runtime installed.
      signal(SIGABRT, SIG_DFL);
      if (c.throw_an_int)
        setenv("ZELK_TEST_THROW_AN_INT", "1", 1);
      if (c.host_handler)
        std::set_terminate(host_terminate);
      Registry registry;
      registry.load_plugin(plugin);
      return false;
    });
    EXPECT_EQ(outcome.status, c.status) << c.what << "\n" << outcome.err;
    EXPECT_EQ(outcome.err.substr(0, c.err_begins.size()), c.err_begins) << c.what;
    if (c.host_handler) {
      EXPECT_EQ(outcome.err, c.err_begins);
    }
  }
}

// Outside the loader nothing of the library's stays in place: the host's terminate handler is
// its own again after every load, from however many threads, and no plugin is being loaded.
TEST(RegistryPlugins, LoadsGiveTheTerminateHandlerBack) {
  std::terminate_handler const before = std::set_terminate(host_terminate);
  EXPECT_EQ(Registry::plugin_being_loaded(), nullptr);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (std::size_t t = 0; t < failures.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Registry registry;
        if (!registry.load_plugin(ZELK_TEST_GREETING_PLUGIN))
          failures[t] = "a fresh registry did not load the greeting plugin";
      }
    });
  for (auto& thread : threads)
    thread.join();
  for (auto const& failure : failures)
    EXPECT_EQ(failure, "");
  EXPECT_EQ(std::get_terminate(), host_terminate);
  EXPECT_EQ(Registry::plugin_being_loaded(), nullptr);
  std::set_terminate(before);
}

// --- suggestions for long names ------------------------------------------------------------------

TEST(RegistryErrors, TheSuggestionForAHugeNameComesAtOnce) {
  // Comparing whole names, two names of 200,000 characters take minutes; the child is given
  // far less.
  ChildOutcome const outcome = in_child(
      [] {
        std::string const name = "Alpha" + std::string(200000, 'x');
        std::string const other = "Alpha" + std::string(200000, 'y');
        return same("the suggestion", joined(zelk::nearest_names(name, {"NOP", other, "Sleep"}, 1)),
                    other);
      },
      std::chrono::seconds(20));
  EXPECT_EQ(outcome.status, 0) << outcome.err.substr(0, 300);
}

// --- the crash report ----------------------------------------------------------------------------

// The host's own handler, which the report hands the signal on to.
void host_handler(int) {
  char const text[] = "the host's handler\n";
  (void)!write(2, text, sizeof text - 1);
  _exit(42);
}

TEST(CrashReport, AFaultOutsideAStepIsSaidAndHandedOnToTheDispositionBefore) {
  ChildOutcome const outcome = in_child([] {
    struct sigaction action {};
    action.sa_handler = host_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    zelk::install_crash_report();
    zelk::install_crash_report();
    if (!zelk::crash_report_installed())
      return false;
    raise(SIGSEGV);
    return false;
  });
  EXPECT_EQ(outcome.status, 42) << outcome.err;
  EXPECT_EQ(outcome.err,
            "zelk: fatal signal 11 (SIGSEGV), outside the step of any node\n"
            "the host's handler\n");
}

// A small host in a child process: the crash report installed, the crashing plugin's kind in a
// nested network. The report names the node by its path, and the child dies of the fault.
TEST(CrashReport, AFaultInAStepNamesTheNodeItsKindAndThePlugin) {
  std::string const plugin = ZELK_TEST_CRASHING_PLUGIN;
  ChildOutcome const outcome = in_child([&] {
    // The default action for the report to hand the fault on to, whatever a sanitizer's runtime
    // installed.
    signal(SIGSEGV, SIG_DFL);
    zelk::install_crash_report();
    Registry& registry = Registry::global();
    registry.load_plugin(plugin);
    zelk::Network network(new nodes_test::FunctionNet([&](zelk::Network& outer) {
                            outer.create_network(
                                new nodes_test::FunctionNet([&](zelk::Network& inner) {
                                  zelk::Node* crash = inner.create_node(
                                      registry.make_node("Crash"),
                                      registry.make_dispatcher("OneShot", "crash"), "crash");
                                  zelk::Node* sink = inner.create_node(
                                      registry.make_node("CollectData"),
                                      registry.make_dispatcher("TriggeredOneShot", "sink"), "sink");
                                  *sink << zelk::Input("INPUT", (*crash)["OUTPUT"]);
                                }),
                                nullptr, "filters");
                          }),
                          "host");
    network.execute();
    return false;
  });
  EXPECT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
  EXPECT_EQ(outcome.err,
            "zelk: fatal signal 11 (SIGSEGV) in the step of node 'filters/crash' (kind Crash)\n"
            "zelk: the kind Crash comes from the plugin " +
                plugin +
                "\n"
                "zelk: a core dump, or the program run under gdb, shows where the step failed\n");
}

// What a host's handler that asked for the details saw of a fault, and where it jumps back to.
sigjmp_buf _recover;
int volatile _seen_code = 0;
void* volatile _seen_address = nullptr;

void recovering_host_handler(int, siginfo_t* info, void*) {
  _seen_code = info->si_code;
  _seen_address = info->si_addr;
  siglongjmp(_recover, 1);
}

// Writes to `address`, which faults; the host's handler jumps back here. Whether the handler
// saw the fault's own code and address.
bool fault_and_recover(std::uintptr_t address, int code) {
  _seen_code = 0;
  _seen_address = nullptr;
  if (sigsetjmp(_recover, 1) == 0) {
    *reinterpret_cast<int volatile*>(address) = 1;
    std::fprintf(stderr, "no fault\n");
    return false;
  }
  if (_seen_code != code || _seen_address != reinterpret_cast<void*>(address)) {
    std::fprintf(stderr, "the host's handler saw si_code %d and address %p\n", _seen_code,
                 _seen_address);
    return false;
  }
  std::fprintf(stderr, "recovered\n");
  return true;
}

// A host that recovers from faults with its own handler, installed before the report: the
// handler sees each fault as the kernel raised it, and the report stays for the next fault.
TEST(CrashReport, AHostHandlerSeesTheFaultAndTheReportStaysWhenItRecovers) {
  long const page = sysconf(_SC_PAGESIZE);
  void* const closed =
      mmap(nullptr, static_cast<std::size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(closed, MAP_FAILED);
  struct Case {
    char const* what;
    std::uintptr_t address;
    int code;
  };
  // Not null: a sanitizer would stop at a store through a null pointer before the fault.
  Case const cases[] = {
      {"an address that is not mapped", 16, SEGV_MAPERR},
      {"a page that may not be written", reinterpret_cast<std::uintptr_t>(closed), SEGV_ACCERR},
  };
  std::string const report = "zelk: fatal signal 11 (SIGSEGV), outside the step of any node\n";
  for (auto const& c : cases) {
    ChildOutcome const outcome = in_child([&] {
      struct sigaction action {};
      action.sa_sigaction = recovering_host_handler;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_SIGINFO;
      sigaction(SIGSEGV, &action, nullptr);
      zelk::install_crash_report();
      return fault_and_recover(c.address, c.code) && fault_and_recover(c.address, c.code);
    });
    EXPECT_EQ(outcome.status, 0) << c.what << "\n" << outcome.err;
    EXPECT_EQ(outcome.err, report + "recovered\n" + report + "recovered\n") << c.what;
  }
  munmap(closed, static_cast<std::size_t>(page));
}

// Never reached: keeps the recursion below from being endless to the compiler.
int volatile _depth_limit = INT_MAX;

// Takes a few pages of stack per call, until the thread's stack ends.
__attribute__((noinline)) int deeper(int depth) {
  char volatile frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == _depth_limit)
    return 0;
  return deeper(depth + 1) + frame[0];
}

class Overflow : public NodeDef {
 public:
  Overflow() : NodeDef("RegistryTestOverflow") {
    *this << Terminal::in("VALUE", "ignored").def(zelk::data(1));
    *this >> Terminal::out("OUTPUT", "never pushed");
  }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    return deeper(0) != 0;
  }
};

// A step that overflows its stack leaves no room on it for a handler: the report runs on the
// dispatcher thread's own signal stack, and the child still dies of the fault.
TEST(CrashReport, AStepThatOverflowsItsStackIsNamed) {
  ChildOutcome const outcome = in_child([] {
    // The default action for the report to end in, whatever a sanitizer's runtime installed.
    signal(SIGSEGV, SIG_DFL);
    zelk::install_crash_report();
    Registry& registry = Registry::global();
    registry.add_node_kind<Overflow>("overflows its stack in its step");
    zelk::Network network(
        new nodes_test::FunctionNet([&](zelk::Network& net) {
          zelk::Node* deep = net.create_node(registry.make_node("RegistryTestOverflow"),
                                             registry.make_dispatcher("OneShot", "deep"), "deep");
          zelk::Node* sink =
              net.create_node(registry.make_node("CollectData"),
                              registry.make_dispatcher("TriggeredOneShot", "sink"), "sink");
          *sink << zelk::Input("INPUT", (*deep)["OUTPUT"]);
        }),
        "host");
    network.execute();
    return false;
  });
  EXPECT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
  EXPECT_EQ(outcome.err,
            "zelk: fatal signal 11 (SIGSEGV) in the step of node 'deep' (kind "
            "RegistryTestOverflow)\n"
            "zelk: a core dump, or the program run under gdb, shows where the step failed\n");
}

// --- rules of inputs -----------------------------------------------------------------------------

// A definition that takes the host kind's name but is another type.
class HostKindNamesake : public NodeDef {
 public:
  HostKindNamesake() : NodeDef("RegistryTestHostKind") {
    *this << Terminal::in("ZETA", "").def(zelk::data(3));
  }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return false; }
};

TEST(RegistryRules, ARuleIsStoredReplacedAndDescribedBesideTheDescription) {
  Registry registry;
  registry.add_node_kind<HostKind>("d");
  EXPECT_TRUE(registry.input_rule("RegistryTestHostKind", "ZETA").allows_all());
  registry.set_input_rule("RegistryTestHostKind", "ZETA",
                          zelk::ValueRule::of_range(0, 5, "s", "how long"));
  zelk::ValueRule rule = registry.input_rule("RegistryTestHostKind", "ZETA");
  EXPECT_EQ(rule.range_text(), "0 .. 5");
  EXPECT_EQ(rule.unit, "s");
  EXPECT_EQ(rule.help, "how long");
  EXPECT_EQ(rule.problem(zelk::data(7)), "7 is above the maximum 5");

  // A later rule replaces the whole of the earlier one.
  zelk::ValueRule choices;
  choices.choices = {zelk::data(1), zelk::data(3)};
  registry.set_input_rule("RegistryTestHostKind", "ZETA", choices);
  rule = registry.input_rule("RegistryTestHostKind", "ZETA");
  EXPECT_FALSE(rule.min);
  EXPECT_EQ(rule.unit, "");
  EXPECT_EQ(rule.range_text(), "one of: 1, 3");

  zelk::KindInfo const info = registry.describe("RegistryTestHostKind");
  ASSERT_EQ(info.terminals.size(), 4u);
  EXPECT_EQ(info.terminals[0].name, "ALPHA");
  EXPECT_TRUE(info.terminals[0].rule.allows_all());
  EXPECT_EQ(info.terminals[0].description, "a \"quoted\" text");
  EXPECT_EQ(info.terminals[2].name, "ZETA");
  EXPECT_EQ(info.terminals[2].rule.range_text(), "one of: 1, 3");
  EXPECT_EQ(info.terminals[2].description, "");
  // Unknown names have no rule.
  EXPECT_TRUE(registry.input_rule("RegistryTestHostKind", "NOPE").allows_all());
  EXPECT_TRUE(registry.input_rule("Nope", "ZETA").allows_all());
}

TEST(RegistryRules, AnUnknownKindOrInputIsRefusedAndNothingIsStored) {
  Registry registry;
  registry.add_node_kind<HostKind>("d");
  registry.add_node_kind<Other>("d");
  struct Case {
    char const* kind;
    char const* input;
    char const* message;
  };
  Case const cases[] = {
      {"RegistryTestHostKnd", "ZETA",
       "unknown node kind 'RegistryTestHostKnd' (nearest: RegistryTestHostKind, Other)"},
      {"RegistryTestHostKind", "OUT",
       "node kind 'RegistryTestHostKind' has no input 'OUT' (its inputs: ALPHA, MIDDLE, ZETA)"},
      {"Other", "INPUT", "node kind 'Other' has no input 'INPUT' (it has no inputs)"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(error_of([&] {
                registry.set_input_rule(c.kind, c.input, zelk::ValueRule::of_range(0, 1, "", ""));
              }),
              c.message);
    EXPECT_TRUE(registry.input_rule(c.kind, c.input).allows_all()) << c.kind;
  }
  EXPECT_EQ(error_of([] { Registry().set_input_rule("X", "Y", {}); }),
            "unknown node kind 'X' (none is registered)");
}

TEST(RegistryRules, RulesGoOnlyToDefinitionsOfTheRegisteredType) {
  Registry registry;
  registry.add_node_kind<HostKind>("d");
  std::unique_ptr<NodeDef> const made(registry.make_node("RegistryTestHostKind"));
  HostKindNamesake const namesake;
  Other const other;
  EXPECT_TRUE(registry.input_rules_for(*made).empty());
  registry.set_input_rule("RegistryTestHostKind", "ZETA", zelk::ValueRule::of_range(0, 5, "", ""));
  registry.set_input_rule("RegistryTestHostKind", "ALPHA", zelk::ValueRule::of_range(0, 1, "", ""));
  auto const rules = registry.input_rules_for(*made);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules.at("ZETA").range_text(), "0 .. 5");
  // Another type under the same name, and a kind without rules, get none.
  EXPECT_TRUE(registry.input_rules_for(namesake).empty());
  EXPECT_TRUE(registry.input_rules_for(other).empty());
}

TEST(RegistryRules, APluginsRulesComeAlongWithItsKinds) {
  Registry registry;
  ASSERT_TRUE(registry.load_plugin(kGreeting));
  EXPECT_EQ(registry.input_rule("Greeting", "NAME").help, "the name that follows \"hello, \"");
  EXPECT_EQ(registry.describe("Greeting").terminals.at(0).rule.help,
            "the name that follows \"hello, \"");
  // The type learnt in the plugin's registration tells the plugin's definitions apart.
  std::unique_ptr<NodeDef> const made(registry.make_node("Greeting"));
  EXPECT_EQ(registry.input_rules_for(*made).count("NAME"), 1u);
}

// What the builtin kinds' settings take: the table of the guide.
TEST(RegistryRules, TheBuiltinSettingsHaveRulesAndTheirTerminalsNoDescription) {
  struct Case {
    char const* kind;
    char const* input;
    char const* range;
    char const* unit;
  };
  Case const cases[] = {
      {"Sleep", "SECONDS", "at least 0", "s"}, {"Sleep", "INTERRUPT_CYCLE", "", "ms"},
      {"Sleep", "USE_INPUT_OUTPUT", "", ""},   {"Delay", "DELAY", "", "iterations"},
      {"IterCount", "SYNCHRONOUS", "", ""},    {"Iterate", "MAX_ITER", "", "firings"},
      {"Constant", "VALUE", "", ""},           {"InputStream", "INPUT", "", ""},
  };
  Registry& registry = Registry::global();
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "." + c.input);
    zelk::ValueRule const rule = registry.input_rule(c.kind, c.input);
    EXPECT_EQ(rule.range_text(), c.range);
    EXPECT_EQ(rule.unit, c.unit);
    EXPECT_FALSE(rule.help.empty());
    EXPECT_EQ(rule.help.find('\n'), std::string::npos);
    std::unique_ptr<NodeDef> const made(registry.make_node(c.kind));
    EXPECT_EQ(registry.input_rules_for(*made).count(c.input), 1u);
  }
  for (auto const& kind : registry.node_kinds()) {
    if (kind.origin != "builtin")
      continue;
    for (auto const& terminal : registry.describe(kind.name).terminals)
      EXPECT_EQ(terminal.description, "") << kind.name << "." << terminal.name;
  }
}

// A running or idle network refuses through the rules only what the nodes could never use: the
// values they took before still go.
TEST(RegistryRules, TheBuiltinBoundsRefuseOnlyWhatNoNodeCouldUse) {
  zelk::Network network(
      new zelk_test::Built([](zelk::Network& net, zelk::DataSourceMap&, zelk::DataSinkMap&) {
        *net.create_node(new zelk::node::Sleep, new zelk::dispatch::OneShot("s"), "nap")
            << zelk::Input("SECONDS", 0.5f) << zelk::Input("INTERRUPT_CYCLE", 10);
        *net.create_node(new zelk::node::Delay, new zelk::dispatch::OneShot("d"), "shift")
            << zelk::Input("DELAY", 2);
        *net.create_node(new zelk::node::Iterate, new zelk::dispatch::OneShot("i"), "loop")
            << zelk::Input("MAX_ITER", 3);
      }),
      "net");
  struct Case {
    char const* path;
    zelk::data value;
    char const* error;  // empty: taken
  };
  Case const cases[] = {
      {"nap.SECONDS", zelk::data(0.0), ""},
      {"nap.SECONDS", zelk::data(0.00001), ""},
      {"nap.SECONDS", zelk::data(-0.5), "setting 'nap.SECONDS': -0.5 is below the minimum 0"},
      {"nap.INTERRUPT_CYCLE", zelk::data(0), ""},
      {"nap.INTERRUPT_CYCLE", zelk::data(-1), ""},
      {"shift.DELAY", zelk::data(-3), ""},
      {"shift.DELAY", zelk::data(0), ""},
      {"loop.MAX_ITER", zelk::data(-1), ""},
      {"loop.MAX_ITER", zelk::data(0), ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.path);
    std::string const error =
        zelk_test::text_of_error([&] { network.set_setting(c.path, c.value); });
    if (*c.error == '\0') {
      EXPECT_EQ(error, "(no error)");
      // SECONDS holds a float: the value comes back as near as a float holds it.
      EXPECT_FLOAT_EQ(network.value_of(c.path).as<float>(), c.value.as<float>());
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace
