// The value-moving workloads: chain, fanout, latency, idle and scale.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <zelk/data.h>
#include <zelk/network.h>
#include <zelk/node/NOP.h>

#include "baseline.h"
#include "bench.h"
#include "networks.h"
#include "workload.h"

namespace zelk_bench {
namespace {

using zelk::data;

zelk::NodeDef* make_nop() {
  return new zelk::node::NOP();
}
data identity(data const& value) {
  return value;
}

// --- chain ------------------------------------------------------------------------------------
// host -> publisher -> K NOP stages -> sink; the time runs from the first push until the sink
// has the last value. A hop is one hand-off between node threads (K + 1 of them).

long chain_values() {
  return scaled(200000);
}
constexpr int kChainRepetitions = 3;

// The median time of the runs, and the context switches of the whole process per value.
void set_chain_counters(benchmark::State& state, std::vector<double> const& times, int stages,
                        long switches) {
  if (times.empty())
    return;
  double const t = median(times);
  double const values = static_cast<double>(chain_values());
  state.counters["values_per_s"] = values / t;
  state.counters["ns_per_hop"] = t * 1e9 / values / (stages + 1);
  state.counters["switches_per_value"] =
      static_cast<double>(switches) / (values * static_cast<double>(times.size()));
}

// One timed round of a zelk network that the host feeds with the int values 0, 1, ..., n - 1:
// from the first push to the arrival of the last value `check` saw.
template <typename Net, typename Check>
std::string zelk_stream_round(Net& net, Check& check, long n, double& seconds) {
  check.reset();
  Clock::time_point start;
  std::string error = run_zelk(net, [&] {
    start = Clock::now();
    for (int i = 0; i < n; ++i)
      net.push(data(i));
  });
  if (error.empty())
    error = check.verify();
  seconds = seconds_between(start, check.last());
  return error;
}

void chain_zelk(benchmark::State& state, int stages, std::size_t capacity = 0,
                Watcher const& watch = {}) {
  OrderCheck check(chain_values());
  ZelkPipeline net(
      stages, make_nop, [&check](data const& v) { check(v); }, true, capacity);
  std::shared_ptr<void> const watcher = watch ? watch(net.network()) : nullptr;
  long const switches = context_switches();
  std::vector<double> const times = timed_rounds(state, [&](double& seconds) {
    return zelk_stream_round(net, check, chain_values(), seconds);
  });
  set_chain_counters(state, times, stages, context_switches() - switches);
}

// The same chain with the run's timeline trace on (written, after the timed part, to a
// temporary file that is removed again).
void chain_zelk_traced(benchmark::State& state, int stages) {
  OrderCheck check(chain_values());
  ZelkPipeline net(
      stages, make_nop, [&check](data const& v) { check(v); }, true);
  std::string const path = "/tmp/zelk-bench-trace-" + std::to_string(::getpid()) + ".json";
  if (!net.network().set_trace_file(path)) {
    state.SkipWithError("cannot write a trace file in /tmp");
    return;
  }
  long const switches = context_switches();
  std::vector<double> const times = timed_rounds(state, [&](double& seconds) {
    return zelk_stream_round(net, check, chain_values(), seconds);
  });
  set_chain_counters(state, times, stages, context_switches() - switches);
  std::remove(path.c_str());
}

void chain_baseline(benchmark::State& state, int stages,
                    std::size_t capacity = BoundedQueue::kCapacity) {
  OrderCheck check(chain_values());
  long const switches = context_switches();
  std::vector<double> const times = timed_rounds(state, [&](double& seconds) {
    check.reset();
    BaselinePipeline net(
        stages, identity, [&check](data const& v) { check(v); }, true, capacity);
    long const n = chain_values();
    Clock::time_point const start = Clock::now();
    for (int i = 0; i < n; ++i)
      net.push(data(i));
    net.close();
    net.join();
    std::string error = check.verify();
    seconds = seconds_between(start, check.last());
    return error;
  });
  set_chain_counters(state, times, stages, context_switches() - switches);
}

// --- fanout -----------------------------------------------------------------------------------
// host -> publisher -> 8 sinks, each receiving every value.

constexpr int kFanoutSinks = 8;
long fanout_values() {
  return scaled(20000);
}
constexpr int kFanoutRepetitions = 3;

class FanoutCheck {
 public:
  FanoutCheck() {
    for (int i = 0; i < kFanoutSinks; ++i)
      checks_.emplace_back(fanout_values());
  }
  void reset() {
    for (auto& c : checks_)
      c.reset();
  }
  void operator()(int index, data const& value) { checks_[index](value); }
  std::string verify() const {
    for (std::size_t i = 0; i < checks_.size(); ++i) {
      std::string const error = checks_[i].verify();
      if (!error.empty())
        return "sink " + std::to_string(i) + ": " + error;
    }
    return {};
  }
  Clock::time_point last() const {
    Clock::time_point t;
    for (auto const& c : checks_)
      t = std::max(t, c.last());
    return t;
  }

