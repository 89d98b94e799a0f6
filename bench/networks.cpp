/*
 * Builds the zelk networks that the workloads run and gives the host one way to feed and end them.
 * Each constructor describes its wiring in a lambda that BuildDef calls from the network's build
 * hook, and keeps raw pointers to the definitions or input the host needs later. Values travel
 * along OUTPUT to INPUT wires until a CallbackSink passes them to the host's callback. The lambdas
 * capture constructor locals by reference, so the build has to happen before the constructor
 * returns.
 */
#include "networks.h"

#include <utility>

#include <zelk/dataproxy-map.h>
#include <zelk/dispatch.h>
#include <zelk/input.h>
#include <zelk/node.h>
#include <zelk/node/Sleep.h>
#include <zelk/queueing-dataproxy.h>

namespace zelk_bench {
namespace {

// A network definition whose build hook is a callback.
class BuildDef : public zelk::NetworkDef {
 public:
  explicit BuildDef(std::function<void(zelk::Network&)> build)
      : zelk::NetworkDef("Bench"), build_(std::move(build)) {}
  void build(zelk::Network& network, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    build_(network);
  }

 private:
  std::function<void(zelk::Network&)> build_;
};

zelk::Node* add_node(zelk::Network& network, zelk::NodeDef* def, std::string const& name) {
  return network.create_node(def, new zelk::dispatch::TriggeredOneShot(name), name);
}

}  // namespace

CallbackSink::CallbackSink(std::function<void(zelk::data const&)> callback)
    : callback_(std::move(callback)) {}

void CallbackSink::receive(zelk::data const& value) {
  callback_(value);
}

ZelkWorkloadNetwork::~ZelkWorkloadNetwork() = default;

void ZelkWorkloadNetwork::start() {
  network_->execute_prepare();
}

// The constructor must have set one of the two targets. The publisher wins if present;
// first_input_ is set only by a pipeline built without one.
void ZelkWorkloadNetwork::push(zelk::data const& value) {
  if (publisher_ != nullptr)
    publisher_->push(value);
  else
    first_input_->push(value);
}

void ZelkWorkloadNetwork::close() {
  if (publisher_ != nullptr)
    publisher_->close();
}

void ZelkWorkloadNetwork::finish() {
  network_->execute_finish();
}

// Two stages with a publisher give pub, stage0, stage1, sink. Without a publisher at least one
// stage is needed, as the sink is wired to the node before it.
ZelkPipeline::ZelkPipeline(int stages, StageFactory make_stage, Sink sink, bool with_publisher,
                           std::size_t capacity) {
  auto deepen = [capacity](zelk::Node* node) {
    if (capacity == 0)
      return;
    // Only a queueing proxy has a capacity to set; an input with another kind of proxy is left as
    // it is.
    if (auto* queue = dynamic_cast<zelk::QueueingDataProxy*>(node->get_input_proxy("INPUT")))
      queue->set_capacity(capacity);
  };
  auto build = [&](zelk::Network& network) {
    zelk::Node* previous = nullptr;
    if (with_publisher) {
      publisher_ = new zelk::node::PublishData();
      previous = add_node(network, publisher_, "pub");
    }
    for (int i = 0; i < stages; ++i) {
      zelk::Node* stage = add_node(network, make_stage(), "stage" + std::to_string(i));
      deepen(stage);
      if (previous != nullptr) {
        *stage << zelk::Input("INPUT", (*previous)["OUTPUT"]);
      } else {
        first_input_ = stage->get_input("INPUT");
        // The host pushes into it: not an input that nothing feeds.
        if (auto* queue = dynamic_cast<zelk::QueueingDataProxy*>(first_input_))
          queue->set_fed_by_host(true);
      }
      previous = stage;
    }
    // The sink is moved out of the constructor's parameter, so this lambda can build only one
    // network.
    zelk::Node* end = add_node(network, new CallbackSink(std::move(sink)), "sink");
    deepen(end);
    *end << zelk::Input("INPUT", (*previous)["OUTPUT"]);
  };
  network_ = std::make_unique<zelk::Network>(new BuildDef(build), "pipeline");
}

ZelkFanout::ZelkFanout(int sinks, Sink sink) {
  auto build = [&](zelk::Network& network) {
    publisher_ = new zelk::node::PublishData();
    zelk::Node* pub = add_node(network, publisher_, "pub");
    for (int i = 0; i < sinks; ++i) {
      // Captured by value because the callback outlives both the loop and the constructor, and
      // each sink needs its own index.
      auto deliver = [sink, i](zelk::data const& value) { sink(i, value); };
      zelk::Node* end = add_node(network, new CallbackSink(deliver), "sink" + std::to_string(i));
      *end << zelk::Input("INPUT", (*pub)["OUTPUT"]);
    }
  };
  network_ = std::make_unique<zelk::Network>(new BuildDef(build), "fanout");
}

ZelkPacer::ZelkPacer(float seconds, int cycle, Sink sink) {
  auto build = [&](zelk::Network& network) {
    publisher_ = new zelk::node::PublishData();
    zelk::Node* pub = add_node(network, publisher_, "pub");
    // The pointer is kept because epoch() reads the schedule's start from this definition.
    sleep_ = new zelk::node::Sleep();
    zelk::Node* sleep = add_node(network, sleep_, "sleep");
    *sleep << zelk::Input("INPUT", (*pub)["OUTPUT"]) << zelk::Input("SECONDS", seconds)
           << zelk::Input("INTERRUPT_CYCLE", cycle) << zelk::Input("USE_INPUT_OUTPUT", true);
    zelk::Node* end = add_node(network, new CallbackSink(std::move(sink)), "sink");
    *end << zelk::Input("INPUT", (*sleep)["OUTPUT"]);
  };
  network_ = std::make_unique<zelk::Network>(new BuildDef(build), "pacer");
}

std::chrono::steady_clock::time_point ZelkPacer::epoch() const {
  // The cast changes only the tick length, not the clock, so the result can be compared directly
  // with steady_clock arrival times.
  return std::chrono::time_point_cast<std::chrono::steady_clock::duration>(sleep_->epoch());
}

}  // namespace zelk_bench
