// The process-wide spin policy: whether this process has the CPUs for a thread to spin.
#include "spin.h"

#include <sched.h>

#include <thread>

namespace zelk {
namespace detail {

bool spin_allowed() {
  // The CPUs this process may run on (its affinity mask), not the machine's.
  static bool const allowed = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cpus = std::thread::hardware_concurrency();
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
      cpus = static_cast<unsigned>(CPU_COUNT(&set));
    return cpus > 2;
  }();
  return allowed;
}

}  // namespace detail
}  // namespace zelk