 private:
  std::vector<OrderCheck> checks_;
};

void set_fanout_counters(benchmark::State& state, std::vector<double> const& times) {
  if (times.empty())
    return;
  double const t = median(times);
  state.counters["deliveries_per_s"] = fanout_values() * kFanoutSinks / t;
  state.counters["ns_per_value"] = t * 1e9 / fanout_values();
}

void fanout_zelk(benchmark::State& state) {
  FanoutCheck check;
  ZelkFanout net(kFanoutSinks, [&check](int i, data const& v) { check(i, v); });
  std::vector<double> const times = timed_rounds(state, [&](double& seconds) {
    return zelk_stream_round(net, check, fanout_values(), seconds);
  });
  set_fanout_counters(state, times);
}

void fanout_baseline(benchmark::State& state) {
  FanoutCheck check;
  std::vector<double> const times = timed_rounds(state, [&](double& seconds) {
    check.reset();
    BaselineFanout net(kFanoutSinks, [&check](int i, data const& v) { check(i, v); });
    long const n = fanout_values();
    Clock::time_point const start = Clock::now();
    for (int i = 0; i < n; ++i)
      net.push(data(i));
    net.close();
    net.join();
    std::string error = check.verify();
    seconds = seconds_between(start, check.last());
    return error;
  });
  set_fanout_counters(state, times);
}

// --- latency ----------------------------------------------------------------------------------
// The host pushes one value and waits until the sink has it, again and again. Fed through the
// publisher, or straight into the first stage's input queue.

long round_trips_count() {
  return scaled(20000);
}
constexpr int kWarmupTrips = 200;
constexpr int kLatencyRepetitions = 3;
constexpr std::chrono::milliseconds kTripLimit{10000};

// Runs the round trips with `push` and records each one's time in us. Empty on success.
template <typename Push>
std::string round_trips(Mailbox& box, Push&& push, std::vector<double>& samples,
                        long const trips = round_trips_count()) {
  samples.clear();
  samples.reserve(trips);
  for (int i = 0; i < kWarmupTrips + trips; ++i) {
    Clock::time_point const start = Clock::now();
    push(data(i));
    if (!box.wait_for(i, kTripLimit))
      return "value " + std::to_string(i) + " did not arrive";
    if (i >= kWarmupTrips)
      samples.push_back(seconds_between(start, Clock::now()) * 1e6);
  }
  return {};
}

void set_latency_counters(benchmark::State& state, std::vector<double> const& samples) {
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
}

void post_value(Mailbox& box, data const& value) {
  box.post(value.is_type<int>() ? value.cast<int>() : -1);
}

void latency_zelk(benchmark::State& state, int stages, bool publish) {
  Mailbox box;
  ZelkPipeline net(
      stages, make_nop, [&box](data const& v) { post_value(box, v); }, publish);
  std::vector<double> samples;
  for (auto _ : state) {
    box.reset();
    Clock::time_point const start = Clock::now();
    std::string trip_error;
    std::string error = run_zelk(net, [&] {
      trip_error = round_trips(
          box, [&net](data const& v) { net.push(v); }, samples);
    });
    if (error.empty())
      error = trip_error;
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds_between(start, Clock::now()));
  }
  if (!samples.empty())
    set_latency_counters(state, samples);
}

void latency_baseline(benchmark::State& state, int stages, bool publish) {
  Mailbox box;
  std::vector<double> samples;
  for (auto _ : state) {
    box.reset();
    BaselinePipeline net(
        stages, identity, [&box](data const& v) { post_value(box, v); }, publish);
    Clock::time_point const start = Clock::now();
    std::string const error = round_trips(
        box, [&net](data const& v) { net.push(v); }, samples);
    net.close();
    net.join();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds_between(start, Clock::now()));
  }
  if (!samples.empty())
    set_latency_counters(state, samples);
}

