// Run metrics: the snapshot of a network's counters and its text forms.
#include <zelk/metrics.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include <zelk/basenode.h>
#include <zelk/dispatch.h>
#include <zelk/network.h>
#include <zelk/node-counters.h>
#include <zelk/node.h>
#include <zelk/queueing-dataproxy.h>
#include <zelk/threads.h>

#include "json-text.h"
#include "node-path.h"
#include "proxy-walk.h"

namespace zelk {

namespace {

// Guards the counters of every network as a whole against a snapshot: a run sets them all to
// zero while holding it, and a snapshot reads them all while holding it, so that no snapshot
// mixes two runs. Lock order: first; a snapshot takes each input queue's mutex under it, briefly,
// to read the queue's fill; nothing takes it while holding another lock of the library.
// Process-wide, as one network executes at a time; never destroyed, so a snapshot on another thread
// at exit finds it.
Mutex& _metrics_mutex() {
  // Initialisation of a function-local static is thread-safe, so the first call may come from a
  // run or from a snapshot on another thread.
  static Mutex* const mutex = new Mutex();
  return *mutex;
}

// Called by `metrics()` with `_metrics_mutex()` held, which keeps a reset out but does not stop
// the node. The counters are read one after another, so in a snapshot taken during a run `steps`
// and `busy` may belong to slightly different moments.
NodeMetrics _node_metrics(BaseNode const& node, std::string const& path) {
  NodeMetrics entry;
  entry.path = path;
  // A node without a definition or a dispatcher still gets an entry, with an empty string in that
  // field.
  entry.definition = node.get_nodedef() != nullptr ? node.get_nodedef()->name() : std::string();
  dispatch::BaseDispatcher const* const dispatcher = node.get_dispatcher();
  entry.dispatcher = dispatcher != nullptr ? dispatcher->name() : std::string();
  detail::NodeCounters const& counters = node.counters();
  entry.steps = counters.steps.get();
  entry.declined = counters.declined.get();
  entry.busy = std::chrono::nanoseconds(counters.busy_ns.get());
  entry.blocked = std::chrono::nanoseconds(counters.blocked_ns.get());
  entry.waiting = std::chrono::nanoseconds(counters.waiting_ns.get());
  entry.errors = counters.errors.load(std::memory_order_relaxed);
  entry.spins_caught = counters.spins_caught.get();
  entry.spins_given_up = counters.spins_given_up.get();
  if (node.get_nodedef() != nullptr)
    node.get_nodedef()->report_counts(entry.counts);
  detail::for_each_proxy(node.input_map(), [&entry](DataProxy& proxy) {
    InputMetrics input;
    input.name = proxy.name();
    // A proxy that is not a queue is still listed by name; its other fields keep the initial
    // values of `InputMetrics`.
    if (auto const* const queue = dynamic_cast<QueueingDataProxy const*>(&proxy)) {
      input.received = queue->received_count();
      input.fill = queue->metrics_fill();
      input.high_water = queue->high_water();
      input.capacity = queue->current_capacity();
      input.dropped = queue->dropped_count();
      input.is_static = queue->is_static();
    }
    entry.inputs.push_back(std::move(input));
  });
  return entry;
}

// Formats through a local buffer, so the precision and flags set on `os` neither affect the number
// nor get changed. 1234567 ns is written as 1234.6.
void _write_micros(std::ostream& os, std::chrono::nanoseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(time.count()) / 1e3);
  os << text;
}

// `width` is a minimum: the number is right-aligned in it and a longer one pushes the row wider.
// With a width of 10, 12345678 ns becomes 12.35 after five spaces.
void _write_millis(std::ostream& os, std::chrono::nanoseconds time, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%*.2f", width, static_cast<double>(time.count()) / 1e6);
  os << text;
}

}  // namespace

// A linear search by exact name, returning the first match or null. The pointer refers into
// `inputs`, so it dies with this object or when the vector reallocates.
InputMetrics const* NodeMetrics::input(std::string const& name) const& {
  for (InputMetrics const& entry : inputs) {
    if (entry.name == name)
      return &entry;
  }
  return nullptr;
}

// Compares the whole path as the walk in `metrics()` built it. A nested network has no entry
// there, so its path yields null; the pointer lives no longer than the element of `nodes`.
NodeMetrics const* NetworkMetrics::node(std::string const& path) const& {
  for (NodeMetrics const& entry : nodes) {
    if (entry.path == path)
      return &entry;
  }
  return nullptr;
}

