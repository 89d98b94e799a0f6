// The seam in front of the start of every dispatcher thread (private to the library).
#pragma once

#include <cstddef>

namespace zelk {
namespace detail {

// Called by the scheduler with the index of the thread it is about to start in this run (0 for
// the first), before it asks the platform for the thread. Null in the library; a test sets it
// to a function that throws what the platform throws when it refuses a thread
// (`std::system_error` with `EAGAIN`), which no process run as root can be made to see on
// demand. Set and read on the host thread only, while no run is starting.
using ThreadStartSeam = void (*)(std::size_t index);
extern ThreadStartSeam thread_start_seam;

}  // namespace detail
}  // namespace zelk
