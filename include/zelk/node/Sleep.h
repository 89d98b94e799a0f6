// `Sleep`: paces a network in wall-clock time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include <zelk/export.h>
#include <zelk/nodedef.h>
#include <zelk/threads.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "Sleep": inputs "INPUT", "SECONDS" (`float` 0.01), "INTERRUPT_CYCLE" (`int` 10) and
// "USE_INPUT_OUTPUT" (`bool` false), outputs "OUTPUT" and "VALUE".
//
// A timer thread of its own counts periods of "SECONDS" seconds (at least 100 microseconds),
// anchored at the construction of the definition (the epoch): the tick count becomes 1 at once
// and k + 1 at the epoch plus k periods. Firing k waits until the tick count exceeds k, looking
// again every "INTERRUPT_CYCLE" milliseconds (at once, busily, when the cycle is 0 or less), then
// pushes `bool` true to "VALUE" and then, to "OUTPUT", the input value of its iteration when
// "USE_INPUT_OUTPUT" holds and an empty value otherwise ("INPUT" is then never read). A firing
// never reports that it did not fire; it waits instead, and a quit request takes effect only once
// it has completed.
//
// The settings are read on the firing with count 0, from numbers or from texts ("0.5", "10",
// "true"); that firing also starts the timer. A later run (another firing with count 0) keeps the
// running timer when the period is unchanged, so the periods counted in between let the first
// firings of that run complete at once; with a changed period the old timer is stopped and
// joined and a new one starts, on the same epoch, counting from zero again (so a longer period
// paces the first firings of the new run too). The end of a run stops nothing: the timer
// counts until the definition is destroyed. The destructor stops the timer and joins it at once
// (the timer sleeps on a condition that the stop request wakes).
//
// Threads: the node's dispatcher thread runs the firings (and so `initialize`); the timer thread
// only advances the tick count. One definition serves one node.
class ZELK_API Sleep : public NodeDef {
 public:
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

  Sleep();
  ~Sleep() override;

  using NodeDef::initialize;
  // Reads the settings and starts the timer (or keeps the one that runs with the same period).
  void initialize(DataSourceMap& in);
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Does nothing: the timer keeps counting.
  void reset() override;

  // Periods begun since the epoch, as far as the timer has counted them. Thread-safe.
  std::uint64_t ticks() const { return ticks_.load(); }

 private:
  // The timer loop, on the timer thread.
  void count_periods(std::chrono::nanoseconds period);
  // Stops and joins the timer, if one runs; afterwards none runs.
  void stop_timer();

  TimePoint const epoch_;
  // Milliseconds between two looks of a waiting firing; dispatcher thread only.
  std::int64_t interrupt_cycle_ = 10;
  // Atomic: read by the timer thread; changed under `timer_mutex_` so that a sleeping timer
  // cannot miss the change.
  std::atomic<bool> running_{true};
  // Atomic: written by the timer thread, read by the firings.
  std::atomic<std::uint64_t> ticks_{0};
  // Started and joined by the dispatcher thread (`initialize`) or the destructor, never both at
  // once.
  std::unique_ptr<std::thread> timer_;
  // Dispatcher thread only; the timer receives its period as an argument.
  float seconds_ = 0.01f;
  bool use_input_ = false;
  // The period of the running timer, in microseconds (0 when none runs).
  std::int64_t timer_period_us_ = 0;
  // Guards the changes of `running_` together with the timer's sleep on `timer_wakeup_`.
  Mutex timer_mutex_;
  // The timer sleeps on it until its next target time; a stop request wakes it.
  ConditionVariable timer_wakeup_;
};

}  // namespace node
}  // namespace zelk