// Writes neither a line end nor a flush; both are left to the caller.
void write_metrics_line(std::ostream& os, NodeMetrics const& node) {
  os << "metrics: " << node.path << " steps=" << node.steps << " declined=" << node.declined
     << " busy_us=";
  _write_micros(os, node.busy);
  os << " blocked_us=";
  _write_micros(os, node.blocked);
  os << " waiting_us=";
  _write_micros(os, node.waiting);
  // Spins appear as caught out of total: 3 caught and 1 given up give `spins=3/4`.
  os << " errors=" << node.errors << " spins=" << node.spins_caught << "/"
     << (node.spins_caught + node.spins_given_up);
  for (NamedCount const& count : node.counts)
    os << " " << count.name << "=" << count.value;
  os << " inputs=[";
  bool first = true;
  for (InputMetrics const& input : node.inputs) {
    if (!first)
      os << ", ";
    first = false;
    os << input.name;
    if (input.is_static) {
      os << " static";
      continue;
    }
    os << " received=" << input.received << " fill=" << input.fill
       << " high_water=" << input.high_water << "/" << input.capacity
       << " dropped=" << input.dropped;
  }
  os << "]";
}

void write_metrics_table(std::ostream& os, NetworkMetrics const& metrics) {
  // Starts at the length of the heading "node", so the column fits its title even when the paths
  // are shorter or there are no nodes.
  std::size_t width = 4;
  for (NodeMetrics const& node : metrics.nodes)
    width = std::max(width, node.path.size());
  auto const pad = [&os](std::string const& text, std::size_t to) {
    os << text;
    for (std::size_t k = text.size(); k < to; ++k)
      os << ' ';
  };
  auto const right = [&os](std::string const& text, std::size_t to) {
    for (std::size_t k = text.size(); k < to; ++k)
      os << ' ';
    os << text;
  };
  pad("node", width);
  // The column widths here must match the calls below: 10 and 10 for the counts, 11, 12 and 12 for
  // the times (a space plus the width passed to `_write_millis`), and 8 for errors.
  os << "     steps  declined    busy ms  blocked ms  waiting ms  errors  fullest input\n";
  for (NodeMetrics const& node : metrics.nodes) {
    pad(node.path, width);
    right(std::to_string(node.steps), 10);
    right(std::to_string(node.declined), 10);
    os << ' ';
    _write_millis(os, node.busy, 10);
    os << ' ';
    _write_millis(os, node.blocked, 11);
    os << ' ';
    _write_millis(os, node.waiting, 11);
    right(std::to_string(node.errors), 8);
    // The input that came closest to its bound, the first place to look for a pile-up.
    InputMetrics const* fullest = nullptr;
    for (InputMetrics const& input : node.inputs) {
      // A zero capacity has no fill ratio. Were such an input taken as `fullest`, the left side of
      // the comparison below would be zero for every later input and none could replace it.
      if (input.is_static || input.capacity == 0)
        continue;
      // Compares high_water/capacity by cross-multiplying, which avoids division and rounding.
      // With 3/4 held and 5/8 next, 5*4=20 is not above 3*8=24, so 3/4 stays. On a tie the earlier
      // input is kept.
      if (fullest == nullptr ||
          input.high_water * fullest->capacity > fullest->high_water * input.capacity)
        fullest = &input;
    }
    if (fullest != nullptr) {
      os << "  " << fullest->name << " " << fullest->high_water << "/" << fullest->capacity;
      if (fullest->dropped != 0)
        os << " (" << fullest->dropped << " dropped)";
    }
    for (NamedCount const& count : node.counts)
      os << "  " << count.name << " " << count.value;
    os << "\n";
  }
  os << std::flush;
}

