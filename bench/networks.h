// The zelk side of the workloads: networks that mirror the baseline's thread layouts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <zelk/data.h>
#include <zelk/datasink.h>
#include <zelk/network.h>
#include <zelk/node/PublishData.h>
#include <zelk/node/Sleep.h>
#include <zelk/node/SubscribeData.h>
#include <zelk/nodedef.h>

namespace zelk_bench {

// A SubscribeData that hands every value to a callback (on the sink node's dispatcher thread).
class CallbackSink : public zelk::node::SubscribeData {
 public:
  explicit CallbackSink(std::function<void(zelk::data const&)> callback);
  void receive(zelk::data const& value) override;

 private:
  std::function<void(zelk::data const&)> callback_;
};

// What every zelk side of a workload offers its host: the run's steps and the feed. Values go
// into the network's PublishData, or, without one, straight into the input queue of its first
// stage.
class ZelkWorkloadNetwork {
 public:
  ZelkWorkloadNetwork() = default;
  ZelkWorkloadNetwork(ZelkWorkloadNetwork const&) = delete;
  ZelkWorkloadNetwork& operator=(ZelkWorkloadNetwork const&) = delete;
  ~ZelkWorkloadNetwork();

  // `execute_prepare`: the threads run from here on.
  void start();
  void push(zelk::data const& value);
  // Ends the published stream (nothing to do when the host feeds the first stage directly).
  void close();
  // `execute_finish`: waits until the network is idle, stops and joins. Throws a node's error.
  void finish();
  zelk::Network& network() { return *network_; }

 protected:
  zelk::node::PublishData* publisher_ = nullptr;
  zelk::DataSink* first_input_ = nullptr;
  std::unique_ptr<zelk::Network> network_;
};

// PublishData -> stage 1 -> ... -> stage K -> CallbackSink, every node under its own
// TriggeredOneShot dispatcher. Without a publisher the host pushes straight into the input
// queue of stage 1.
class ZelkPipeline : public ZelkWorkloadNetwork {
 public:
  using StageFactory = std::function<zelk::NodeDef*()>;
  using Sink = std::function<void(zelk::data const&)>;

  // `capacity`: the room every stage's and the sink's input asks for (0: the lock-step minimum).
  ZelkPipeline(int stages, StageFactory make_stage, Sink sink, bool with_publisher,
               std::size_t capacity = 0);
};

// PublishData -> n CallbackSinks, each wired to the publisher's output.
class ZelkFanout : public ZelkWorkloadNetwork {
 public:
  using Sink = std::function<void(int index, zelk::data const&)>;

  ZelkFanout(int sinks, Sink sink);
};

// PublishData -> Sleep -> CallbackSink: the Sleep node passes each published value on at its
// pace ("SECONDS" `seconds`, "INTERRUPT_CYCLE" `cycle` ms, "USE_INPUT_OUTPUT" true). The Sleep
// definition, and so its epoch, is made by the constructor.
class ZelkPacer : public ZelkWorkloadNetwork {
 public:
  using Sink = std::function<void(zelk::data const&)>;

  ZelkPacer(float seconds, int cycle, Sink sink);
  // The Sleep definition's epoch, on the steady clock.
  std::chrono::steady_clock::time_point epoch() const;

 private:
  zelk::node::Sleep* sleep_ = nullptr;
};

}  // namespace zelk_bench
