// Small networks for the studio's tests: a nested detector with a parameter, fed by the host and
// collected; a counter that runs a given number of steps on its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <zelk/dispatch.h>
#include <zelk/input.h>
#include <zelk/network.h>
#include <zelk/node.h>
#include <zelk/node/CollectData.h>
#include <zelk/node/Greater.h>
#include <zelk/node/PublishData.h>
#include <zelk/parameters.h>

#include "node_fixtures.h"

namespace studio_test {

// Builds two small networks from lambdas wrapped in zelk_test::Built, each made whole in its
// struct's constructor. Nodes go in through one helper, which gives a node TriggeredOneShot unless
// the caller passes a dispatcher, as the two source nodes do with Repeat. Detector keeps raw
// pointers to its end nodes so that a test can feed and collect, while Counter needs no feeding
// and ends when its source declines.
inline zelk::Node* add(zelk::Network& network, zelk::NodeDef* def, std::string const& name,
                       zelk::dispatch::BaseDispatcher* dispatcher = nullptr) {
  return network.create_node(
      def, dispatcher != nullptr ? dispatcher : new zelk::dispatch::TriggeredOneShot(name), name);
}

// Source and sink are each told of the other, so the two calls belong together.
inline void forward(zelk::DataSource& from, zelk::DataSink& to) {
  from.connect_to(&to);
  to.connect_from(&from);
}

// pub -> det (LEVEL -> gt(INPUT1, INPUT2 = threshold) -> ACTIVE) -> out.
struct Detector {
  // Not owned: the node made from it owns it, so `pub` and `out` are valid only while `network`
  // lives.
  zelk::node::PublishData* pub = nullptr;
  zelk::node::CollectData* out = nullptr;
  std::unique_ptr<zelk::Network> network;

  Detector() {
    network = std::make_unique<zelk::Network>(
        new zelk_test::Built([this](zelk::Network& top, zelk::DataSourceMap&, zelk::DataSinkMap&) {
          pub = new zelk::node::PublishData;
          // Nothing inside the network feeds this node, so it can't rely on the helper's
          // input-triggered default.
          zelk::Node* p = add(top, pub, "pub", new zelk::dispatch::Repeat("pub"));
          auto* def = new zelk_test::Built(
              [](zelk::Network& net, zelk::DataSourceMap& in, zelk::DataSinkMap& out) {
                net.add_parameter(zelk::Parameter("threshold", 0.5)
                                      .range(0.0, 1.0)
                                      .unit("level")
                                      .description("the level above which it is active"));
                zelk::Node* gt = add(net, new zelk::node::Greater, "gt");
                *gt << zelk::Input("INPUT1", in["LEVEL"]);
                // With the default 0.5, a LEVEL of 0.7 makes ACTIVE true and 0.3 makes it false.
                net.bind_parameter("threshold", *gt, "INPUT2");
                // `out` is the nested network's sink map here, not the member, which this lambda
                // doesn't capture.
                forward((*gt)["OUTPUT"], out["ACTIVE"]);
              },
              "Detector");
          *def << zelk::Terminal::in("LEVEL", "");
          *def >> zelk::Terminal::out("ACTIVE", "");
          // The terminals must be on `def` by now, since building the network looks up LEVEL and
          // ACTIVE.
          zelk::Network* det = top.create_network(def, nullptr, "det");
          *det << zelk::Input("LEVEL", (*p)["OUTPUT"]);
          out = new zelk::node::CollectData;
          *add(top, out, "out") << zelk::Input("INPUT", (*det)["ACTIVE"]);
        }),
        "top");
  }
};

// Pushes the `long`s 0, 1, ... N-1, one a step, then declines: the run ends when they are taken.
class Count : public zelk::NodeDef {
 public:
  explicit Count(long n) : NodeDef("Count"), n_(n) { *this >> zelk::Terminal::out("OUTPUT", ""); }
  bool operator()(std::size_t count, zelk::DataSourceMap&, zelk::DataSinkMap& out) override {
    // With n_ = 3, counts 0, 1 and 2 push and count 3 declines; zero or less declines at once. The
    // signed cast keeps a negative n_ from comparing as a huge unsigned number.
    if (static_cast<long>(count) >= n_)
      return false;
    out["OUTPUT"].push(zelk::data(static_cast<long>(count)));
    return true;
  }
  // Nothing to clear: the position comes from the `count` argument, not a field.
  void reset() override {}

 private:
  long n_;
};

// Takes each value and drops it.
class Drop : public zelk::NodeDef {
 public:
  Drop() : NodeDef("Drop") { *this << zelk::Terminal::in("INPUT", ""); }
  // Returning true without looking at INPUT leaves the run's length to Count alone.
  bool operator()(std::size_t, zelk::DataSourceMap&, zelk::DataSinkMap&) override { return true; }
  void reset() override {}
};

// count (N steps) -> drop.
struct Counter {
  std::unique_ptr<zelk::Network> network;
  explicit Counter(long n) {
    network = std::make_unique<zelk::Network>(
        new zelk_test::Built([n](zelk::Network& top, zelk::DataSourceMap&, zelk::DataSinkMap&) {
          zelk::Node* c = add(top, new Count(n), "count", new zelk::dispatch::Repeat("count"));
          *add(top, new Drop, "drop") << zelk::Input("INPUT", (*c)["OUTPUT"]);
        }),
        "counter");
  }
};

}  // namespace studio_test
