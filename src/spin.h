// Bounded spinning before a thread parks on a condition (private to the library).
//
// A value usually follows the last one within microseconds while a network is busy. A consumer
// that watches a flag that long takes the value without parking on its condition and being woken
// by the producer, which would cost both threads a system call. The spin is bounded, so a thread
// that has nothing to do parks after it; callers spin only while their wake-ups have been coming
// within the window. On a machine with two usable CPUs or fewer a spinning thread takes the CPU
// its producer needs, so there nothing spins.
#pragma once

#include <chrono>

namespace zelk {
namespace detail {

// How long a consumer watches its flag before it parks.
constexpr std::chrono::microseconds kSpinWindow(20);

// Whether this process may spin at all: more than two CPUs in its affinity mask (read once).
bool spin_allowed();

// Tells the CPU that this thread is spinning (it yields the core's resources to its sibling).
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls `ready` until it returns true, `give_up` returns true, or `deadline` passes; returns the
// last answer of `ready`. The clock is read only every few looks.
template <typename Ready, typename GiveUp>
bool spin_until(Ready&& ready, GiveUp&& give_up, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (ready())
        return true;
      spin_pause();
    }
    if (give_up() || std::chrono::steady_clock::now() >= deadline)
      return ready();
  }
}

}  // namespace detail
}  // namespace zelk