// --- idle -------------------------------------------------------------------------------------
// A running chain of four stages that waits for host input: the CPU it burns while nothing
// comes.

constexpr int kIdleStages = 4;
std::chrono::milliseconds idle_time() {
  return std::chrono::milliseconds(std::max(100L, scaled(2000)));
}
constexpr std::chrono::milliseconds kSettleTime{100};
constexpr int kIdleRepetitions = 2;

struct IdleSample {
  double cpu = 0;
  long switches = 0;
  double wall = 0;
};

// Pushes one value through, lets the threads settle and measures an idle stretch.
template <typename Push>
std::string measure_idle(Mailbox& box, Push&& push, IdleSample& out) {
  push(data(0));
  if (!box.wait_for(0, kTripLimit))
    return "the first value did not arrive";
  std::this_thread::sleep_for(kSettleTime);
  double const cpu0 = cpu_seconds();
  long const switches0 = context_switches();
  Clock::time_point const t0 = Clock::now();
  std::this_thread::sleep_for(idle_time());
  out.wall = seconds_between(t0, Clock::now());
  out.cpu = cpu_seconds() - cpu0;
  out.switches = context_switches() - switches0;
  return {};
}

void set_idle_counters(benchmark::State& state, IdleSample const& s) {
  state.counters["cpu_ms_per_s"] = s.cpu * 1e3 / s.wall;
  // The host's own sleep accounts for one switch; the rest are the network's wake-ups.
  state.counters["switches_per_s"] = static_cast<double>(std::max(0L, s.switches - 1)) / s.wall;
}

void idle_zelk(benchmark::State& state) {
  Mailbox box;
  ZelkPipeline net(
      kIdleStages, make_nop, [&box](data const& v) { post_value(box, v); }, true);
  IdleSample sample;
  for (auto _ : state) {
    box.reset();
    std::string idle_error;
    std::string error = run_zelk(net, [&] {
      idle_error = measure_idle(
          box, [&net](data const& v) { net.push(v); }, sample);
    });
    if (error.empty())
      error = idle_error;
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(sample.wall);
    set_idle_counters(state, sample);
  }
}

void idle_baseline(benchmark::State& state) {
  Mailbox box;
  IdleSample sample;
  for (auto _ : state) {
    box.reset();
    BaselinePipeline net(
        kIdleStages, identity, [&box](data const& v) { post_value(box, v); }, true);
    std::string const error = measure_idle(
        box, [&net](data const& v) { net.push(v); }, sample);
    net.close();
    net.join();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(sample.wall);
    set_idle_counters(state, sample);
  }
}

// --- scale ------------------------------------------------------------------------------------
// 512 nodes, one thread each: a publisher, 510 NOP stages and a sink. Built, started, 10,000
// values moved, finished. Memory per node is the resident growth once every thread has run and
// parked, divided by the node count.

constexpr int kScaleNodes = 512;
constexpr int kScaleRepetitions = 2;
long scale_values() {
  return scaled(10000);
}

struct ScaleSample {
  Clock::time_point start;
  bool peak_ok = false;
  double wall = 0;
  long rss_before = 0;
  long rss_idle = 0;
  long heap_before = 0;
  long heap_idle = 0;
  long peak = 0;
  // Called when the run has finished, while its network still stands.
  void stop() {
    wall = seconds_between(start, Clock::now());
    peak = peak_ok ? peak_rss_kib() : 0;
  }
};

