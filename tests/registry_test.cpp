// The registry of node and dispatcher kinds: the builtins by name, the errors for unknown and
// repeated kinds, a host kind registered by the macro, what `describe` reads from a kind, and
// lookups from several threads at once.
#include <zelk/zelk-lib.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

using zelk::NodeDef;
using zelk::Registry;
using zelk::RuntimeError;
using zelk::Terminal;

namespace {

// A host kind with a mix of terminals, declared out of name order.
class HostKind : public NodeDef {
 public:
  HostKind() : NodeDef("RegistryTestHostKind") {
    *this << Terminal::in("ZETA", "").def(zelk::data(3)).async(true);
    *this << Terminal::in("ALPHA", "a \"quoted\" text").def(zelk::data(std::string("x y")));
    *this << Terminal::in("MIDDLE", "no default");
    *this >> Terminal::out("OUT", "what it pushes");
  }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return false; }
};

ZELK_REGISTER_NODE(HostKind, "a host kind of the registry test");

class Other : public NodeDef {
 public:
  Other() : NodeDef("Other") {}
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return false; }
};

std::string error_of(std::function<void()> const& action) {
  try {
    action();
  } catch (RuntimeError const& error) {
    return error.what();
  }
  return "(no error)";
}

Registry::NodeFactory factory_of_other() {
  return [] { return static_cast<NodeDef*>(new Other); };
}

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
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->name(), name);
  }
}

TEST(RegistryBuiltins, DispatcherKindsMakeTheirDispatcherWithTheGivenName) {
  struct Case {
    char const* kind;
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
  EXPECT_EQ(registry.dispatcher_kinds().size(), std::size(cases));
  for (auto const& c : cases) {
    std::unique_ptr<zelk::dispatch::BaseDispatcher> made(registry.make_dispatcher(c.kind, "d1"));
    ASSERT_NE(made, nullptr) << c.kind;
    zelk::dispatch::BaseDispatcher const& dispatcher = *made;
    EXPECT_EQ(typeid(dispatcher), c.type) << c.kind;
    EXPECT_EQ(made->name(), "d1");
  }
  for (auto const& kind : registry.dispatcher_kinds())
    EXPECT_FALSE(kind.description.empty()) << kind.name;
}

TEST(RegistryErrors, UnknownKindsNameTheNearestRegisteredOnes) {
  Registry registry;
  EXPECT_EQ(error_of([&] { registry.make_node("Alpa"); }),
            "unknown node kind 'Alpa' (none is registered)");
  for (char const* name : {"Gamma", "Beta", "Alps", "Alpha"})
    registry.add_node_kind(name, "d", factory_of_other());
  registry.add_dispatcher_kind("Each", "d", [](std::string const& name) {
    return static_cast<zelk::dispatch::BaseDispatcher*>(new zelk::dispatch::OneShot(name));
  });
  // Alpha and Alps are one edit away (case is ignored), Beta three, Gamma four.
  EXPECT_EQ(error_of([&] { registry.make_node("alpa"); }),
            "unknown node kind 'alpa' (nearest: Alpha, Alps, Beta)");
  EXPECT_EQ(error_of([&] { registry.describe("Gama"); }),
            "unknown node kind 'Gama' (nearest: Gamma, Beta, Alpha)");
  EXPECT_EQ(error_of([&] { registry.make_dispatcher("Eahc", "n"); }),
            "unknown dispatcher kind 'Eahc' (nearest: Each)");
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
  EXPECT_EQ(error_of([&] { registry.add_node_kind<Other>("third"); }),
            "node kind 'Other' is registered twice");
  EXPECT_FALSE(registry.try_add_node_kind("Other", "fourth", factory_of_other()));
  ASSERT_EQ(registry.node_kinds().size(), 1u);
  EXPECT_EQ(registry.node_kinds()[0].description, "first");

  auto const one_shot = [](std::string const& name) {
    return static_cast<zelk::dispatch::BaseDispatcher*>(new zelk::dispatch::OneShot(name));
  };
  registry.add_dispatcher_kind("Each", "d", one_shot);
  EXPECT_EQ(error_of([&] { registry.add_dispatcher_kind("Each", "d", one_shot); }),
            "dispatcher kind 'Each' is registered twice");
  EXPECT_EQ(error_of([] { zelk::register_builtin_kinds(Registry::global()); }),
            "node kind 'AND' is registered twice");
}

// Numbered terminals list by number, not by text: "INPUT2" before "INPUT10".
TEST(RegistryHostKinds, DescribeListsNumberedTerminalsByNumber) {
  zelk::KindInfo const info = Registry::global().describe("AND");
  std::vector<std::string> names;
  for (zelk::TerminalInfo const& terminal : info.terminals)
    names.push_back(terminal.name);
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
  struct Expected {
    char const* name;
    Terminal::Direction direction;
    bool has_default;
    char const* text;
    char const* type;
    bool synchronous;
    char const* description;
  };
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

TEST(RegistryHostKinds, AFactoryMayUseTheRegistry) {
  // Factories run without the registry's lock: one that looks into its own registry returns.
  Registry registry;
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
  std::promise<void> go;
  std::shared_future<void> const start = go.get_future().share();
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.wait();
      for (int round = 0; round < kRounds; ++round) {
        // Each thread adds kinds of its own while the others read.
        registry.add_node_kind("Other" + std::to_string(t) + "_" + std::to_string(round), "d",
                               factory_of_other());
        std::unique_ptr<NodeDef> made(registry.make_node("Constant"));
        std::unique_ptr<zelk::dispatch::BaseDispatcher> dispatcher(
            registry.make_dispatcher("Repeat", "r"));
        if (made->name() != "Constant" || registry.describe("Sleep").terminals.size() != 6 ||
            registry.node_kinds().empty() || !registry.has_dispatcher_kind("OneShot"))
          failures[t] = "a lookup gave a wrong answer";
      }
    });
  }
  go.set_value();
  for (auto& thread : threads)
    thread.join();
  for (auto const& failure : failures)
    EXPECT_EQ(failure, "");
  EXPECT_EQ(registry.node_kinds().size(), 19u + kThreads * kRounds);
}

}  // namespace
