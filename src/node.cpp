// `Node`: the runtime node that runs one node definition; the firing rule of the runtime.
#include <zelk/node.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <utility>

#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/node-counters.h>
#include <zelk/queueing-dataproxy.h>

#include "dot-text.h"
#include "node-error.h"
#include "parameter-table.h"
#include "proxy-walk.h"
#include "texts.h"

namespace zelk {

TypedDataProxyFactory<QueueingDataProxy> _input_dataproxy_factory;
TypedDataProxyFactory<ForwardingDataProxy> _output_dataproxy_factory;

namespace {

std::string owner_name(BaseNode const* node) {
  return node != nullptr ? node->name() : detail::kNoNode;
}

std::string owner_identifier(BaseNode const* node) {
  return node != nullptr ? node->get_identifier() : detail::kNoNode;
}

void set_running_all(DataProxyMap& map, bool running) {
  map.set_running(running);
  detail::for_each_proxy(map, [&](DataProxy& proxy) {
    static_cast<DataSink&>(proxy).clear();
    proxy.set_running(running);
  });
}

// The proxies of one of the node's maps, in name order. `BaseNode` makes both maps with
// `make_proxy_map`, so they are `DataProxyMapImpl`s, and a firing walks the map's own sorted
// vector instead of looking the proxies up by name. The maps only ever grow: by wiring on the host
// thread while no dispatcher runs, or by a definition on the owner's dispatcher thread, which is
// the only thread that walks them during a run.
DataProxyMapImpl::Entries const& proxies_of(DataProxyMap const& map) {
  return static_cast<DataProxyMapImpl const&>(map).entries();
}

}  // namespace

Node::Node(NodeDef* def, dispatch::BaseDispatcher* dispatcher)
    : BaseNode(def, dispatcher, _input_dataproxy_factory, _output_dataproxy_factory) {
  build_proxies(def);
}

Node::Node(NodeDef* def, dispatch::BaseDispatcher* dispatcher, std::string const& name)
    : BaseNode(def, dispatcher, name, _input_dataproxy_factory, _output_dataproxy_factory) {
  build_proxies(def);
}

Node::~Node() = default;

void Node::build_proxies(NodeDef const* def) {
  for (auto const& entry : def->input_terminals()) {
    Terminal const& terminal = entry.second;
    DataProxy* const proxy = inputs_->add(entry.first);
    if (terminal.has_default_value())
      proxy->set_static(terminal.default_value());
    static_cast<DataSource*>(proxy)->set_synchronous(terminal.is_synchronous());
    if (terminal.capacity() != 0) {
      if (auto* const queue = dynamic_cast<QueueingDataProxy*>(proxy))
        queue->set_capacity(terminal.capacity());
    }
  }
  for (auto const& entry : def->output_terminals())
    outputs_->add(entry.first);
}

DataSource& Node::operator[](std::string const& name) {
  return *get_output(name);
}

void Node::initialize() {
  count_ = 0;
  apply_settings();
  set_running_all(*inputs_, true);
  set_running_all(*outputs_, true);
}

void Node::finalize() {
  count_ = 0;
  set_running_all(*inputs_, false);
  set_running_all(*outputs_, false);
  if (auto* const observer = dynamic_cast<detail::RunEndObserver*>(def_.get()))
    observer->run_ended();
}

void Node::run_starting() {
  auto* const observer = dynamic_cast<detail::RunStartObserver*>(def_.get());
  if (observer == nullptr)
    return;
  try {
    observer->run_starting(inputs_->as_datasource_map());
  } catch (...) {
    throw RuntimeError(detail::node_error_text(this, std::current_exception()));
  }
}

void Node::set_input_origin(std::string const& input, std::string const& origin) {
  if (!inputs_->has(input))
    throw RuntimeError("Node::set_input_origin: node '" + name_ + "' has no input '" + input + "'");
  if (origin.empty())
    input_origins_.erase(input);
  else
    input_origins_[input] = origin;
}

std::string Node::input_origin(std::string const& input) const {
  auto const found = input_origins_.find(input);
  return found != input_origins_.end() ? found->second : std::string();
}

bool Node::is_input_data_ready() const {
  for (auto const& entry : proxies_of(*inputs_)) {
    if (!entry.second->is_source_ready())
      return false;
  }
  return true;
}

bool Node::is_output_queue_ready() const {
  return outputs_->count_ready_sink() == outputs_->count();
}

bool Node::is_ready() const {
  // All outputs closed (an empty side counts as not closed): nothing would take a step's values.
  auto const& outputs = proxies_of(*outputs_);
  if (!outputs.empty()) {
    bool all_closed = true;
    for (auto const& entry : outputs) {
      if (!entry.second->is_sink_closed()) {
        all_closed = false;
        break;
      }
    }
    if (all_closed)
      return false;
  }
  return is_input_data_ready();
}

bool Node::try_process() {
  detail::NodeCounters& counters = counters_;
  // Values set since the last attempt are taken before it, never during a step; a definition
  // that keeps what it read of them is told. What it throws fails this firing as a step's error.
  if (settings_version_.load(std::memory_order_acquire) != applied_version_) {
    apply_settings();
    if (auto* const observer = dynamic_cast<detail::SettingsObserver*>(def_.get()))
      observer->settings_changed(inputs_->as_datasource_map());
  }
  // Input readiness alone decides; whether the outputs are closed is the dispatcher's concern.
  if (!is_input_data_ready()) {
    counters.declined.add(1);
    return false;
  }
  // The step's time less what it spent blocked on full queues downstream or waiting for an
  // event (both counted on this thread while the step runs), so that busy, blocked and waiting
  // time add up without counting anything twice.
  std::uint64_t const paused_before = counters.blocked_ns.get() + counters.waiting_ns.get();
  std::int64_t const start = detail::now_ns();
  bool const stepped = (*def_)(count_, inputs_->as_datasource_map(), outputs_->as_datasink_map());
  std::int64_t const end = detail::now_ns();
  std::uint64_t const blocked =
      counters.blocked_ns.get() + counters.waiting_ns.get() - paused_before;
  std::uint64_t const spent = static_cast<std::uint64_t>(end - start);
  counters.busy_ns.add(spent > blocked ? spent - blocked : 0);
  counters.step_start_ns = start;
  counters.step_end_ns = end;
  if (!stepped) {
    counters.declined.add(1);
    return false;
  }
  if (dispatcher_ && dispatcher_->is_synchronous()) {
    // A failing pop leaves the count and the inputs after it untouched. An input the definition
    // added while it ran is popped too.
    for (auto const& entry : proxies_of(*inputs_)) {
      DataProxy* const input = entry.second.get();
      if (static_cast<DataSource*>(input)->is_synchronous())
        input->pop();
    }
  }
  ++count_;
  counters.steps.add(1);
  return true;
}

void Node::dump_graph(std::ostream& os, bool /*top*/) const {
  std::string const self = detail::dot_id(name_);
  os << self << std::endl;
  detail::for_each_proxy(*outputs_, [&](DataProxy& output) {
    for (DataSink const* sink : output.get_downstream()) {
      os << self << " -> " << detail::dot_id(owner_name(sink->get_node())) << std::endl;
    }
  });
}

std::string Node::get_identifier() const {
  std::ostringstream identifier;
  identifier << "Node:" << def_->name() << ":" << name_ << ":" << static_cast<void const*>(this);
  return identifier.str();
}

NetworkStructure Node::dump_structure() const {
  NetworkStructure structure;
  structure.identifier = get_identifier();
  structure.is_network = false;
  structure.definition = def_->name();
  structure.name = name_;
  structure.inputs = inputs_->names();
  structure.outputs = outputs_->names();

  detail::for_each_proxy(*inputs_, [&](DataProxy& input) {
    std::string const name = input.name();
    DataSource const* const upstream = input.get_upstream();
    if (!input.is_connected()) {
      structure.input_notes[name] = detail::kDisconnectedNote;
    } else if (input.is_static()) {
      std::ostringstream note;
      // A value set since the last firing is the one the next firing takes.
      data latest;
      note << "static: " << (detail::latest_setting(*this, name, latest) ? latest : input.last());
      structure.input_notes[name] = note.str();
    } else if (upstream == nullptr) {
      // Bound to an empty value: marked connected, but nothing feeds it.
      structure.input_notes[name] = detail::kDisconnectedNote;
    } else {
      structure.input_sources[name] =
          NetworkInput{owner_identifier(upstream->get_node()), upstream->name()};
    }
  });

  detail::for_each_proxy(*outputs_, [&](DataProxy& output) {
    std::vector<NetworkOutput>& targets = structure.output_targets[output.name()];
    for (DataSink const* sink : output.get_downstream()) {
      targets.push_back(NetworkOutput{owner_identifier(sink->get_node()), sink->name()});
    }
  });
  return structure;
}

std::vector<NetworkStructure> Node::dump_structures() const {
  return std::vector<NetworkStructure>{dump_structure()};
}

Node& operator<<(Node& node, Input&& input) {
  node.add_input(std::move(input));
  return node;
}

Node& operator<<(Node& node, LoopCondition&& condition) {
  node.loop_condition(LoopCondition(*condition.source()));
  return node;
}

}  // namespace zelk