// Resident growth counts the touched stack pages of every thread, but misses heap that reuses
// pages freed by earlier workloads; the heap figure counts the nodes' own allocations.
void set_scale_counters(benchmark::State& state, ScaleSample const& s) {
  state.counters["wall_s"] = s.wall;
  state.counters["peak_rss_growth_kib"] = static_cast<double>(s.peak - s.rss_before);
  state.counters["rss_kib_per_node"] = static_cast<double>(s.rss_idle - s.rss_before) / kScaleNodes;
  state.counters["heap_kib_per_node"] =
      static_cast<double>(s.heap_idle - s.heap_before) / 1024.0 / kScaleNodes;
}

// The sink of a scale run: checks the order and reports the first arrival.
struct ScaleSink {
  OrderCheck check{scale_values()};
  Mailbox first;
  void operator()(data const& value) {
    check(value);
    post_value(first, value);
  }
};

// Pushes the first value, waits until it arrived (every thread has run once), samples the
// resident size, then pushes the rest.
template <typename Push>
std::string scale_body(ScaleSink& sink, Push&& push, ScaleSample& sample) {
  push(data(0));
  if (!sink.first.wait_for(0, kTripLimit))
    return "the first value did not arrive";
  sample.rss_idle = current_rss_kib();
  sample.heap_idle = heap_in_use_bytes();
  long const n = scale_values();
  for (int i = 1; i < n; ++i)
    push(data(i));
  return {};
}

// The rounds of one side: `run(sink, sample)` builds the network, runs the body, finishes it,
// calls `sample.stop()` and returns its error text.
template <typename Run>
void scale_rounds(benchmark::State& state, Run&& run) {
  for (auto _ : state) {
    ScaleSink sink;
    ScaleSample sample;
    sample.peak_ok = reset_peak_rss();
    sample.rss_before = current_rss_kib();
    sample.heap_before = heap_in_use_bytes();
    sample.start = Clock::now();
    std::string error = run(sink, sample);
    if (error.empty())
      error = sink.check.verify();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(sample.wall);
    set_scale_counters(state, sample);
  }
}

void scale_zelk(benchmark::State& state) {
  scale_rounds(state, [](ScaleSink& sink, ScaleSample& sample) {
    ZelkPipeline net(
        kScaleNodes - 2, make_nop, [&sink](data const& v) { sink(v); }, true);
    std::string body_error;
    std::string error = run_zelk(
        net,
        [&] {
          body_error = scale_body(
              sink, [&net](data const& v) { net.push(v); }, sample);
        },
        run_limit(180000));
    sample.stop();
    return error.empty() ? body_error : error;
  });
}

void scale_baseline(benchmark::State& state) {
  scale_rounds(state, [](ScaleSink& sink, ScaleSample& sample) {
    BaselinePipeline net(
        kScaleNodes - 2, identity, [&sink](data const& v) { sink(v); }, true);
    std::string const error = scale_body(
        sink, [&net](data const& v) { net.push(v); }, sample);
    net.close();
    net.join();
    sample.stop();
    return error;
  });
}

}  // namespace

std::string in_process_round_trips(int stages, long trips, std::vector<double>& samples) {
  Mailbox box;
  ZelkPipeline net(
      stages, make_nop, [&box](data const& v) { post_value(box, v); }, false);
  std::string trip_error;
  std::string const error = run_zelk(net, [&] {
    trip_error = round_trips(
        box, [&net](data const& v) { net.push(v); }, samples, trips);
  });
  return error.empty() ? trip_error : error;
}

void chain_zelk_watched(benchmark::State& state, int stages, Watcher const& watch) {
  chain_zelk(state, stages, 0, watch);
}

