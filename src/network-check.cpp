// `Network::check`: what the wiring of a network makes certain before it runs.
#include <zelk/network.h>

#include <map>
#include <set>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <zelk/dataproxy.h>
#include <zelk/datasink.h>
#include <zelk/datasource.h>
#include <zelk/dispatch.h>
#include <zelk/forwarding-dataproxy.h>
#include <zelk/logger.h>
#include <zelk/node.h>
#include <zelk/node/AND.h>
#include <zelk/node/Constant.h>
#include <zelk/node/Delay.h>
#include <zelk/node/Equal.h>
#include <zelk/node/Greater.h>
#include <zelk/node/GreaterEqual.h>
#include <zelk/node/IF.h>
#include <zelk/node/InputStream.h>
#include <zelk/node/IterCount.h>
#include <zelk/node/Iterate.h>
#include <zelk/node/NOP.h>
#include <zelk/node/NOT.h>
#include <zelk/node/OR.h>
#include <zelk/node/Print.h>
#include <zelk/node/Smaller.h>
#include <zelk/node/SmallerEqual.h>
#include <zelk/queueing-dataproxy.h>

#include "node-path.h"
#include "proxy-walk.h"

namespace zelk {

namespace {

std::string unfed_input_text(std::string const& input, std::string const& path) {
  return "input " + input + " of node " + path +
         " has neither a source nor a default: the node never fires";
}

std::string unfed_loop_text(std::string const& path) {
  return "the loop condition of node " + path + " is fed by nothing: it never changes";
}

std::string endless_text(std::string const& path) {
  return "node " + path +
         " reads only settings and its dispatcher runs it again by itself: it never stops "
         "(a OneShot dispatcher steps it once)";
}

// Whether the definition is one of the library's kinds whose step, whenever its inputs hold
// their values, always steps and never closes an output: with nothing but settings for inputs
// it is ready on every pass and takes a step on every pass. Exact types only: a host kind
// derived from one of them may step otherwise, and a host's own kind may decline or close its
// outputs when it is done (a file reader at its end), which ends the run.
bool steps_whenever_ready(NodeDef const& def) {
  static std::set<std::type_index> const kinds = {
      typeid(node::AND),         typeid(node::Constant),    typeid(node::Delay),
      typeid(node::Equal),       typeid(node::Greater),     typeid(node::GreaterEqual),
      typeid(node::IF),          typeid(node::InputStream), typeid(node::IterCount),
      typeid(node::Iterate),     typeid(node::NOP),         typeid(node::NOT),
      typeid(node::OR),          typeid(node::Print),       typeid(node::Smaller),
      typeid(node::SmallerEqual)};
  return kinds.count(std::type_index(typeid(def))) != 0;
}

// Whether a value pushed into `sink` reaches something that takes it: a fan-out (a node's output,
// a network boundary) that feeds nothing, or only fan-outs that feed nothing, counts as closed,
// while a queue or a sink of no node (a host's, a loop condition's) takes values. `passed` holds
// the fan-outs seen, so a ring of boundaries ends the walk.
bool reaches_a_taker(DataSink const* sink, std::set<DataSink const*>& passed) {
  auto const* const fanout = dynamic_cast<ForwardingDataProxy const*>(sink);
  if (fanout == nullptr)
    return true;
  if (!passed.insert(sink).second)
    return false;
  for (DataSink const* next : fanout->get_downstream()) {
    if (reaches_a_taker(next, passed))
      return true;
  }
  return false;
}

// Whether the node steps for ever: a kind that steps whenever it is ready, with no queued input
// (every input a setting: a literal or a default), under a lock-step dispatcher, with no outputs
// or with one that feeds something. A lock-step loop runs again after a pass that stepped while a
// node is ready, so such a node takes a step on every pass though nothing asked for repetition.
// A `Repeat` without a loop condition repeats for ever too, but by request (a ticker that runs
// until the host stops it), so it is not reported; `OneShot` and `TriggeredRepeat` wait for an
// event after their first pass, or before it. Nothing but its consumers closing every one of its
// outputs would end the node.
bool is_endless(Node const& node) {
  dispatch::BaseDispatcher const* const dispatcher = node.get_dispatcher();
  if (dispatcher == nullptr || !dispatcher->is_synchronous())
    return false;
  if (node.get_nodedef() == nullptr || !steps_whenever_ready(*node.get_nodedef()))
    return false;
  // A node whose outputs are all closed is not ready: such a node stops at once.
  bool feeds_something = node.output_map().count() == 0;
  std::set<DataSink const*> passed;
  detail::for_each_proxy(node.output_map(), [&](DataProxy& output) {
    if (reaches_a_taker(&output, passed))
      feeds_something = true;
  });
  if (!feeds_something)
    return false;
  bool settings_only = true;
  detail::for_each_proxy(node.input_map(), [&](DataProxy& input) {
    auto const* const queue = dynamic_cast<QueueingDataProxy const*>(&input);
    if (!input.is_static() || (queue != nullptr && queue->is_fed_by_host()))
      settings_only = false;
  });
  return settings_only;
}

// The boundary proxy of `network` that `source` is, and which side it sits on; null when
// `source` is none of the network's proxies.
DataProxy const* boundary_proxy(Network const& network, DataSource const* source, bool& is_input) {
  DataProxy const* found = nullptr;
  detail::for_each_proxy(network.input_map(), [&](DataProxy& proxy) {
    if (static_cast<DataSource const*>(&proxy) == source) {
      found = &proxy;
      is_input = true;
    }
  });
  if (found != nullptr)
    return found;
  detail::for_each_proxy(network.output_map(), [&](DataProxy& proxy) {
    if (static_cast<DataSource const*>(&proxy) == source) {
      found = &proxy;
      is_input = false;
    }
  });
  return found;
}

// Whether anything can ever deliver a value through `source`: its chain of network boundaries is
// followed (a network input's upstream is outside the network, a network output's upstream is
// inside it) until a real producer is met (fed) or the chain ends (unfed).
bool is_fed(Network const& outermost, DataSource const* source) {
  // The boundaries passed so far: a ring of boundaries with no producer on it feeds nothing.
  std::set<DataProxy const*> passed;
  while (source != nullptr) {
    auto const* const network = dynamic_cast<Network const*>(source->get_node());
    // An output of a node (or any end that is not a network boundary) is a real producer; a
    // source of no node (a host's own `DataSource`) is fed by the host.
    if (network == nullptr)
      return true;
    bool is_input = false;
    DataProxy const* const proxy = boundary_proxy(*network, source, is_input);
    if (proxy == nullptr)
      return true;
    // Decision: an input of the network being checked (the one `check` is called on) counts as
    // fed. With no upstream, the host may push into it (a host's network gets its values that
    // way); with one, what feeds it lies outside that network, beyond the check.
    if (is_input && network == &outermost)
      return true;
    if (!passed.insert(proxy).second)
      return false;
    source = proxy->get_upstream();
  }
  return false;
}

// Whether the input can never hold a value: not connected, or bound to an empty value (marked
// connected, not static, no upstream), or fed through boundaries that nothing feeds.
bool is_unfed_input(Network const& outermost, DataProxy const& input) {
  auto const* const queue = dynamic_cast<QueueingDataProxy const*>(&input);
  if (queue != nullptr && queue->is_fed_by_host())
    return false;
  if (!input.is_connected())
    return true;
  if (input.is_static())
    return false;
  return !is_fed(outermost, input.get_upstream());
}

// Every source in the tree (the outermost network's boundary, every node's and nested network's
// proxies) that feeds a sink of no node, keyed by that sink: the loop-condition sinks among them
// learn their sources here, as they do not record them.
std::map<DataSink const*, std::vector<DataSource const*>> sources_of_nodeless_sinks(
    Network const& outermost) {
  std::map<DataSink const*, std::vector<DataSource const*>> sources;
  auto collect = [&](BaseNode const& node) {
    auto visit = [&](DataProxy& proxy) {
      for (DataSink const* sink : proxy.get_downstream()) {
        if (sink->get_node() == nullptr)
          sources[sink].push_back(&proxy);
      }
    };
    detail::for_each_proxy(node.input_map(), visit);
    detail::for_each_proxy(node.output_map(), visit);
  };
  collect(outermost);
  detail::for_each_node_path(outermost, std::string(),
                             [&](BaseNode const& node, std::string const&) { collect(node); });
  return sources;
}

}  // namespace

// Per node, in the network's order: its inputs in name order, then whether it steps for ever,
// then its dispatcher's loop condition. Only the root causes are reported: a node fed by a node
// that never fires is fed.
std::vector<NetworkProblem> Network::check() const {
  std::vector<NetworkProblem> problems;
  std::map<DataSink const*, std::vector<DataSource const*>> const nodeless =
      sources_of_nodeless_sinks(*this);
  detail::for_each_node_path(
      *this, std::string(), [&](BaseNode const& node, std::string const& path) {
        auto const* const plain = dynamic_cast<Node const*>(&node);
        if (plain == nullptr)
          return;
        detail::for_each_proxy(plain->input_map(), [&](DataProxy& input) {
          if (is_unfed_input(*this, input)) {
            std::string const name = input.name();
            problems.push_back(NetworkProblem{path, name, unfed_input_text(name, path)});
          }
        });
        if (is_endless(*plain))
          problems.push_back(NetworkProblem{path, std::string(), endless_text(path)});
        // Once per dispatcher: for the node that owns it.
        dispatch::BaseDispatcher const* const dispatcher = plain->get_dispatcher();
        if (dispatcher == nullptr || dispatcher->owner() != plain)
          return;
        auto const found = nodeless.find(dispatcher->loop_condition_sink());
        // No source in the tree: no loop condition at all, or one the host (or a node outside the
        // checked network) feeds.
        if (found == nodeless.end())
          return;
        for (DataSource const* source : found->second) {
          if (is_fed(*this, source))
            return;
        }
        problems.push_back(NetworkProblem{path, std::string(), unfed_loop_text(path)});
      });
  return problems;
}

void Network::warn_problems() {
  for (NetworkProblem const& problem : check()) {
    if (warned_.insert(problem.text).second)
      Logger().warning(problem.text);
  }
}

}  // namespace zelk
