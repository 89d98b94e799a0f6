// `BaseNode`: the abstract runtime vertex of a network, and the structure records that describe
// nodes and networks.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zelk/dataproxy-map.h>
#include <zelk/export.h>
#include <zelk/input.h>
#include <zelk/node-counters.h>
#include <zelk/nodedef.h>
#include <zelk/object.h>

namespace zelk {

namespace dispatch {
class BaseDispatcher;
}  // namespace dispatch

// Where something comes from: the identifier of the node at the other end and a name. In a
// node's `input_sources` the name is the upstream end's own (usually the producing output's
// terminal name); in a network's `input_sources` it is the network input's own name; in
// `inner_output_sources` it is the name of the inner producer node.
struct ZELK_API NetworkInput {
  std::string node;
  std::string name;
};

// Where something goes: the identifier of the node at the other end and the sink's own name
// (usually the consuming input's terminal name).
struct ZELK_API NetworkOutput {
  std::string node;
  std::string name;
};

// A plain description of one node or network, its terminals and its connections. Every map is
// keyed by terminal name. For a network, `definition` holds the network's own name,
// `input_notes` stays empty, `input_sources` and `output_targets` describe the outside of its
// boundary and the two inner maps the inside; for a node `children` and the inner maps stay
// empty.
struct ZELK_API NetworkStructure {
  std::string identifier;
  bool is_network = false;
  // Identifier of the enclosing network; empty when the record was taken alone.
  std::string parent;
  std::string definition;
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<std::string> children;
  std::map<std::string, std::string> input_notes;
  std::map<std::string, NetworkInput> input_sources;
  std::map<std::string, std::vector<NetworkOutput>> output_targets;
  std::map<std::string, NetworkInput> inner_output_sources;
  std::map<std::string, std::vector<NetworkOutput>> inner_input_targets;
};

// A runtime node: owns its definition, one proxy map per side, optionally a dispatcher (a
// network has none) and optionally a piece of host data.
//
// Threads: construction, wiring, naming and user data belong to the host thread before a run.
// `update_look_windows` runs on whichever thread changes a window or delay; the proxies it calls
// lock themselves. The event notices only forward to the dispatcher, which locks.
class ZELK_API BaseNode : public object {
 public:
  // Host data hung on a node; owned by the node.
  class UserData {
   public:
    virtual ~UserData();
  };

  // Takes ownership of `def` and `dispatcher` (which may be null) and registers this node with
  // the dispatcher; a dispatcher without a name (an empty one) takes the node's name. A
  // dispatcher that another node owns already is refused with a RuntimeError
  // naming the dispatcher and both nodes; `def` is deleted then, and the dispatcher stays with
  // its owner.
  BaseNode(NodeDef* def, dispatch::BaseDispatcher* dispatcher, std::string const& name,
           DataProxyFactory& input_factory, DataProxyFactory& output_factory);
  // The same with a default name: the definition's name, "_" and a process-wide counter.
  BaseNode(NodeDef* def, dispatch::BaseDispatcher* dispatcher, DataProxyFactory& input_factory,
           DataProxyFactory& output_factory);
  BaseNode(BaseNode const&) = delete;
  BaseNode& operator=(BaseNode const&) = delete;
  ~BaseNode() override;

