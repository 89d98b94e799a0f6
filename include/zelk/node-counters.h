// `detail::NodeCounters`: the run counters of a node, what `Network::metrics` reads. A node holds
// them in place; they are no interface of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <zelk/export.h>

namespace zelk {
namespace detail {

// A count with one writer at a time (the thread that drives the node, or a pusher holding the
// queue's mutex) and readers on any thread. Atomic so that a snapshot taken during the run reads
// whole values; relaxed and without a read-modify-write, because no two writers ever race: an
// add costs a plain load and store.
class ZELK_API Counter {
 public:
  void add(std::uint64_t amount) {
    value_.store(value_.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }
  // Host thread, while no thread of the run writes.
  void reset() { value_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Nanoseconds on the steady clock, the unit every duration counter and trace time stamp uses.
inline std::int64_t to_ns(std::chrono::steady_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

inline std::int64_t now_ns() {
  return to_ns(std::chrono::steady_clock::now());
}

struct ZELK_API NodeCounters {
  Counter steps;
  Counter declined;
  Counter busy_ns;
  Counter blocked_ns;
  Counter waiting_ns;
  // The dispatcher's spins before parking (and a host bridge's before it sleeps): the ones a
  // trigger or a value ended, and the ones that ran out and parked.
  Counter spins_caught;
  Counter spins_given_up;
  // Raised on the thread that reports the error; more than one writer is possible (a readiness
  // test and a step of the same node never run at once, but a node may be asked by a dispatcher
  // it does not own), so it takes a real increment: errors are rare.
  std::atomic<std::uint64_t> errors{0};
  // The bounds of the last step, for the trace; the driving thread only.
  std::int64_t step_start_ns = 0;
  std::int64_t step_end_ns = 0;

  void reset() {
    steps.reset();
    declined.reset();
    busy_ns.reset();
    blocked_ns.reset();
    waiting_ns.reset();
    spins_caught.reset();
    spins_given_up.reset();
    errors.store(0, std::memory_order_relaxed);
  }
};

}  // namespace detail
}  // namespace zelk
