// Shared pieces of the zelk benchmark suite: the table of results, measurement helpers, and the
// workload registrations.
//
// Every workload runs twice in one binary: once as a zelk network ("<workload>/zelk") and once as
// the baseline ("<workload>/baseline"), the floor of a thread-per-node lock-step design built from
// std::thread, std::mutex and std::condition_variable. The benchmarks publish their results as
// user counters; the table reporter pairs the two runs of a workload and prints one table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace benchmark {
class State;
}
namespace zelk {
class Network;
}

namespace zelk_bench {

// How a table cell is printed.
enum class Unit {
  PerSecond,        // a rate: "1.23 M/s"
  Nanos,            // a time given in ns: "123 ns", "12.3 us"
  Micros,           // a time given in us
  Seconds,          // a time given in s
  MillisPerSecond,  // CPU ms consumed per second of wall time
  KiB,              // memory given in KiB
  PerSecondCount,   // an event count per second: "12.3 /s"
  Count,            // a plain number: "6.52"
};

// What the ratio zelk / baseline (or the zelk figure alone) should satisfy.
struct Target {
  enum Kind { None, RatioAtMost, RatioAtLeast, ZelkAtMost };
  Kind kind = None;
  double value = 0;
};

// The counter that stands for a run's own real time per iteration, in ns.
extern char const* const kTimeNs;

// Declares one row of the final table: `counter` of the runs "<workload>/zelk" and
// "<workload>/baseline", shown as `label`.
void add_row(std::string const& workload, std::string const& counter, std::string const& label,
             Unit unit, Target target = {});
// Declares a row whose columns are two differently named runs: `counter` of the run
// `zelk_run` (also the row's workload) and of the run `baseline_run`.
void add_row_of(std::string const& zelk_run, std::string const& baseline_run,
                std::string const& counter, std::string const& label, Unit unit,
                Target target = {});
// As above, with the baseline column read from the baseline run's `baseline_counter`.
void add_row_of(std::string const& zelk_run, std::string const& baseline_run,
                std::string const& counter, std::string const& baseline_counter,
                std::string const& label, Unit unit, Target target = {});

// The round trips of `latency/direct/K=<stages>` (the host pushes into the first of `stages` NOP
// stages and waits until the sink has the value), `trips` of them after the warm-up, each one's
// time in us into `samples`. Empty on success, else what went wrong.
std::string in_process_round_trips(int stages, long trips, std::vector<double>& samples);

// Workload registrations, called by main in this order.
void register_chain();
void register_fanout();
void register_latency();
void register_idle();
void register_frames();
void register_scale();
void register_values();
void register_pacing();
void register_names();
void register_parameters();
// Only when zelk-studio is built (ZELK_BENCH_STUDIO).
void register_studio();
// Only when zelk-files is built (ZELK_BENCH_FILES).
void register_files();
// Only when zelk-audio is built (ZELK_BENCH_LIVE).
void register_live();
// Only when zelk-dds is built (ZELK_BENCH_DDS).
void register_dds();

// What watches a workload's network while it runs (a studio and its page): made once the network
// is built, before the first round, and released after the last one, before the network goes.
using Watcher = std::function<std::shared_ptr<void>(zelk::Network&)>;
// The zelk side of chain/K=<stages> and of frames/K=4, watched by what `watch` makes (nothing
// when it is empty).
void chain_zelk_watched(benchmark::State& state, int stages, Watcher const& watch);
void frames_zelk_watched(benchmark::State& state, Watcher const& watch);

// Workload sizes are multiplied by this factor (1 by default; `--scale=F` on the command line
// shrinks every workload for a quick smoke run or a run under a profiler).
void set_scale(double factor);
// `n` scaled by the factor, at least 1.
long scaled(long n);

// Process CPU time (user + system) in seconds.
double cpu_seconds();
// Voluntary plus involuntary context switches of the process so far.
long context_switches();
// Resident set size now, in KiB.
long current_rss_kib();
// Bytes allocated with malloc and not yet freed (glibc's count; the main arena, where the host
// thread allocates, plus mmapped blocks).
long heap_in_use_bytes();
// Peak resident set size (ru_maxrss), in KiB.
long peak_rss_kib();
// Resets the kernel's peak-RSS mark of this process, so `peak_rss_kib` covers what follows.
// Returns false when the kernel refuses.
bool reset_peak_rss();

double median(std::vector<double> values);
// The p-th percentile (0 <= p <= 1) by nearest rank.
double percentile(std::vector<double> values, double p);

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Calls `on_timeout` once, on its own thread, when it is not disarmed (destroyed) within
// `limit`. Used to stop a zelk run that hangs, so the suite reports an error instead.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, std::function<void()> on_timeout);
  Watchdog(Watchdog const&) = delete;
  Watchdog& operator=(Watchdog const&) = delete;
  ~Watchdog();
  bool fired() const;

 private:
  // Guards `done_` and `fired_`.
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// A counter one thread advances and another waits on: the sink of a latency run posts the
// sequence number it received, the host waits until it sees the one it sent.
class Mailbox {
 public:
  void post(long value);
  // Waits until the posted value is at least `value`; false when `timeout` passes first.
  bool wait_for(long value, std::chrono::milliseconds timeout);
  void reset();

 private:
  // Guards `value_`.
  std::mutex mutex_;
  std::condition_variable condition_;
  long value_ = -1;
};

}  // namespace zelk_bench
