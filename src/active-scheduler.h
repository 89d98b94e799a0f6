// The scheduler of the executing network (private to the library; the tests that watch an
// execution begin and end reach it through the internal library).
#pragma once

#include <atomic>

#include <zelk/dispatch.h>

namespace zelk {

// The scheduler of the network being executed, null otherwise. Defined by the network unit.
// Atomic: the SIGUSR1 handler and the status watcher read it on other threads while the host
// thread sets and clears it.
extern std::atomic<dispatch::Scheduler*> active_scheduler;

}  // namespace zelk
