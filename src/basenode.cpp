// `BaseNode`: the abstract runtime vertex of a network, and the structure records that describe
// nodes and networks.
#include <zelk/basenode.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <zelk/dispatch.h>
#include <zelk/error.h>
#include <zelk/node-counters.h>

#include "proxy-map.h"
#include "proxy-walk.h"

namespace zelk {

namespace {

// Atomic: nodes may be made on several threads at once, and no default name may repeat a
// number. Starts at 0 and is never reset, so the first default name ends in 1.
std::atomic<std::uint64_t> _node_count{0};

// The nodes whose `update_look_windows` is in progress on this thread, innermost last. A
// propagation that comes back to one of them has gone round a feedback loop and stops there.
thread_local std::vector<BaseNode const*> _updating_nodes;

}  // namespace

std::string _create_default_name(NodeDef const* def) {
  std::uint64_t const number = _node_count.fetch_add(1) + 1;
  return def->name() + "_" + std::to_string(number);
}

BaseNode::UserData::~UserData() = default;

detail::NodeCounters& BaseNode::counters() const {
  return counters_;
}

struct BaseNode::Adopted {
  std::unique_ptr<NodeDef> def;
  std::unique_ptr<dispatch::BaseDispatcher> dispatcher;
  std::string name;
};

BaseNode::Adopted BaseNode::adopt(NodeDef* def, dispatch::BaseDispatcher* dispatcher,
                                  std::string const* name) {
  Adopted adopted;
  adopted.def.reset(def);
  // A dispatcher that belongs to a node already stays with that node, which deletes it: taken
  // here too, it would be deleted twice.
  bool const refused = dispatcher != nullptr && dispatcher->owner() != nullptr;
  if (!refused)
    adopted.dispatcher.reset(dispatcher);
  adopted.name = name != nullptr ? *name : _create_default_name(def);
  if (refused) {
    throw RuntimeError("BaseNode: dispatcher '" + dispatcher->name() +
                       "' already belongs to node '" + dispatcher->owner()->name() + "'; node '" +
                       adopted.name + "' needs a dispatcher of its own");
  }
  return adopted;
}

BaseNode::BaseNode(NodeDef* def, dispatch::BaseDispatcher* dispatcher, std::string const& name,
                   DataProxyFactory& input_factory, DataProxyFactory& output_factory)
    : BaseNode(adopt(def, dispatcher, &name), input_factory, output_factory) {}

BaseNode::BaseNode(NodeDef* def, dispatch::BaseDispatcher* dispatcher,
                   DataProxyFactory& input_factory, DataProxyFactory& output_factory)
    : BaseNode(adopt(def, dispatcher, nullptr), input_factory, output_factory) {}

// When a member cannot be made (no memory), the members made before it are destroyed and
// `adopted`, a temporary of the delegating constructor that outlives this one, deletes what it
// still holds: nothing handed to a public constructor leaks.
BaseNode::BaseNode(Adopted&& adopted, DataProxyFactory& input_factory,
                   DataProxyFactory& output_factory)
    : name_(std::move(adopted.name)),
      def_(std::move(adopted.def)),
      inputs_(detail::make_proxy_map(input_factory, this)),
      outputs_(detail::make_proxy_map(output_factory, this)),
      dispatcher_(std::move(adopted.dispatcher)) {
  if (dispatcher_) {
    dispatcher_->owner_ = this;
    // A dispatcher made without a name is named after the node it belongs to (its thread then
    // carries the node's name); a name of its own stays.
    if (dispatcher_->name_.empty())
      dispatcher_->name_ = name_;
    dispatcher_->add_node(this);
  }
}

// Members go in reverse order: user data, dispatcher, output map, input map, definition, name.
BaseNode::~BaseNode() = default;

DataSource& BaseNode::get(std::string const& name) {
  return (*this)[name];
}

DataSource* BaseNode::get_output(std::string const& name) {
  return &outputs_->as_datasource_map().query(name);
}

DataSink* BaseNode::get_input(std::string const& name) {
  return &inputs_->as_datasink_map().query(name);
}

DataProxy* BaseNode::get_output_proxy(std::string const& name) {
  return outputs_->query(name);
}

DataProxy* BaseNode::get_input_proxy(std::string const& name) {
  return inputs_->query(name);
}

std::vector<std::string> BaseNode::get_input_names() const {
  return inputs_->names();
}

std::vector<std::string> BaseNode::get_output_names() const {
  return outputs_->names();
}

BaseNode& BaseNode::add_input(Input&& input) {
  DataProxy* const proxy = inputs_->query(input.name());
  if (DataSource* const source = input.source()) {
    source->connect_to(proxy);
    try {
      proxy->connect_from(source);
    } catch (...) {
      // The input already has a source: leave no half-made connection behind.
      source->disconnect_to(proxy);
      throw;
    }
  } else if (input.has_value()) {
    proxy->set_static(input.value());
  }
  return *this;
}

BaseNode& BaseNode::loop_condition(LoopCondition&& condition) {
  if (dispatcher_ && condition.source() != nullptr) {
    dispatcher_->set_loop_condition(*condition.source());
  }
  return *this;
}

void BaseNode::reset() {
  def_->reset();
}

void BaseNode::update_look_windows() {
  if (std::find(_updating_nodes.begin(), _updating_nodes.end(), this) != _updating_nodes.end()) {
    return;
  }
  _updating_nodes.push_back(this);
  struct Leave {
    ~Leave() { _updating_nodes.pop_back(); }
  } leave;

  std::size_t delay = 0;
  detail::for_each_proxy(*inputs_, [&](DataProxy& input) {
    delay = std::max(delay, static_cast<DataSource&>(input).get_delay());
  });
  detail::for_each_proxy(*inputs_, [&](DataProxy& input) {
    std::size_t const own = static_cast<DataSource&>(input).get_delay();
    input.set_extra_window(own < delay ? delay - own : 0);
  });
  detail::for_each_proxy(
      *outputs_, [&](DataProxy& output) { static_cast<DataSink&>(output).set_delay(delay); });
}

void BaseNode::notify_data_arrival() {
  if (dispatcher_)
    dispatcher_->notify_data_arrival();
}

void BaseNode::notify_queue_vacancy() {
  if (dispatcher_)
    dispatcher_->notify_queue_vacancy();
}

std::size_t BaseNode::cursor_count() const {
  return count_;
}

bool BaseNode::is_ready() const {
  return true;
}

bool BaseNode::is_all_output_closed() const {
  bool closed = true;
  detail::for_each_proxy(*outputs_,
                         [&](DataProxy& output) { closed = closed && output.is_sink_closed(); });
  return closed;
}

void BaseNode::attach_userdata(UserData* userdata) {
  // Attaching the data already held must not delete it.
  if (userdata != userdata_.get())
    userdata_.reset(userdata);
}

}  // namespace zelk
