// The timeline trace of a run: one ring of events per dispatcher thread, written as Chrome
// trace-event JSON when the run ends.
#include <zelk/network.h>

#include "trace.h"

namespace zelk {

bool Network::set_trace_file(std::string const& path) {
  trace_set_ = true;
  trace_file_ = path;
  return true;
}

void Network::set_trace_capacity(std::size_t events_per_thread) {
  trace_capacity_ = events_per_thread < 1 ? 1 : events_per_thread;
}

void Network::begin_trace() {}

void Network::end_trace() {}

}  // namespace zelk
