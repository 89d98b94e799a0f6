// `Sleep`: paces a network in wall-clock time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include <zelk/dispatch.h>
#include <zelk/export.h>
#include <zelk/nodedef.h>
#include <zelk/thread-annotations.h>
#include <zelk/threads.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "Sleep": inputs "INPUT", "SECONDS" (`float` 0.01), "INTERRUPT_CYCLE" (`int` 10) and
// "USE_INPUT_OUTPUT" (`bool` false), outputs "OUTPUT" and "VALUE".
//
// A timer thread of its own counts periods of "SECONDS" seconds (at least 100 microseconds) on
// the steady clock, anchored at the construction of the definition (the epoch): the tick count
// becomes 1 at once and k + 1 at the epoch plus k periods. A step of the wall clock (a time
// server setting the date) therefore neither stalls nor rushes the pacing. Firing k waits until
// its tick has begun, then pushes `bool` true to "VALUE" and then, to "OUTPUT", the input value
// of its iteration when "USE_INPUT_OUTPUT" holds and an empty value otherwise ("INPUT" is then
// never read).
//
// The waiting firing sleeps on an event that its tick (the timer's count, or the clock reaching
// the tick's time) and a quit request set, so it wakes at once when either comes; nothing naps
// and looks again. "INTERRUPT_CYCLE" bounds how late a firing may look at its tick, in
// milliseconds: the event wait always meets that bound, so a positive cycle changes nothing but
// the documentation of the promise, while a cycle of 0 or less makes the firing watch the clock
// busily instead of sleeping (the lowest lateness, at the cost of a whole CPU while it waits).
// A quit request (`stop()`, an error elsewhere) ends a waiting firing at once, even in the middle
// of a ten-minute period: it then pushes nothing and reports that it did not fire. Otherwise a
// firing never reports that it did not fire; it waits instead.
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
// A change of the settings during a run (`Network::set_setting`) is read before the next firing.
// "INTERRUPT_CYCLE" and "USE_INPUT_OUTPUT" simply hold from that firing on. A new period
// re-anchors the schedule at the last tick begun, so that the pace neither jumps nor stalls: the
// ticks begun so far stay begun (firings still owed to them complete at once, as before the
// change), the next tick begins one new period after the last one, or at once when that moment
// has already passed, and every new period after that. So a change from 10 s to 1 ms made 2 s
// into a period lets the next firing complete at once and the ones after it every millisecond,
// rather than thousands at once or one more wait of 8 s. A firing already waiting for its tick
// when the change comes is inside its step and waits it out on the old schedule. The timer is
// stopped, joined and started on the new anchor; without a change, firing k completes no earlier
// than the epoch plus k periods, as above.
//
// Threads: the node's dispatcher thread runs the firings (and so `initialize`); the timer thread
// only advances the tick count; the dispatcher's quit request may come on any thread. One
// definition serves one node.
class ZELK_API Sleep : public NodeDef, public detail::SettingsObserver {
 public:
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

  Sleep();
  ~Sleep() override;

  using NodeDef::initialize;
  // Reads the settings and starts the timer (or keeps the one that runs with the same period).
  void initialize(DataSourceMap& in);
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Reads the settings again after a change during the run and re-anchors the schedule when
  // the period changed (see above). Dispatcher thread, between firings.
  void settings_changed(DataSourceMap& in) override;
  // Forgets the firings of the last run (a change before the first firing of a run is read by
  // that firing); the timer keeps counting.
  void reset() override;

  // Periods begun in the schedule, as far as the timer has counted them. Thread-safe.
  std::uint64_t ticks() const { return ticks_.load(); }
  // The start of the schedule on the steady clock: without a change of the period during a run,
  // firing k completes no earlier than `epoch() + k * period`.
  TimePoint epoch() const { return epoch_; }

 private:
  // Wakes a waiting firing when the run is asked to quit.
  class Waker : public dispatch::QuitWaker {
   public:
    explicit Waker(Sleep& owner) : owner_(owner) {}
    void wake_for_quit() override;

   private:
    Sleep& owner_;
  };

  // The timer loop, on the timer thread: the tick count becomes `first + 1` at `anchor` and one
  // more every `period` after it.
  void count_periods(TimePoint anchor, std::uint64_t first, std::chrono::nanoseconds period);
  // Starts the timer on that schedule (none runs) and makes it the one the firings wait for.
  // Reads and keeps INTERRUPT_CYCLE, USE_INPUT_OUTPUT and SECONDS; returns the period in ns.
  std::int64_t read_settings(DataSourceMap& in);
  void start_timer(TimePoint anchor, std::uint64_t first, std::int64_t period_ns);
  // Stops and joins the timer, if one runs, keeping its count; afterwards none runs.
  void join_timer();
  // Stops and joins the timer, if one runs, and sets the count to 0; afterwards none runs.
  void stop_timer();
  // Waits until firing `count`'s tick has begun; false when a quit request ended the wait first.
  bool wait_for_tick(std::size_t count);

  TimePoint const epoch_;
  // Milliseconds: how late a firing may look at its tick (0 or less: it watches busily).
  // Dispatcher thread only.
  std::int64_t interrupt_cycle_ = 10;
  // Atomic: read by the timer thread without the mutex between its sleeps; changed under
  // `timer_mutex_` so that a sleeping timer cannot miss the change.
  std::atomic<bool> running_{true};
  // Atomic: written by the timer thread, read by the firings and by `ticks()` on any thread.
  std::atomic<std::uint64_t> ticks_{0};
  // Started and joined by the dispatcher thread (`initialize`) or the destructor, never both at
  // once.
  std::unique_ptr<std::thread> timer_;
  // Dispatcher thread only; the timer receives its period as an argument.
  float seconds_ = 0.01f;
  bool use_input_ = false;
  // The period of the running timer, in nanoseconds (0 when none runs). Dispatcher thread only.
  std::int64_t timer_period_ns_ = 0;
  // The schedule the firings wait for: tick `anchor_count_` begins at `anchor_`, tick k after it
  // at `anchor_ + (k - anchor_count_)` periods. The epoch and 0 until a change of the period
  // during a run moves them. Dispatcher thread only (the timer gets its copy as arguments).
  TimePoint anchor_;
  std::uint64_t anchor_count_ = 0;
  // One more than the count of the last firing begun in this run (0 before its first).
  // Dispatcher thread during a run, host thread (`reset`) before it.
  std::size_t next_count_ = 0;
  // Guards the changes of `running_` together with the timer's sleep on `timer_wakeup_`, and the
  // firing's wait on `tick_event_` together with `firing_waits_` and `quit_`. Taken after the
  // dispatcher's mutex (the quit waker is called under it).
  Mutex timer_mutex_;
  // The timer sleeps on it until its next target time; a stop request wakes it.
  ConditionVariable timer_wakeup_;
  // A waiting firing sleeps on it until its tick's time; a new tick or a quit request wakes it.
  ConditionVariable tick_event_;
  // Whether a firing waits on `tick_event_`: only then does the timer post it.
  bool firing_waits_ ZELK_GUARDED_BY(timer_mutex_) = false;
  // Set by a quit request for the wait under way; cleared when a wait begins.
  bool quit_ ZELK_GUARDED_BY(timer_mutex_) = false;
  Waker quit_waker_{*this};
};

}  // namespace node
}  // namespace zelk
