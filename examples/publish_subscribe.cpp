// publish_subscribe: host threads feed a running network and take its results.
//
// Three producer threads push readings into a PublishData node; the network clamps every
// reading to a limit (Greater decides, IF picks); a consumer thread takes the results from a
// CollectData node. `start` returns with the threads running, so the producers push at once;
// `set_capacity` keeps them at most a few values ahead of the network; `take` returns empty once
// the run has ended and every result has been taken; `wait` waits for the end of the run.
#include <iostream>
#include <thread>
#include <vector>

#include <zelk/zelk-lib.h>

using namespace zelk;

namespace {

constexpr int kProducers = 3;
constexpr int kReadingsEach = 20;
constexpr double kLimit = 40.0;

class Clamp : public NetworkDef {
 public:
  Clamp(node::PublishData*& readings, node::CollectData*& results)
      : readings_(readings), results_(results) {}
  void build(Network& net, DataSourceMap&, DataSinkMap&) override {
    readings_ = new node::PublishData;
    results_ = new node::CollectData;
    // PublishData blocks in its firing until a value comes; Repeat asks it again after each one.
    // A dispatcher made without a name is named after its node.
    Node* in = net.create_node(readings_, new dispatch::Repeat, "readings");
    Node* over = net.create_node(new node::Greater, new dispatch::TriggeredOneShot, "over");
    Node* clamp = net.create_node(new node::IF, new dispatch::TriggeredOneShot, "clamp");
    Node* out = net.create_node(results_, new dispatch::TriggeredOneShot, "results");
    *over << Input("INPUT1", (*in)["OUTPUT"]) << Input("INPUT2", kLimit);
    *clamp << Input("COND", (*over)["OUTPUT"]) << Input("THEN", kLimit)
           << Input("ELSE", (*in)["OUTPUT"]);
    *out << Input("INPUT", (*clamp)["OUTPUT"]);
  }

 private:
  node::PublishData*& readings_;
  node::CollectData*& results_;
};

}  // namespace

int main() {
  node::PublishData* readings = nullptr;  // owned by their nodes
  node::CollectData* results = nullptr;
  Network network(new Clamp(readings, results), "clamp");
  readings->set_capacity(8);  // a push waits while 8 readings wait for the network

  network.start();  // the threads run: from here on every pushed value is kept
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, readings] {
      for (int i = 0; i < kReadingsEach; ++i)
        readings->push(double(p * kReadingsEach + i));
    });
  }
  int received = 0;
  double sum = 0;
  std::thread consumer([&] {
    while (auto value = results->take()) {
      ++received;
      sum += value->as<double>();
    }
  });
  for (std::thread& t : producers)
    t.join();
  readings->close();  // the stream ends; the run winds down once every value has gone through
  network.wait();
  consumer.join();
  std::cout << "consumer received " << received << " values, sum " << sum << " (readings above "
            << kLimit << " clamped to it)\n";
}
