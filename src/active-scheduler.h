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

class Network;

namespace detail {
// The network holding the process's execution (from the claim of the slot until the run has
// been wound down), null otherwise. The status watcher reads it while it runs: it is stopped
// before the slot is released.
Network* executing_network();
}  // namespace detail

}  // namespace zelk
