// What parameters cost a running chain: every stage reads a setting on every step, once as a
// literal and once bound to a network parameter, and once more while a host thread keeps
// changing that parameter.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <zelk/data.h>
#include <zelk/dispatch.h>
#include <zelk/input.h>
#include <zelk/network.h>
#include <zelk/node.h>
#include <zelk/node/PublishData.h>
#include <zelk/parameters.h>

#include "bench.h"
#include "networks.h"
#include "workload.h"

namespace zelk_bench {
namespace {

using zelk::data;

constexpr int kStages = 4;
constexpr int kRepetitions = 3;

long values() {
  return scaled(200000);
}

// Passes INPUT on when it is at least LEVEL: a stage that reads its setting on every step.
class Gate : public zelk::NodeDef {
 public:
  Gate() : NodeDef("Gate") {
    *this << zelk::Terminal::in("INPUT", "") << zelk::Terminal::in("LEVEL", "").def(data(0L));
    *this >> zelk::Terminal::out("OUTPUT", "");
  }
  bool operator()(std::size_t, zelk::DataSourceMap& in, zelk::DataSinkMap& out) override {
    data const value = in["INPUT"].last();
    if (value.as<long>() >= in["LEVEL"].last().as<long>())
      out["OUTPUT"].push(value);
    return true;
  }
  void reset() override {}
};

class Hook : public zelk::NetworkDef {
 public:
  explicit Hook(std::function<void(zelk::Network&)> build)
      : NetworkDef("Bench"), build_(std::move(build)) {}
  void build(zelk::Network& network, zelk::DataSourceMap&, zelk::DataSinkMap&) override {
    build_(network);
  }

 private:
  std::function<void(zelk::Network&)> build_;
};

zelk::Node* add(zelk::Network& network, zelk::NodeDef* def, std::string const& name) {
  return network.create_node(def, new zelk::dispatch::TriggeredOneShot(name), name);
}

// publisher -> K gates -> sink; the gates' LEVEL a literal 0 or the parameter "level" (0).
class GateChain : public ZelkWorkloadNetwork {
 public:
  GateChain(bool bound, std::function<void(data const&)> sink) {
    auto build = [&](zelk::Network& network) {
      if (bound)
        network.add_parameter(zelk::Parameter("level", 0L).min(0));
      publisher_ = new zelk::node::PublishData();
      zelk::Node* previous =
          network.create_node(publisher_, new zelk::dispatch::Repeat("pub"), "pub");
      for (int i = 0; i < kStages; ++i) {
        zelk::Node* stage = add(network, new Gate, "gate" + std::to_string(i));
        *stage << zelk::Input("INPUT", (*previous)["OUTPUT"]);
        if (bound)
          network.bind_parameter("level", *stage, "LEVEL");
        else
          *stage << zelk::Input("LEVEL", data(0L));
        previous = stage;
      }
      zelk::Node* end = add(network, new CallbackSink(std::move(sink)), "sink");
      *end << zelk::Input("INPUT", (*previous)["OUTPUT"]);
    };
    network_ = std::make_unique<zelk::Network>(new Hook(build), "gates");
  }
};

// The chain's time per value per hop; with `retune`, a host thread sets the parameter (to 0,
// which lets every value through) again and again until the run has ended (a set between runs
// is kept for the next one).
void gate_chain(benchmark::State& state, bool bound, bool retune) {
  OrderCheck check(values());
  GateChain net(bound, [&check](data const& v) { check(v); });
  std::atomic<long> sets{0};
  std::vector<double> const times = timed_rounds(state, [&](double& seconds) {
    check.reset();
    Clock::time_point start;
    std::atomic<bool> flowing{true};
    std::thread tuner;
    std::string error = run_zelk(net, [&] {
      if (retune) {
        tuner = std::thread([&] {
          while (flowing.load()) {
            net.network().set_parameter("level", data(0L));
            sets.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        });
      }
      start = Clock::now();
      for (int i = 0; i < values(); ++i)
        net.push(data(i));
    });
    flowing = false;
    if (tuner.joinable())
      tuner.join();
    if (error.empty())
      error = check.verify();
    seconds = seconds_between(start, check.last());
    return error;
  });
  if (times.empty())
    return;
  state.counters["ns_per_hop"] =
      median(times) * 1e9 / static_cast<double>(values()) / (kStages + 1);
  state.counters["sets_per_run"] =
      static_cast<double>(sets.load()) / static_cast<double>(times.size());
}

// One node's step on the host thread, no run and no other thread: both inputs static, the
// output unconnected. What a firing costs with its LEVEL bound to a parameter or given as a
// literal, without the thread hand-offs whose noise hides a few nanoseconds in the chain.
void gate_step(benchmark::State& state, bool bound) {
  zelk::Node* gate = nullptr;
  zelk::Network network(new Hook([&](zelk::Network& n) {
                          if (bound)
                            n.add_parameter(zelk::Parameter("level", 0L));
                          gate = add(n, new Gate, "gate");
                          *gate << zelk::Input("INPUT", data(1L));
                          if (bound)
                            n.bind_parameter("level", *gate, "LEVEL");
                          else
                            *gate << zelk::Input("LEVEL", data(0L));
                        }),
                        "step");
  long const steps = scaled(2000000);
  std::vector<double> const times = timed_rounds(state, [&](double& seconds) {
    Clock::time_point const start = Clock::now();
    for (long i = 0; i < steps; ++i)
      gate->try_process();
    seconds = seconds_between(start, Clock::now());
    return std::string();
  });
  if (!times.empty())
    state.counters["ns_per_step"] = median(times) * 1e9 / static_cast<double>(steps);
}

}  // namespace

void register_parameters() {
  // The step alone, parameter against literal.
  std::string const step = "parameters/step";
  add_pair(
      step, 5, [](benchmark::State& s) { gate_step(s, true); },
      [](benchmark::State& s) { gate_step(s, false); });
  add_row(step, "ns_per_step", "per step, parameter (baseline: literal)", Unit::Nanos,
          Target{Target::RatioAtMost, 1.02});
  // A/B in one run: the same chain with its stages' LEVEL bound to a parameter (the zelk column)
  // and given as a literal (the baseline column).
  std::string const bound = "parameters/chain/K=4";
  add_pair(
      bound, kRepetitions, [](benchmark::State& s) { gate_chain(s, true, false); },
      [](benchmark::State& s) { gate_chain(s, false, false); });
  add_row(bound, "ns_per_hop", "per hop, parameter (baseline: literal)", Unit::Nanos,
          Target{Target::RatioAtMost, 1.02});
  // The same while a host thread sets the parameter every 100 us.
  std::string const retuned = "parameters/chain/K=4/retuned";
  add_pair(
      retuned, kRepetitions, [](benchmark::State& s) { gate_chain(s, true, true); },
      [](benchmark::State& s) { gate_chain(s, false, false); });
  add_row(retuned, "ns_per_hop", "per hop, retuned every 100 us (baseline: literal)", Unit::Nanos);
}

}  // namespace zelk_bench