void register_chain() {
  for (int k : {1, 4, 16}) {
    std::string const w = "chain/K=" + std::to_string(k);
    add_pair(
        w, kChainRepetitions, [k](benchmark::State& s) { chain_zelk(s, k); },
        [k](benchmark::State& s) { chain_baseline(s, k); });
    add_row(w, "values_per_s", "values/s", Unit::PerSecond);
    add_row(w, "ns_per_hop", "per value per hop", Unit::Nanos,
            k > 1 ? Target{Target::RatioAtMost, 1.05} : Target{});
    add_row(w, "switches_per_value", "context switches/value", Unit::Count);
  }
  // Deep queues: every input asks for room for 16 values, against the baseline with queues of
  // the same bound.
  for (int k : {4, 16}) {
    std::string const w = "chain/K=" + std::to_string(k) + "/capacity=16";
    add_pair(
        w, kChainRepetitions, [k](benchmark::State& s) { chain_zelk(s, k, 16); },
        [k](benchmark::State& s) { chain_baseline(s, k, 16); });
    add_row(w, "ns_per_hop", "per value per hop", Unit::Nanos);
    add_row(w, "switches_per_value", "context switches/value", Unit::Count,
            k == 4 ? Target{Target::ZelkAtMost, 0.5} : Target{});
  }
  // The same values in flight per stage on both sides (see frames/K=4/capacity=3).
  std::string const matched = "chain/K=4/capacity=3";
  add_pair(
      matched, kChainRepetitions, [](benchmark::State& s) { chain_zelk(s, 4, 3); },
      [](benchmark::State& s) { chain_baseline(s, 4); });
  add_row(matched, "ns_per_hop", "per hop (baseline: capacity 2)", Unit::Nanos);
  add_row(matched, "switches_per_value", "context switches/value", Unit::Count);
  // Tracing's own cost: the traced chain against the same chain untraced (in the baseline
  // column).
  std::string const traced = "chain/K=4/traced";
  add_pair(
      traced, kChainRepetitions, [](benchmark::State& s) { chain_zelk_traced(s, 4); },
      [](benchmark::State& s) { chain_zelk(s, 4); });
  add_row(traced, "ns_per_hop", "per hop, traced (baseline: untraced)", Unit::Nanos,
          Target{Target::RatioAtMost, 1.1});
}

void register_fanout() {
  std::string const w = "fanout/8";
  add_pair(w, kFanoutRepetitions, fanout_zelk, fanout_baseline);
  add_row(w, "deliveries_per_s", "deliveries/s", Unit::PerSecond);
  add_row(w, "ns_per_value", "per published value", Unit::Nanos, {Target::RatioAtMost, 1.05});
}

void register_latency() {
  for (bool publish : {true, false}) {
    // Direct with K=2 too: the hand-offs of a DDS round trip (see dds.cpp).
    for (int k : publish ? std::vector<int>{1, 4} : std::vector<int>{1, 2, 4}) {
      std::string const w =
          std::string("latency/") + (publish ? "publish" : "direct") + "/K=" + std::to_string(k);
      add_pair(
          w, kLatencyRepetitions,
          [k, publish](benchmark::State& s) { latency_zelk(s, k, publish); },
          [k, publish](benchmark::State& s) { latency_baseline(s, k, publish); });
      add_row(w, "p50_us", "round trip p50", Unit::Micros,
              k == 4 ? Target{Target::RatioAtMost, 1.05} : Target{});
      add_row(w, "p99_us", "round trip p99", Unit::Micros,
              k == 4 ? Target{Target::RatioAtMost, 1.15} : Target{});
    }
  }
}

void register_idle() {
  std::string const w = "idle/K=4";
  add_pair(w, kIdleRepetitions, idle_zelk, idle_baseline);
  add_row(w, "cpu_ms_per_s", "CPU while waiting", Unit::MillisPerSecond, {Target::ZelkAtMost, 1.0});
  add_row(w, "switches_per_s", "context switches", Unit::PerSecondCount, {Target::ZelkAtMost, 0});
}

void register_scale() {
  std::string const w = "scale/512";
  add_pair(w, kScaleRepetitions, scale_zelk, scale_baseline);
  add_row(w, "wall_s", "build, run, finish", Unit::Seconds, {Target::RatioAtMost, 1.2});
  add_row(w, "peak_rss_growth_kib", "peak RSS growth", Unit::KiB);
  add_row(w, "rss_kib_per_node", "resident per idle node", Unit::KiB);
  add_row(w, "heap_kib_per_node", "heap per idle node", Unit::KiB, {Target::ZelkAtMost, 1.5});
}

}  // namespace zelk_bench
