// The pacing workload: a Sleep node passes values on at its period, anchored at its epoch (the
// construction of the definition). Measured: the mean period between arrivals at the sink, how
// late each arrival is against the schedule epoch + k periods, and how late the last one is (a
// pacer that drifts falls further behind with every period). The baseline is a thread that
// sleeps until each scheduled time (`std::this_thread::sleep_until` on the absolute schedule of
// the steady clock) and then hands the value to the sink, the best a thread can pace without
// spinning.
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <zelk/data.h>

#include "bench.h"
#include "networks.h"
#include "workload.h"

namespace zelk_bench {
namespace {

using zelk::data;
using PaceClock = std::chrono::steady_clock;

constexpr int kPacingRepetitions = 3;
// The first arrivals are skipped: the firings that the timer counted while the network was
// being built and started complete at once.
constexpr long kSkipped = 20;

struct Pace {
  char const* workload;
  float seconds;     // the "SECONDS" setting
  double period_us;  // the period the timer counts (at least 100 us)
  int cycle;         // "INTERRUPT_CYCLE", ms (0: the firing watches the clock busily)
  long values;
};

// The default cycle: the firing sleeps on its tick's event. The 100 us row runs 100,000 periods
// (10 s), long enough for a drifting schedule to show in the last arrival's lateness.
Pace const kPaces[] = {
    {"pacing/1ms", 0.001f, 1000, 10, 2000},
    {"pacing/100us", 0.0001f, 100, 10, 100000},
};

// Arrival times of the values, written by one sink thread, read after it has been joined.
class Arrivals {
 public:
  explicit Arrivals(long n) { times_.reserve(static_cast<std::size_t>(n)); }
  void operator()(data const&) { times_.push_back(PaceClock::now()); }
  std::vector<PaceClock::time_point> const& times() const { return times_; }

 private:
  std::vector<PaceClock::time_point> times_;
};

// Sets the counters of one run; returns an error text when values are missing.
std::string set_pacing_counters(benchmark::State& state, Pace const& pace,
                                PaceClock::time_point epoch,
                                std::vector<PaceClock::time_point> const& times) {
  if (static_cast<long>(times.size()) != pace.values)
    return "received " + std::to_string(times.size()) + " of " + std::to_string(pace.values) +
           " values";
  std::chrono::duration<double, std::micro> const span = times.back() - times[kSkipped];
  state.counters["period_us"] = span.count() / static_cast<double>(pace.values - 1 - kSkipped);
  std::vector<double> late;
  for (long k = kSkipped; k < pace.values; ++k) {
    // Firing k waits for the (k + 1)-th tick, epoch + k periods.
    std::chrono::duration<double, std::micro> const since = times[k] - epoch;
    late.push_back(since.count() - static_cast<double>(k) * pace.period_us);
  }
  state.counters["late_p50_us"] = percentile(late, 0.50);
  state.counters["late_p99_us"] = percentile(late, 0.99);
  state.counters["last_late_us"] = late.back();
  return {};
}

void pacing_zelk(benchmark::State& state, Pace const& pace) {
  for (auto _ : state) {
    Arrivals arrivals(pace.values);
    ZelkPacer net(pace.seconds, pace.cycle, [&arrivals](data const& v) { arrivals(v); });
    PaceClock::time_point const epoch = net.epoch();
    Clock::time_point const start = Clock::now();
    std::string error = run_zelk(net, [&] {
      for (long i = 0; i < pace.values; ++i)
        net.push(data(static_cast<int>(i)));
    });
    if (error.empty())
      error = set_pacing_counters(state, pace, epoch, arrivals.times());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds_between(start, Clock::now()));
  }
}

void pacing_baseline(benchmark::State& state, Pace const& pace) {
  for (auto _ : state) {
    Arrivals arrivals(pace.values);
    PaceClock::time_point const epoch = PaceClock::now();
    Clock::time_point const start = Clock::now();
    std::thread pacer([&] {
      auto const period = std::chrono::duration_cast<PaceClock::duration>(
          std::chrono::duration<double, std::micro>(pace.period_us));
      for (long k = 0; k < pace.values; ++k) {
        std::this_thread::sleep_until(epoch + k * period);
        arrivals(data(static_cast<int>(k)));
      }
    });
    pacer.join();
    std::string const error = set_pacing_counters(state, pace, epoch, arrivals.times());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds_between(start, Clock::now()));
  }
}

}  // namespace

void register_pacing() {
  for (Pace const& pace : kPaces) {
    std::string const w = pace.workload;
    add_pair(
        w, kPacingRepetitions, [&pace](benchmark::State& s) { pacing_zelk(s, pace); },
        [&pace](benchmark::State& s) { pacing_baseline(s, pace); });
    add_row(w, "period_us", "mean period", Unit::Micros);
    add_row(w, "late_p50_us", "lateness p50", Unit::Micros, {Target::RatioAtMost, 1.2});
    add_row(w, "late_p99_us", "lateness p99", Unit::Micros, {Target::RatioAtMost, 1.2});
    add_row(w, "last_late_us", "last arrival's lateness", Unit::Micros);
  }
}

}  // namespace zelk_bench
