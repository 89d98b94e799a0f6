// Run metrics: what every node of a network did during its last (or current) run, as plain
// records a host may keep, print or compare.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <zelk/export.h>

namespace zelk {

// One input queue of a node.
struct ZELK_API InputMetrics {
  // The input terminal's name.
  std::string name;
  // Values pushed into the queue since the run began (dropped ones included). What producers
  // still push once the run has been asked to end (a blocked push then goes on at once, and
  // nothing takes the value) is left out, here and in `fill`.
  std::uint64_t received = 0;
  // Values the queue held when the snapshot was taken; after the run, the ones it left.
  std::size_t fill = 0;
  // The most values it held at once within its bound. A value appended past the bound because
  // the run was quitting or the queue was closed is received but does not raise the mark.
  std::size_t high_water = 0;
  // How many values the queue holds before a push waits (lock-step) or drops (otherwise).
  std::size_t capacity = 0;
  // Values a full non-synchronous queue dropped from its front to take a new one.
  std::uint64_t dropped = 0;
  // Bound to a fixed value: it never receives.
  bool is_static = false;
};

// A count a node's definition keeps of its own (a live audio node's overruns, say), named as
// it shows in the status dump's metrics line.
struct ZELK_API NamedCount {
  std::string name;
  std::uint64_t value = 0;
};

// One node. Times are on the steady clock.
struct ZELK_API NodeMetrics {
  // The node's name, led by the names of the nested networks it sits in ("features/level"); the
  // outermost network's own name is left out.
  std::string path;
  std::string definition;
  std::string dispatcher;
  // Steps the definition took.
  std::uint64_t steps = 0;
  // Passes in which the node was asked and did not step: an input not ready, or the definition
  // declined.
  std::uint64_t declined = 0;
  // Time inside the definition's step (declined calls included), less the time it was blocked.
  std::chrono::nanoseconds busy{0};
  // Time the node's step waited to push into full input queues downstream.
  std::chrono::nanoseconds blocked{0};
  // Time its dispatcher waited for an event (spinning, then parked).
  std::chrono::nanoseconds waiting{0};
  // Errors the node raised (its step or its readiness test threw).
  std::uint64_t errors = 0;
  // The short spins its dispatcher makes before it parks (and a host bridge before it sleeps):
  // the ones that caught a trigger or a value, and the ones that ran out and parked. A spin is
  // made only while events have been coming within the spin window.
  std::uint64_t spins_caught = 0;
  std::uint64_t spins_given_up = 0;
  // In terminal-name order.
  std::vector<InputMetrics> inputs;
  // The definition's own counts (`NodeDef::report_counts`), in the order it gives them.
  std::vector<NamedCount> counts;

  // The input of that name; null when there is none. Only on a record that outlives the
  // pointer: the record a call returns is kept first (`auto const m = network.metrics();`).
  InputMetrics const* input(std::string const& name) const&;
  InputMetrics const* input(std::string const& name) const&& = delete;
};

// A snapshot of one network's nodes, nested networks' nodes included, in the network's order
// (depth first).
struct ZELK_API NetworkMetrics {
  // Runs of the network begun so far; the counters belong to the last of them (0: none yet,
  // every counter is zero).
  std::uint64_t run = 0;
  // Whether that run was still under way when the snapshot was taken.
  bool running = false;
  std::vector<NodeMetrics> nodes;

  // The node with that path; null when there is none. Only on a snapshot that outlives the
  // pointer (see `NodeMetrics::input`).
  NodeMetrics const* node(std::string const& path) const&;
  NodeMetrics const* node(std::string const& path) const&& = delete;
};

// The status dump's metrics line of one node: "metrics: ", the path, then "name=value" pairs
// (times in microseconds; "spins=" the spins that caught an event out of all spins made), the
// definition's own counts, and the inputs in brackets; no line end.
ZELK_API void write_metrics_line(std::ostream& os, NodeMetrics const& node);

// A table of the nodes for people: one row per node with its steps, declines, times in
// milliseconds, errors and its fullest input's high-water mark against its capacity.
ZELK_API void write_metrics_table(std::ostream& os, NetworkMetrics const& metrics);

// The snapshot for programs: one JSON object and a line end, every field of the records under
// its own name (times as integer nanoseconds, `*_ns`), the definition's own counts as an object
// by name. The fields are listed in docs/guide.md; new ones may be added, none is renamed.
ZELK_API void write_metrics_json(std::ostream& os, NetworkMetrics const& metrics);

}  // namespace zelk
