// What the studio reads of the network: its structure once (nodes, edges, dispatchers), and at
// every tick the dispatchers' states, the metrics and the run, composed into the `hello` and
// `state` messages and the status text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <zelk/metrics.h>

#include "json.h"

namespace zelk {
class BaseNode;
class Network;
namespace dispatch {
class BaseDispatcher;
}
}  // namespace zelk

namespace zelk::studio::detail {

// The network's tree as the page draws it; read once, on the host thread, while the structure
// cannot change.
struct Structure {
  struct Entry {
    std::string path;
    std::string name;
    std::string kind;
    std::string parent;
    bool network = false;
    std::string dispatcher;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
  };
  struct Edge {
    std::string from, output, to, input;
  };
  // Not owned: a dispatcher of a plain node, and its key in the timeline (its name, with "#2",
  // "#3" after a name that is taken).
  struct Dispatcher {
    dispatch::BaseDispatcher const* dispatcher;
    std::string key;
  };

  std::string name;
  std::vector<Entry> nodes;
  std::vector<Edge> edges;
  std::vector<Dispatcher> dispatchers;
  // The plain nodes' paths to their dispatchers' places in `dispatchers`.
  std::map<std::string, std::size_t> dispatcher_of;
};

Structure read_structure(Network const& network);

// The `hello` message without its "run" (the caller adds it).
Json hello_message(Structure const& structure, Network const& network, double rate_hz,
                   bool can_start);

// The live side: samples the dispatchers, keeps the run's clock and the step rates, and composes
// `state`. Server thread only.
class Sampler {
 public:
  Sampler(Structure const& structure, Network& network, bool can_start);

  // One sample of every dispatcher's state, for the timeline (period `kPeriod`).
  void sample();
  // The `state` message of now, without "lost" (each page gets its own); the samples taken since
  // the last call go with it and are forgotten.
  Json state(std::chrono::steady_clock::time_point now);
  // The "run" object, from the last metrics (or fresh ones when none were taken yet).
  Json run();

  static constexpr double kPeriod = 0.02;

 private:
  Json run_of(NetworkMetrics const& metrics, std::chrono::steady_clock::time_point now);

  Structure const& structure_;
  Network& network_;
  bool can_start_;
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  // The letters since the last state message, one string per dispatcher of `structure_`.
  std::vector<std::string> timeline_;
  // Whether each dispatcher drives a node that has failed, from the last metrics.
  std::vector<bool> failed_;
  // The run's clock: the run seen last, when it was first seen running, its elapsed time.
  std::uint64_t run_number_ = 0;
  bool running_ = false;
  std::chrono::steady_clock::time_point run_seen_{};
  double elapsed_ = 0;
  // Steps per node path at the last state, for the step rates.
  std::map<std::string, std::uint64_t> last_steps_;
  std::chrono::steady_clock::time_point last_time_{};
  bool have_last_ = false;
};

// The status dump: every dispatcher's `dump_status` (from the nodes), then every node's metrics
// line.
std::string status_text(Structure const& structure, Network const& network);

}  // namespace zelk::studio::detail
