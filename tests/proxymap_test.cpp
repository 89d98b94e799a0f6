// Proxy maps, their two views and the node factories: ordering, ownership, on-demand creation
// before a run and the two lookup messages.
#include <zelk/dataproxy-map.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <zelk/error.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/network.h>
#include <zelk/node.h>
#include <zelk/nodedef.h>
#include <zelk/queueing-dataproxy.h>

#include "node_fixtures.h"

namespace {

using zelk::data;
using zelk::DataProxy;
using zelk::DataProxyMap;
using zelk::DataSink;
using zelk::DataSource;
using zelk::ForwardingDataProxy;
using zelk::QueueingDataProxy;
using zelk::RuntimeError;
using zelk_test::text_of_error;

// A proxy that counts its live instances, to show what a map owns and discards.
class CountedProxy : public ForwardingDataProxy {
 public:
  // Every constructor run adds one and the destructor takes one away, so the counter matches the
  // proxies alive only while instances are made through this constructor and destroyed normally.
  CountedProxy(zelk::BaseNode* node, std::string const& name) : ForwardingDataProxy(node, name) {
    ++live();
  }
  ~CountedProxy() override { --live(); }
  // A function-local static gives all instances one counter. It is never reset, so a test that
  // checks absolute numbers relies on no proxy of this type being left over from elsewhere.
  static std::atomic<int>& live() {
    static std::atomic<int> n{0};
    return n;
  }
};

// Throws before any proxy exists, so a caller has nothing to store and nothing to free.
class FailingFactory : public zelk::DataProxyFactory {
 public:
  DataProxy* create(zelk::BaseNode*, std::string const&) override {
    throw RuntimeError("factory failed");
  }
};

// Inputs "IN" and "K", output "OUT".
class TwoInputsDef : public zelk::NodeDef {
 public:
  // `<<` declares inputs and `>>` outputs; the fixture tests look these names up in the node's two
  // maps.
  TwoInputsDef() : NodeDef("Two") {
    *this << zelk::Terminal::in("IN", "") << zelk::Terminal::in("K", "");
    *this >> zelk::Terminal::out("OUT", "");
  }
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return true; }
  void reset() override {}
};

TEST(ProxyMap, NamesInByteOrderAndAddKeepsTheFirstProxy) {
  // Declared outside the inner block so that it outlives the map built on it, while the block's
  // end destroys the map before the final count is read.
  zelk::TypedDataProxyFactory<CountedProxy> factory;
  {
    std::unique_ptr<DataProxyMap> map(DataProxyMap::create(factory, nullptr));
    // Names go in unsorted. Upper case sorts before lower case in byte order ('Z' is 0x5A, 'a' is
    // 0x61), which puts "Zeta" ahead of "alpha".
    for (char const* name : {"beta", "alpha", "gamma", "Zeta"})
      map->add(name);
    EXPECT_EQ(map->names(), (std::vector<std::string>{"Zeta", "alpha", "beta", "gamma"}));

    // "alpha" is already there from the loop, so this call is a repeat too: six calls to `add` for
    // four names must leave four entries and four live proxies.
    DataProxy* first = map->add("alpha");
    EXPECT_EQ(map->add("alpha"), first);
    EXPECT_EQ(map->count(), 4u);
    EXPECT_EQ(CountedProxy::live().load(), 4) << "the second proxy made for a name is discarded";
    EXPECT_TRUE(map->has("beta"));
    EXPECT_FALSE(map->has("delta"));
  }
  EXPECT_EQ(CountedProxy::live().load(), 0) << "the map deletes the proxies it owns";
}

// A plain "all closed" over no entries would come out true; the map has to answer false here, so
// that having no proxies is not mistaken for having finished.
TEST(ProxyMap, EmptyMapIsNeitherClosedNorReady) {
  std::unique_ptr<DataProxyMap> map(DataProxyMap::create(zelk::_input_dataproxy_factory, nullptr));
  EXPECT_FALSE(map->is_all_source_closed());
  EXPECT_FALSE(map->is_all_sink_closed());
  EXPECT_EQ(map->count_ready_source(), 0u);
  EXPECT_EQ(map->count_ready_sink(), 0u);
  EXPECT_FALSE(map->is_running());
}

TEST(ProxyMap, FactoryFailurePropagatesAndStoresNothing) {
  FailingFactory factory;
  std::unique_ptr<DataProxyMap> map(DataProxyMap::create(factory, nullptr));
  EXPECT_EQ(text_of_error([&] { map->add("X"); }), "factory failed");
  // Indexing a view of an idle map creates the missing entry, so it reaches the factory by a
  // second route; the exception must pass through that route unchanged as well.
  EXPECT_EQ(text_of_error([&] { map->as_datasource_map()["X"]; }), "factory failed");
  EXPECT_FALSE(map->has("X"));
  EXPECT_EQ(map->count(), 0u);
}