// Builds the whole document in memory and hands it to the stream in one write, as a single line.
// Numbers go through `std::to_string`, so the stream's locale cannot insert digit grouping that
// would break the JSON.
void write_metrics_json(std::ostream& os, NetworkMetrics const& metrics) {
  std::string out;
  // Only the value is escaped; `key` is copied as it is, so it must be a literal that needs no
  // escaping.
  auto const text = [&out](char const* key, std::string const& value) {
    out += '"';
    out += key;
    out += "\":\"";
    detail::append_json_text(out, value);
    out += '"';
  };
  auto const number = [&out](char const* key, std::uint64_t value) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
  };
  auto const nanos = [&number](char const* key, std::chrono::nanoseconds time) {
    // A negative duration is written as 0, since the cast would turn -1 into 18446744073709551615.
    number(key, time.count() < 0 ? 0 : static_cast<std::uint64_t>(time.count()));
  };
  out += '{';
  number("run", metrics.run);
  out += ",\"running\":";
  out += metrics.running ? "true" : "false";
  out += ",\"nodes\":[";
  bool first_node = true;
  for (NodeMetrics const& node : metrics.nodes) {
    out += first_node ? "{" : ",{";
    first_node = false;
    text("path", node.path);
    out += ',';
    text("definition", node.definition);
    out += ',';
    text("dispatcher", node.dispatcher);
    out += ',';
    number("steps", node.steps);
    out += ',';
    number("declined", node.declined);
    out += ',';
    nanos("busy_ns", node.busy);
    out += ',';
    nanos("blocked_ns", node.blocked);
    out += ',';
    nanos("waiting_ns", node.waiting);
    out += ',';
    number("errors", node.errors);
    out += ',';
    number("spins_caught", node.spins_caught);
    out += ',';
    number("spins_given_up", node.spins_given_up);
    out += ",\"inputs\":[";
    bool first = true;
    for (InputMetrics const& input : node.inputs) {
      out += first ? "{" : ",{";
      first = false;
      text("name", input.name);
      out += ',';
      number("received", input.received);
      out += ',';
      number("fill", input.fill);
      out += ',';
      number("high_water", input.high_water);
      out += ',';
      number("capacity", input.capacity);
      out += ',';
      number("dropped", input.dropped);
      out += ",\"static\":";
      out += input.is_static ? "true" : "false";
      out += '}';
    }
    out += "],\"counts\":{";
    // The flag is reused from the inputs loop and must be set again, or a node with inputs would
    // get a leading comma in `counts`.
    first = true;
    for (NamedCount const& count : node.counts) {
      if (!first)
        out += ',';
      first = false;
      out += '"';
      // These keys come from the node definition rather than from literals here, so they are
      // escaped like values.
      detail::append_json_text(out, count.name);
      out += "\":";
      out += std::to_string(count.value);
    }
    out += "}}";
  }
  out += "]}\n";
  os << out << std::flush;
}

// Holds the mutex for the whole walk, so a run that is starting waits in `reset_metrics` until the
// snapshot is complete.
NetworkMetrics Network::metrics() const {
  NetworkMetrics snapshot;
  MutexLock lock(_metrics_mutex());
  snapshot.run = runs_;
  snapshot.running = is_executing();
  detail::for_each_node_path(*this, std::string(),
                             [&snapshot](BaseNode const& node, std::string const& path) {
                               // Networks are left out of the list, though `reset_metrics` applies
                               // no such filter and clears their counters too.
                               if (dynamic_cast<Network const*>(&node) == nullptr)
                                 snapshot.nodes.push_back(_node_metrics(node, path));
                             });
  return snapshot;
}

// Host thread, before the threads of the run start: nothing writes the counters now.
void Network::reset_metrics() {
  // Every network of the tree counts the run, nested ones included.
  struct Runs {
    // A local struct, because a lambda cannot call itself by name; being local to a member
    // function, it may also reach the private `runs_` and `nodes_`.
    static void count(Network& network) {
      ++network.runs_;
      for (std::unique_ptr<BaseNode> const& node : network.nodes_) {
        if (auto* const nested = dynamic_cast<Network*>(node.get()))
          count(*nested);
      }
    }
  };
  // One lock spans both the new run number and the zeroing; released in between, a snapshot could
  // pair the new number with the previous run's counts.
  MutexLock lock(_metrics_mutex());
  Runs::count(*this);
  detail::for_each_node_path(*this, std::string(), [](BaseNode const& node, std::string const&) {
    node.counters().reset();
    detail::for_each_proxy(node.input_map(), [](DataProxy& proxy) {
      if (auto* const queue = dynamic_cast<QueueingDataProxy*>(&proxy))
        queue->reset_counters();
    });
  });
}

}  // namespace zelk
