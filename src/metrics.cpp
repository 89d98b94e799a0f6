// Run metrics: the snapshot of a network's counters and its text forms.
#include <zelk/metrics.h>
#include <zelk/network.h>

#include <ostream>

namespace zelk {

InputMetrics const* NodeMetrics::input(std::string const& name) const {
  for (InputMetrics const& input : inputs) {
    if (input.name == name)
      return &input;
  }
  return nullptr;
}

NodeMetrics const* NetworkMetrics::node(std::string const& path) const {
  for (NodeMetrics const& entry : nodes) {
    if (entry.path == path)
      return &entry;
  }
  return nullptr;
}

void write_metrics_line(std::ostream&, NodeMetrics const&) {}

void write_metrics_table(std::ostream&, NetworkMetrics const&) {}

NetworkMetrics Network::metrics() const {
  return {};
}

void Network::reset_metrics() {}

}  // namespace zelk
