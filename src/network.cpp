// `NetworkDef` and `Network`: nested networks of nodes, built by a definition's hook and
// executed from end to end.
#include <zelk/network.h>

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zelk/dataproxy.h>
#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/node.h>

#include "active-scheduler.h"
#include "crash-texts.h"
#include "dot-text.h"
#include "node-path.h"
#include "parameter-table.h"
#include "proxy-walk.h"
#include "status-signal.h"
#include "texts.h"
#include "trace.h"

namespace zelk {

TypedDataProxyFactory<ForwardingDataProxy> _network_input_dataproxy_factory;
TypedDataProxyFactory<ForwardingDataProxy> _network_output_dataproxy_factory;

// The scheduler of the network being executed, null otherwise. Atomic: the SIGUSR1 handler and
// the status watcher read it on other threads while the host thread sets and clears it.
std::atomic<dispatch::Scheduler*> active_scheduler{nullptr};

namespace {

// The network holding the process-wide execution slot (the saved disposition, the active
// scheduler, the status watcher). Atomic: claimed with one compare-exchange, so a second
// execution fails at once instead of corrupting the first.
std::atomic<Network*> _executing{nullptr};

std::string _identifier_of(BaseNode const* node) {
  return node != nullptr ? node->get_identifier() : std::string(detail::kNoNode);
}

}  // namespace

Network* detail::executing_network() {
  return _executing.load();
}

// --- NetworkDef ----------------------------------------------------------------------------------

NetworkDef::NetworkDef() : NodeDef("Network") {}

NetworkDef::NetworkDef(std::string const& name) : NodeDef(name) {}

NetworkDef::~NetworkDef() = default;

bool NetworkDef::operator()(unsigned long, DataSourceMap&, DataSinkMap&) {
  throw RuntimeError("NetworkDef::operator() is unexpectedly called.");
}

void NetworkDef::reset() {}

void NetworkDef::build_p(Network* network, DataSourceMap* inputs, DataSinkMap* outputs) {
  build(*network, *inputs, *outputs);
}

// --- Network -------------------------------------------------------------------------------------

Network::Network(NetworkDef* def, std::string const& name)
    : BaseNode(def, nullptr, name, _network_input_dataproxy_factory,
               _network_output_dataproxy_factory),
      network_def_(def) {
  def->build(*this, inputs_->as_datasource_map(), outputs_->as_datasink_map());
}

// Members go in reverse order: the scheduler first, then the inner nodes in creation order.
Network::~Network() {
  if (_executing.load() == this) {
    try {
      wind_down();
    } catch (...) {
    }
  }
}

Node* Network::create_node(NodeDef* def, dispatch::BaseDispatcher* dispatcher,
                           std::string const& name) {
  auto node = std::make_unique<Node>(def, dispatcher, name);
  Node* const created = node.get();
  nodes_.push_back(std::move(node));
  return created;
}

Network* Network::create_network(NetworkDef* def, dispatch::BaseDispatcher*,
                                 std::string const& name) {
  auto network = std::make_unique<Network>(def, name);
  Network* const created = network.get();
  created->parent_ = this;
  nodes_.push_back(std::move(network));
  return created;
}

DataSource& Network::operator[](std::string const& name) {
  return outputs_->as_datasource_map().query(name);
}

Network& Network::operator<<(Input&& input) {
  add_input(std::move(input));
  return *this;
}

void Network::reset() {
  for (auto const& node : nodes_)
    node->reset();
}

void Network::initialize() {
  scheduler_.initialize();
  inputs_->set_running(true);
  outputs_->set_running(true);
  for (auto const& node : nodes_)
    node->initialize();
}

namespace {

// Every runtime node of `nodes` and of the networks nested in it, in creation order, told that
// the run starts. The first throw ends the walk.
void tell_run_start(std::vector<std::unique_ptr<BaseNode>> const& nodes) {
  for (auto const& node : nodes) {
    if (auto* const nested = dynamic_cast<Network*>(node.get()))
      tell_run_start(nested->nodes());
    else if (auto* const runtime = dynamic_cast<Node*>(node.get()))
      runtime->run_starting();
  }
}

}  // namespace

void Network::finalize() {
  for (auto const& node : nodes_)
    node->finalize();
  inputs_->set_running(false);
  outputs_->set_running(false);
  scheduler_.finalize();
}

namespace {

// The DOT vertices of the nodes and nested networks inside a network whose graph is written,
// when two or more of them share a name (a nested network used twice holds its inner nodes
// twice). A name no other node has stays the vertex, as always; a shared name gives way to the
// node's path inside the network ("left/gain"), and a path that is taken already (a node may be
// named "left/gain") to the path and "#" and a number. Empty when every name is unique: every
// node is then written by its name, as it writes itself.
std::map<BaseNode const*, std::string> shared_name_vertices(Network const& network) {
  std::map<std::string, int> uses;
  detail::for_each_node_path(network, std::string(), [&](BaseNode const& node, std::string const&) {
    ++uses[node.name()];
  });
  bool shared = false;
  for (auto const& entry : uses)
    shared = shared || entry.second > 1;
  std::map<BaseNode const*, std::string> vertices;
  if (!shared)
    return vertices;

  // Every text a vertex stands for already: the unique names, the far ends outside the network
  // (its own boundary, a host's sink), and the vertices given out below.
  std::set<std::string> taken{detail::kNoNode};
  detail::for_each_node_path(network, std::string(), [&](BaseNode const& node, std::string const&) {
    if (uses[node.name()] == 1) {
      taken.insert(node.name());
      vertices[&node] = node.name();
    }
  });
  detail::for_each_node_path(network, std::string(), [&](BaseNode const& node, std::string const&) {
    detail::for_each_proxy(node.output_map(), [&](DataProxy& output) {
      for (DataSink const* sink : output.get_downstream()) {
        BaseNode const* const owner = sink->get_node();
        if (owner != nullptr && uses.count(owner->name()) == 0)
          taken.insert(owner->name());
      }
    });
  });
  detail::for_each_node_path(network, std::string(),
                             [&](BaseNode const& node, std::string const& path) {
                               if (uses[node.name()] == 1)
                                 return;
                               std::string vertex = path;
                               for (int n = 2; !taken.insert(vertex).second; ++n)
                                 vertex = path + "#" + std::to_string(n);
                               vertices[&node] = vertex;
                             });
  return vertices;
}

// The loop-condition sinks of the dispatchers that drive nodes inside `network`, each with the
// nodes inside it that its dispatcher drives (in the dispatcher's order). A value into such a
// sink steers those nodes, so the graph draws its edge to them; a node outside the tree has no
// vertex here, and a dispatcher that drives no node of the tree is not listed.
std::map<DataSink const*, std::vector<BaseNode const*>> loop_targets(Network const& network) {
  std::set<BaseNode const*> inside;
  std::set<dispatch::BaseDispatcher const*> dispatchers;
  detail::for_each_node_path(network, std::string(), [&](BaseNode const& node, std::string const&) {
    inside.insert(&node);
    if (dispatch::BaseDispatcher const* const dispatcher = node.get_dispatcher())
      dispatchers.insert(dispatcher);
  });
  std::map<DataSink const*, std::vector<BaseNode const*>> targets;
  for (dispatch::BaseDispatcher const* dispatcher : dispatchers) {
    DataSink const* const sink = dispatcher->loop_condition_sink();
    if (sink == nullptr)
      continue;
    for (BaseNode const* driven : dispatcher->nodes()) {
      if (inside.count(driven) != 0)
        targets[sink].push_back(driven);
    }
  }
  return targets;
}

// Writes the lines of the nodes inside `network` as `Node::dump_graph` and `Network::dump_graph`
// do, each node and each far end named by its vertex in `vertices`; a far end outside them by its
// name, as a node writes it. An edge into a loop-condition sink of `loops` becomes one edge to
// each node that sink steers; any other sink of no node stays the one vertex "(no node)".
void write_vertices(Network const& network, std::map<BaseNode const*, std::string> const& vertices,
                    std::map<DataSink const*, std::vector<BaseNode const*>> const& loops,
                    std::ostream& os) {
  auto vertex_of = [&](BaseNode const* node) {
    auto const found = vertices.find(node);
    if (found != vertices.end())
      return detail::dot_id(found->second);
    return detail::dot_id(node != nullptr ? node->name() : std::string(detail::kNoNode));
  };
  for (auto const& node : network.nodes()) {
    if (auto const* const nested = dynamic_cast<Network const*>(node.get())) {
      write_vertices(*nested, vertices, loops, os);
    } else if (dynamic_cast<Node const*>(node.get()) != nullptr) {
      std::string const self = vertex_of(node.get());
      os << self << std::endl;
      detail::for_each_proxy(node->output_map(), [&](DataProxy& output) {
        for (DataSink const* sink : output.get_downstream()) {
          auto const loop = sink->get_node() == nullptr ? loops.find(sink) : loops.end();
          if (loop == loops.end()) {
            os << self << " -> " << vertex_of(sink->get_node()) << std::endl;
            continue;
          }
          for (BaseNode const* driven : loop->second)
            os << self << " -> " << vertex_of(driven) << std::endl;
        }
      });
    } else {
      node->dump_graph(os, false);
    }
  }
}

}  // namespace

void Network::dump_graph(std::ostream& os, bool top) const {
  if (top)
    os << "digraph {" << std::endl;
  write_vertices(*this, shared_name_vertices(*this), loop_targets(*this), os);
  if (top)
    os << "}" << std::endl;
}

bool Network::try_process() {
  return false;
}

std::string Network::get_identifier() const {
  std::ostringstream text;
  text << "Network:" << network_def_->name() << ":" << name_ << ":"
       << static_cast<void const*>(this);
  return text.str();
}

NetworkStructure Network::dump_structure() const {
  NetworkStructure structure;
  structure.identifier = get_identifier();
  structure.is_network = true;
  structure.definition = name_;
  structure.name = name_;
  structure.inputs = get_input_names();
  structure.outputs = get_output_names();
  for (auto const& node : nodes_)
    structure.children.push_back(node->get_identifier());

  for (std::string const& name : structure.inputs) {
    DataProxy* proxy = inputs_->query(name);
    DataSource const* upstream = proxy->get_upstream();
    structure.input_sources[name] =
        NetworkInput{_identifier_of(upstream != nullptr ? upstream->get_node() : nullptr), name};
    auto& targets = structure.inner_input_targets[name];
    for (DataSink const* sink : proxy->get_downstream()) {
      targets.push_back(NetworkOutput{_identifier_of(sink->get_node()), sink->name()});
    }
  }
  for (std::string const& name : structure.outputs) {
    DataProxy* proxy = outputs_->query(name);
    auto& targets = structure.output_targets[name];
    for (DataSink const* sink : proxy->get_downstream()) {
      targets.push_back(NetworkOutput{_identifier_of(sink->get_node()), sink->name()});
    }
    DataSource const* upstream = proxy->get_upstream();
    BaseNode const* producer = upstream != nullptr ? upstream->get_node() : nullptr;
    // Without a producer node the feeder's own name is the best name left, if anything feeds.
    std::string producer_name;
    if (producer != nullptr)
      producer_name = producer->name();
    else if (upstream != nullptr)
      producer_name = upstream->name();
    structure.inner_output_sources[name] = NetworkInput{_identifier_of(producer), producer_name};
  }
  return structure;
}

std::vector<NetworkStructure> Network::dump_structures() const {
  std::vector<NetworkStructure> result;
  result.push_back(dump_structure());
  std::string const identifier = result.front().identifier;
  for (auto const& node : nodes_) {
    for (NetworkStructure& structure : node->dump_structures()) {
      if (structure.parent.empty())
        structure.parent = identifier;
      result.push_back(std::move(structure));
    }
  }
  return result;
}

BaseNode* Network::query_node(std::string const& name) const {
  for (auto const& node : nodes_) {
    if (node->name() == name)
      return node.get();
    if (auto const* network = dynamic_cast<Network const*>(node.get())) {
      if (BaseNode* found = network->query_node(name))
        return found;
    }
  }
  return nullptr;
}

void Network::dispatch() {}

void Network::schedule(dispatch::Scheduler& scheduler) {
  for (auto const& node : nodes_) {
    if (auto* network = dynamic_cast<Network*>(node.get())) {
      network->schedule(scheduler);
    } else if (auto* plain = dynamic_cast<Node*>(node.get())) {
      if (plain->get_dispatcher() != nullptr)
        scheduler.add_dispatcher(plain->get_dispatcher());
      else
        scheduler.add_undriven_node(plain);
    } else {
      throw RuntimeError("Unexpected BaseNode object.");
    }
  }
}

// A stop counts for the execution that is entering or holds the slot when the stop takes the
// mutex. The request is forgotten only at the end of an execution, never at its start, so a stop
// that comes while `execute` claims the slot is kept; a stop while no execution is under way has
// no effect on the next one.
void Network::stop() {
  MutexLock lock(execution_mutex_);
  if (_executing.load() != this && entering_.load() == 0)
    return;
  stop_requested_ = true;
  if (threads_started_)
    scheduler_.request_quit(true);
}

bool Network::is_executing() const {
  return _executing.load() == this;
}

void Network::execute() {
  execute_prepare();
  execute_finish();
}

void Network::execute_prepare() {
  // From here on a stop counts (see `stop`).
  entering_.fetch_add(1);
  {
    MutexLock lock(execution_mutex_);
    entering_.fetch_sub(1);
    Network* expected = nullptr;
    if (!_executing.compare_exchange_strong(expected, this)) {
      // A stop made meanwhile belongs to a run of this network that is under way, if any; kept
      // for no run at all, it would end the next one at once.
      if (expected != this && entering_.load() == 0)
        stop_requested_ = false;
      throw RuntimeError(expected == this
                             ? "Network::execute: the network is already executing"
                             : "Network::execute: another network is already executing");
    }
    threads_started_ = false;
  }
  try {
    // The last run's quit flag goes now rather than when the threads start, so that from the
    // claim on `scheduler().to_quit()` tells whether this run has been asked to quit (as
    // `StopOnSignals` reads it). No stop is lost: until the threads run, a stop is only recorded.
    scheduler_.request_quit(false);
    // Without the status signal neither the handler nor the watcher: the host's SIGUSR1
    // disposition stays as it is.
    bool const status_signal = status_signal_ && !detail::status_signal_vetoed();
    if (status_signal)
      detail::install_status_signal();
    warn_problems();
    initialize();
    reset();
    reset_metrics();
    // After `reset`, which would drop what a definition opens here; before the threads, so a
    // device node is open before its first value comes. A throw winds the run down below, which
    // finalises every node and so tells each one the run ended.
    tell_run_start(nodes_);
    active_scheduler.store(&scheduler_);
    schedule(scheduler_);
    detail::prepare_crash_texts(*this);
    begin_trace();
    if (status_signal)
      detail::start_status_watcher();
    scheduler_.start_dispatchers();
    // A stop that came while the threads started is seen here; from now on `stop` reaches the
    // running dispatchers itself. The mutex is not held while the threads start, so a node that
    // stops the network from its first firing does not wait for the others to be created.
    MutexLock lock(execution_mutex_);
    threads_started_ = true;
    if (stop_requested_)
      scheduler_.request_quit(true);
  } catch (...) {
    wind_down();
    throw;
  }
}

void Network::execute_finish() {
  (void)finish_by(std::chrono::steady_clock::time_point::max(), "Network::execute_finish");
}

void Network::start() {
  execute_prepare();
}

void Network::wait() {
  (void)finish_by(std::chrono::steady_clock::time_point::max(), "Network::wait");
}

bool Network::wait_until(std::chrono::steady_clock::time_point deadline) {
  return finish_by(deadline, "Network::wait_for");
}

// A run that is not idle by the deadline is left running, untouched.
bool Network::finish_by(std::chrono::steady_clock::time_point deadline, char const* caller) {
  if (_executing.load() != this) {
    throw RuntimeError(std::string(caller) + ": the network is not executing");
  }
  try {
    if (!scheduler_.wait_for_idle_until(deadline))
      return false;
  } catch (...) {
    wind_down();
    throw;
  }
  wind_down();
  return true;
}

// Every step runs whatever happened before, so a failed or finished execution leaves the
// network ready to execute again: quit requested, threads joined, the slot released, the nodes
// finalised and SIGUSR1 restored. A failure to finalise passes on after everything else is done.
void Network::wind_down() {
  {
    MutexLock lock(execution_mutex_);
    scheduler_.request_quit(true);
    threads_started_ = false;
  }
  scheduler_.join();
  active_scheduler.store(nullptr);
  detail::stop_status_watcher();
  // The threads have been joined: every event is in its ring.
  end_trace();
  std::exception_ptr failure;
  try {
    for (dispatch::BaseDispatcher* dispatcher : scheduler_.dispatchers())
      dispatcher->finalize();
    finalize();
  } catch (...) {
    failure = std::current_exception();
  }
  detail::restore_status_signal();
  {
    MutexLock lock(execution_mutex_);
    // A stop that comes after this belongs to the next execution only if it is entering then.
    stop_requested_ = false;
    _executing.store(nullptr);
  }
  if (failure)
    std::rethrow_exception(failure);
}

}  // namespace zelk