TEST(ProxyMap, CountsAndClosureThroughMapAndViews) {
  std::unique_ptr<DataProxyMap> map(DataProxyMap::create(zelk::_input_dataproxy_factory, nullptr));
  // The cast gives access to `push` and `close` on the concrete queue, and the asserts below stop
  // the test before a null pointer is used.
  auto* a = dynamic_cast<QueueingDataProxy*>(map->add("A"));
  auto* b = dynamic_cast<QueueingDataProxy*>(map->add("B"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto& sources = map->as_datasource_map();
  auto& sinks = map->as_datasink_map();

  // Two values fill A and leave B empty. A is then the one source with something to read, and B
  // the one sink with room, so each count is 1 for a different proxy.
  a->push(data(1));
  a->push(data(2));
  EXPECT_EQ(map->count_ready_source(), 1u);
  EXPECT_EQ(sources.count_ready(), 1u);
  EXPECT_EQ(map->count_ready_sink(), 1u) << "A is full";
  EXPECT_EQ(sinks.count_ready(), 1u);

  // With A closed and B still open the answer must be false; it turns true only once B closes too.
  // Nothing was ever read from A, so its two pushed values do not keep the map from counting as
  // closed.
  a->close();
  EXPECT_FALSE(sources.is_all_closed());
  b->close();
  EXPECT_TRUE(map->is_all_source_closed());
  EXPECT_TRUE(map->is_all_sink_closed());
  EXPECT_TRUE(sources.is_all_closed());
  EXPECT_TRUE(sinks.is_all_closed());

  EXPECT_EQ(sources.count(), 2u);
  EXPECT_EQ(sinks.names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(sinks.has("B"));
}

TEST(ProxyMap, ViewsHandOutTheMatchingPartOfTheProxy) {
  std::unique_ptr<DataProxyMap> map(DataProxyMap::create(zelk::_input_dataproxy_factory, nullptr));
  DataProxy* p = map->add("IN");
  // The casts turn the proxy pointer into the address of its source or sink part, which may differ
  // from the address of the whole proxy, so the views are compared with the converted pointer.
  EXPECT_EQ(&map->as_datasource_map()["IN"], static_cast<DataSource*>(p));
  EXPECT_EQ(&map->as_datasource_map().query("IN"), static_cast<DataSource*>(p));
  EXPECT_EQ(&map->as_datasink_map()["IN"], static_cast<DataSink*>(p));
  EXPECT_EQ(&map->as_datasink_map().add("IN"), static_cast<DataSink*>(p));
  EXPECT_EQ((*map)["IN"], p);
}

// The map and its views are objects, as the library's classes are: host code may hold them as
// one and print them.
static_assert(std::is_base_of_v<zelk::object, zelk::DataMapImpl<DataProxy, DataProxyMap>>);
static_assert(std::is_base_of_v<zelk::object,
                                zelk::DataProxyMapImplWrapper<DataSource, zelk::DataSourceMap>>);
static_assert(
    std::is_base_of_v<zelk::object, zelk::DataProxyMapImplWrapper<DataSink, zelk::DataSinkMap>>);

TEST(ProxyMap, TheMapAndItsViewsAreObjectsThatWriteObject) {
  std::unique_ptr<DataProxyMap> map(DataProxyMap::create(zelk::_input_dataproxy_factory, nullptr));
  auto text = [](zelk::object const* o) {
    std::ostringstream os;
    os << *o;
    return os.str();
  };
  // A dynamic_cast that cannot reach the base yields null, so the asserts must come before `text`
  // dereferences the pointers.
  zelk::object const* const whole = dynamic_cast<zelk::object const*>(map.get());
  zelk::object const* const sources = dynamic_cast<zelk::object const*>(&map->as_datasource_map());
  zelk::object const* const sinks = dynamic_cast<zelk::object const*>(&map->as_datasink_map());
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(sources, nullptr);
  ASSERT_NE(sinks, nullptr);
  EXPECT_EQ(text(whole), "object");
  EXPECT_EQ(text(sources), "object");
  EXPECT_EQ(text(sinks), "object");
}

TEST(ProxyMap, RunningFollowsTheProxies) {
  std::unique_ptr<DataProxyMap> map(DataProxyMap::create(zelk::_output_dataproxy_factory, nullptr));
  auto* impl = dynamic_cast<zelk::DataProxyMapImpl*>(map.get());
  ASSERT_NE(impl, nullptr);
  map->add("A");
  DataProxy* b = map->add("B");
  EXPECT_FALSE(map->is_running());
  // The flag is set on the proxy itself, with no owner node involved: A stays idle, B runs, and
  // the map as a whole reports running.
  b->set_running(true);
  EXPECT_TRUE(map->is_running()) << "one running proxy is enough";
  // This downcast is not checked at run time; it holds only as long as the map's source view
  // really is this wrapper type.
  auto& source_view = static_cast<zelk::DataProxyMapImplWrapper<DataSource, zelk::DataSourceMap>&>(
      map->as_datasource_map());
  EXPECT_TRUE(source_view.is_running());
}

// The maps of a real node: on-demand creation before it runs, the two messages after.
class NodeMaps : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so names created in one test never show up in
  // another. The name "N" appears in the expected error texts.
  zelk::Node node{new TwoInputsDef, nullptr, "N"};
};

TEST_F(NodeMaps, FactoriesMakeQueuesForInputsAndForwardersForOutputs) {
  // `query` does not create on an input map, so finding "IN" shows that the node made proxies for
  // its terminals before `initialize`.
  EXPECT_NE(dynamic_cast<QueueingDataProxy*>(node.input_map().query("IN")), nullptr);
  EXPECT_NE(dynamic_cast<ForwardingDataProxy*>(node.output_map().query("OUT")), nullptr);
}

TEST_F(NodeMaps, BeforeRunningAMissingNameIsCreated) {
  auto& sources = node.input_map().as_datasource_map();
  DataSource& made = sources["NEW"];
  EXPECT_NE(dynamic_cast<QueueingDataProxy*>(&made), nullptr) << "of the input factory's type";
  EXPECT_TRUE(node.input_map().has("NEW"));
  // `get` after the creation must return the same object, not a second proxy under the name.
  EXPECT_EQ(&sources.get("NEW"), &made);
  EXPECT_EQ(text_of_error([&] { sources.query("OTHER"); }),
            "Data with name 'OTHER' not found in node 'N'.")
      << "query never creates";
  EXPECT_EQ(text_of_error([&] { node.input_map().query("OTHER"); }),
            "Data with name 'OTHER' not found in node 'N'.");
}

TEST_F(NodeMaps, WhileRunningAMissingNameFails) {
  node.initialize();
  // Indexing and `get` fail with this text while the node runs, whereas `query` on the source view
  // keeps its own "Data with name" text; the checks below tell the two apart.
  std::string const running_error = "DataSource/Sink with name 'NEW' not found in node 'N'.";
  EXPECT_EQ(text_of_error([&] { node.input_map().as_datasource_map()["NEW"]; }), running_error);
  EXPECT_EQ(text_of_error([&] { node.input_map().as_datasource_map().get("NEW"); }), running_error);
  EXPECT_EQ(text_of_error([&] { node.input_map()["NEW"]; }), running_error);
  EXPECT_EQ(text_of_error([&] { node.output_map().as_datasink_map()["NEW"]; }),
            "DataSource/Sink with name 'NEW' not found in node 'N'.");
  EXPECT_EQ(text_of_error([&] { node.input_map().as_datasource_map().query("NEW"); }),
            "Data with name 'NEW' not found in node 'N'.");
  // The failed lookups must leave no entry behind, or the indexing after `finalize` would find one
  // instead of creating it.
  EXPECT_FALSE(node.input_map().has("NEW"));
  node.finalize();
  EXPECT_NO_THROW(node.input_map().as_datasource_map()["NEW"]) << "creation works again after";
}

TEST_F(NodeMaps, SinkViewQueryBehavesAsIndexingInEveryState) {
  auto& sinks = node.output_map().as_datasink_map();
  EXPECT_EQ(&sinks.query("OUT"), &sinks["OUT"]);
  // Unlike `query` on the source view, this call creates the missing entry while the node is idle.
  DataSink& made = sinks.query("EXTRA");
  EXPECT_EQ(&sinks["EXTRA"], &made);
  node.initialize();
  EXPECT_EQ(&sinks.query("OUT"), &sinks["OUT"]);
  // Comparing the two texts shows that both calls fail alike; the next check pins the wording,
  // since equal texts alone would also pass if neither call threw.
  EXPECT_EQ(text_of_error([&] { sinks.query("MISSING"); }),
            text_of_error([&] { sinks["MISSING"]; }));
  EXPECT_EQ(text_of_error([&] { sinks.query("MISSING"); }),
            "DataSource/Sink with name 'MISSING' not found in node 'N'.");
  node.finalize();
}

// The maps of a node or network without terminals are empty, so no entry tells whether the owner
// runs: the map itself does, from `initialize` to `finalize`.
TEST(EmptyMaps, MissingNameFailsOnlyWhileTheOwnerRuns) {
  struct Case {
    char const* what;
    // A maker rather than a ready object, because each row needs two owners: one that is run and
    // stopped, and one that never ran.
    std::function<zelk::BaseNode*()> make;
    bool inputs;
  };
  // All owners are named "N", so a single expected message serves all four rows.
  auto node = [] { return new zelk::Node(new zelk_test::EmptyDef, nullptr, "N"); };
  auto network = [] { return new zelk::Network(new zelk_test::Built(nullptr), "N"); };
  Case const cases[] = {
      {"node inputs", node, true},
      {"node outputs", node, false},
      {"network inputs", network, true},
      {"network outputs", network, false},
  };
  for (Case const& c : cases) {
    std::unique_ptr<zelk::BaseNode> owner(c.make());
    DataProxyMap& map = c.inputs ? owner->input_map() : owner->output_map();
    // Input maps are searched through the source view and output maps through the sink view; the
    // result is the error's text, or "(no error)" when the lookup succeeds.
    auto lookup = [&](std::string const& name) {
      return text_of_error([&] {
        if (c.inputs)
          map.as_datasource_map()[name];
        else
          map.as_datasink_map()[name];
      });
    };
    owner->initialize();
    EXPECT_EQ(lookup("TYPO"), "DataSource/Sink with name 'TYPO' not found in node 'N'.") << c.what;
    // The map must still be empty here, so that the lookup after `finalize` really creates "TYPO".
    EXPECT_EQ(map.count(), 0u) << c.what;
    owner->finalize();
    EXPECT_EQ(lookup("TYPO"), "(no error)") << c.what << ": created once the owner has stopped";
    EXPECT_TRUE(map.has("TYPO")) << c.what;

    // The first owner has already run and now holds "TYPO", so the state before any `initialize`
    // needs an untouched one.
    std::unique_ptr<zelk::BaseNode> fresh(c.make());
    DataProxyMap& before = c.inputs ? fresh->input_map() : fresh->output_map();
    if (c.inputs)
      before.as_datasource_map()["EARLY"];
    else
      before.as_datasink_map()["EARLY"];
    EXPECT_TRUE(before.has("EARLY")) << c.what << ": created before the owner runs";
  }
}

// Both views of each map of a node or network tell whether that map runs, through the view
// interface a definition gets: false before `initialize`, true until `finalize`, false after.
TEST(ProxyMapViews, RunningFollowsTheMapThroughInitializeAndFinalize) {
  struct Case {
    char const* what;
    std::function<zelk::BaseNode*()> make;
  };
  Case const cases[] = {
      {"node without terminals",
       [] { return new zelk::Node(new zelk_test::EmptyDef, nullptr, "N"); }},
      {"node with terminals", [] { return new zelk::Node(new TwoInputsDef, nullptr, "N"); }},
      {"network", [] { return new zelk::Network(new zelk_test::Built(nullptr), "N"); }},
  };
  for (Case const& c : cases) {
    std::unique_ptr<zelk::BaseNode> owner(c.make());
    // Every view's answer next to its map's.
    auto states = [&] {
      std::vector<bool> seen;
      // The flags come in the order input source, input sink, output source, output sink, which is
      // why the expected vectors hold four values.
      for (DataProxyMap* map : {&owner->input_map(), &owner->output_map()}) {
        zelk::DataSourceMap const& sources = map->as_datasource_map();
        zelk::DataSinkMap const& sinks = map->as_datasink_map();
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a lambda
        // returning a vector does not allow.
        EXPECT_EQ(sources.is_running(), map->is_running()) << c.what;
        EXPECT_EQ(sinks.is_running(), map->is_running()) << c.what;
        seen.push_back(sources.is_running());
        seen.push_back(sinks.is_running());
      }
      return seen;
    };
    EXPECT_EQ(states(), std::vector<bool>(4, false)) << c.what << ": before initialize";
    // One owner goes through all three states, so the last check shows that `finalize` undoes what
    // `initialize` set in both maps.
    owner->initialize();
    EXPECT_EQ(states(), std::vector<bool>(4, true)) << c.what << ": after initialize";
    owner->finalize();
    EXPECT_EQ(states(), std::vector<bool>(4, false)) << c.what << ": after finalize";
  }
}

}  // namespace
