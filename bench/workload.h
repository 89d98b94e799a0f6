// Helpers shared by the workload files: running a zelk network under a watchdog, and checking
// that a stream of int values arrives complete and in order.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zelk/data.h>

#include "bench.h"

namespace zelk_bench {

// Runs the rounds of a timed workload: `round(seconds)` runs it once, stores its duration and
// returns its error text (empty when it went well). The first failing round ends the benchmark
// with that error; the durations of the rounds before it are returned.
template <typename Round>
std::vector<double> timed_rounds(benchmark::State& state, Round&& round) {
  std::vector<double> times;
  for (auto _ : state) {
    double seconds = 0;
    std::string const error = round(seconds);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    times.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  return times;
}

// How long one zelk run may take before the watchdog stops it and the benchmark fails: `base_ms`
// at the normal size, longer for a scaled-up run, never shorter.
inline std::chrono::milliseconds run_limit(long base_ms = 60000) {
  return std::chrono::milliseconds(std::max(base_ms, scaled(base_ms)));
}

// Checks that the values 0, 1, ..., n - 1 arrive in this order, and notes when the last came.
// Used by one sink thread at a time; read by the host after the threads are joined.
class OrderCheck {
 public:
  explicit OrderCheck(long n) : n_(n) {}
  void reset() {
    expected_ = 0;
    bad_ = false;
    last_ = Clock::time_point();
  }
  void operator()(zelk::data const& value) {
    if (!value.is_type<int>() || value.cast<int>() != expected_)
      bad_ = true;
    if (++expected_ == n_)
      last_ = Clock::now();
  }
  // Empty when every value came in order; otherwise what went wrong.
  std::string verify() const {
    if (bad_)
      return "values arrived out of order or with a wrong type";
    if (expected_ != n_)
      return "received " + std::to_string(expected_) + " of " + std::to_string(n_) + " values";
    return {};
  }
  Clock::time_point last() const { return last_; }

 private:
  long n_;
  long expected_ = 0;
  bool bad_ = false;
  Clock::time_point last_;
};

// Starts `net`, runs `body` (the host's part), then closes the input and finishes the run, all
// under a watchdog that stops the network when it does not end within `limit`. Returns an
// error text, empty on success. The network is always finished (threads joined) on return.
template <typename Net, typename Body>
std::string run_zelk(Net& net, Body&& body, std::chrono::milliseconds limit = run_limit()) {
  Watchdog dog(limit, [&net] { net.network().stop(); });
  try {
    net.start();
  } catch (std::exception const& e) {
    return std::string("start failed: ") + e.what();
  }
  std::string error;
  try {
    body();
  } catch (std::exception const& e) {
    error = e.what();
  }
  try {
    net.close();
    net.finish();
  } catch (std::exception const& e) {
    if (error.empty())
      error = e.what();
  }
  if (dog.fired() && error.empty())
    error = "no end within the time limit (stopped by the watchdog)";
  return error;
}

// Stops a run under way on `net` and waits for its end: `error` when it says something went
// wrong already, else the run's own error (empty when there is none).
template <typename Net>
std::string stop_run(Net& net, std::string error) {
  net.stop();
  try {
    net.wait();
  } catch (std::exception const& e) {
    if (error.empty())
      error = e.what();
  }
  return error;
}

// The name of the two variants of a workload.
inline std::string zelk_name(std::string const& workload) {
  return workload + "/zelk";
}
inline std::string baseline_name(std::string const& workload) {
  return workload + "/baseline";
}

// Registers the zelk and the baseline variant of one workload: one run of the workload per
// repetition, timed by the workload itself.
template <typename Z, typename B>
void add_pair(std::string const& workload, int repetitions, Z&& zelk, B&& baseline) {
  for (auto* b : {benchmark::RegisterBenchmark(zelk_name(workload).c_str(), zelk),
                  benchmark::RegisterBenchmark(baseline_name(workload).c_str(), baseline)}) {
    b->Iterations(1)->Repetitions(repetitions)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
}

}  // namespace zelk_bench