  virtual DataSource& operator[](std::string const& name) = 0;
  virtual DataSource& get(std::string const& name);
  virtual DataSource* get_output(std::string const& name);
  // Before a run a missing name creates an input proxy; while running it fails.
  virtual DataSink* get_input(std::string const& name);
  virtual DataProxy* get_output_proxy(std::string const& name);
  virtual DataProxy* get_input_proxy(std::string const& name);
  virtual std::vector<std::string> get_input_names() const;
  virtual std::vector<std::string> get_output_names() const;
  // Applies a wiring record. A refused source leaves no half-made connection.
  virtual BaseNode& add_input(Input&& input);
  // Hands the source to the dispatcher's loop condition; a node without a dispatcher ignores it.
  virtual BaseNode& loop_condition(LoopCondition&& condition);
  virtual void reset();
  virtual void initialize() = 0;
  virtual void finalize() = 0;
  // Writes the wiring as Graphviz DOT text, one entry per line, each line flushed; like the
  // structure records below, it reads the wiring and is meant for the host thread. A node writes
  // its name, then "NAME -> CONSUMER" for every downstream sink of every output (outputs in name
  // order, sinks in connection order): one line per connection, so an edge may repeat. A network
  // writes "digraph {" and "}" around its nodes' lines when `top` is set and no line of its own;
  // an edge into a network's boundary (from outside into an input, from inside into an output)
  // names the network, and the connections that leave a boundary are not drawn.
  //
  // A name that is a DOT identifier (ASCII letters, digits and underscores, not starting with a
  // digit, and not a DOT keyword such as "node" or "graph", in any case) is written as it is;
  // every other name is written as a quoted string with quotes and backslashes escaped and a
  // line break as "\n", so the text is valid DOT whatever the names. A sink that belongs to no
  // node (a dispatcher's loop-condition sink, a host's own sink) keeps its edge, whose far end a
  // node alone cannot know: it is the name "(no node)", quoted like any other such name
  // (`P -> "(no node)"`), and all these sinks meet in one vertex of that name. A network knows
  // more: the edge into a dispatcher's loop-condition sink becomes one edge to each node of the
  // network (nested networks included) that the dispatcher drives, by that node's vertex
  // (`cond -> iter`); only a host's own sink, and a loop-condition sink whose dispatcher drives
  // no node of the network, stay "(no node)".
  virtual void dump_graph(std::ostream& os, bool top) const = 0;
  // Widens every input's extra window up to the largest lag among the inputs and sets that lag
  // as the delay of every output, which passes it on downstream.
  //
  // Feedback wiring (an output led back to an input of the same node, directly or through other
  // nodes) is followed once around: when the propagation comes back to a node whose update is
  // still in progress on the same thread, it stops there. The input at the end of the feedback
  // edge keeps the delay that came round, but its node is not re-aligned a second time, so each
  // change goes round a loop at most once and every delay stays finite. A delay that came round
  // stays with the feedback input: windows changed again and again during a run let it grow by
  // one round each time, and a smaller window later does not take it back (the builtin nodes set
  // their windows once per run).
  virtual void update_look_windows();
  virtual void notify_data_arrival();
  virtual void notify_queue_vacancy();
  virtual bool try_process() = 0;
  virtual std::size_t cursor_count() const;
  virtual bool is_ready() const;
  virtual bool is_all_output_closed() const;
  // "Node:" or "Network:", the definition's name, ":", the node's name, ":" and the node's
  // address: unique among the live nodes of the process.
  virtual std::string get_identifier() const = 0;
  // Describes this node or network alone; `parent` stays empty. Where the far end of a
  // connection belongs to no node (a host's own source or sink, a dispatcher's loop-condition
  // sink) or there is no far end (a network input or output that nothing feeds), the pair's
  // `node` is "(no node)", which no identifier equals, and its `name` keeps its meaning where it
  // can: the far end's own name (empty for a loop-condition sink), the network input's own name;
  // for a network output fed by an end of no node, that end's own name, and empty when nothing
  // feeds the output. An input of a node that nothing feeds has its note instead ("disconnected:"
  // or "static: " and its value).
  virtual NetworkStructure dump_structure() const = 0;
  // A node: its own record alone. A network: its own record, then the records of its nodes in
  // its order (a nested network's records, its own first, where it stands): the whole tree in
  // pre-order, every record but the first naming its direct enclosing network as `parent`.
  virtual std::vector<NetworkStructure> dump_structures() const = 0;

  NodeDef* get_nodedef() const { return def_.get(); }
  // Takes ownership and deletes the previously attached data.
  void attach_userdata(UserData* userdata);
  UserData* get_userdata() const { return userdata_.get(); }
  // Hands the data (and its ownership) back; the node holds none afterwards.
  UserData* detach_userdata() { return userdata_.release(); }

  std::string const& name() const { return name_; }
  dispatch::BaseDispatcher* get_dispatcher() const { return dispatcher_.get(); }
  DataProxyMap& input_map() const { return *inputs_; }
  DataProxyMap& output_map() const { return *outputs_; }
  // The node's run counters, read by `Network::metrics` (the library's own).
  detail::NodeCounters& counters() const;

 protected:
  std::string name_;
  // Declared before the maps and the dispatcher, which may refer to it, so it outlives them.
  std::unique_ptr<NodeDef> def_;
  std::unique_ptr<DataProxyMap> inputs_;
  std::unique_ptr<DataProxyMap> outputs_;
  std::unique_ptr<dispatch::BaseDispatcher> dispatcher_;
  // Steps completed since `initialize`; touched by the owner dispatcher's thread during a run.
  std::size_t count_ = 0;
  std::unique_ptr<UserData> userdata_;
  // The run counters; written by the threads of the run, read by any thread (atomics inside).
  // Mutable: `counters` hands them out from a const node, as the pointer it replaced did.
  mutable detail::NodeCounters counters_;

 private:
  // What the public constructors take over before any member is made, so that nothing they were
  // handed is lost when a later step fails: the definition, the dispatcher (unless another node
  // owns it already) and the name.
  struct Adopted;
  // Takes `def` and `dispatcher` over and settles the name (`name`, or the default name when it
  // is null); refuses a dispatcher that another node owns, after `def` has been taken.
  static Adopted adopt(NodeDef* def, dispatch::BaseDispatcher* dispatcher, std::string const* name);
  BaseNode(Adopted&& adopted, DataProxyFactory& input_factory, DataProxyFactory& output_factory);
};

// The default name for a node of `def`: its name, "_" and the next value of a process-wide
// counter that starts at 1. Safe to call from several threads; no number repeats.
ZELK_API std::string _create_default_name(NodeDef const* def);

}  // namespace zelk
