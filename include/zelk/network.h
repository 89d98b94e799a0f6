// `NetworkDef` and `Network`: nested networks of nodes, built by a definition's hook and
// executed from end to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <zelk/basenode.h>
#include <zelk/dispatch.h>
#include <zelk/export.h>
#include <zelk/input.h>
#include <zelk/metrics.h>
#include <zelk/nodedef.h>
#include <zelk/parameters.h>
#include <zelk/threads.h>

namespace zelk {

class Network;
class Node;

namespace detail {
class TraceSession;
struct ParameterTable;
}  // namespace detail

// Something a network's wiring makes certain before it runs: an input that nothing can ever
// feed (its node never fires; an input the host pushes into itself says so with
// `QueueingDataProxy::set_fed_by_host`), a loop condition that nothing feeds, a node that steps
// for ever (one of the library's kinds that steps whenever it is ready, such as `Constant` or
// `Print`, with only settings for inputs, under a lock-step dispatcher, which runs it again
// whenever it is ready).
struct ZELK_API NetworkProblem {
  // The node's path ("features/level"; see `NodeMetrics::path`).
  std::string node;
  // The input terminal concerned; empty for a loop condition and for a node that never stops.
  std::string terminal;
  // The whole text, as the run's warning writes it.
  std::string text;
};

// A network definition: its terminals are the network's boundary, its `build` hook creates and
// wires the inner nodes. Never processed like a node definition.
class ZELK_API NetworkDef : public NodeDef {
 public:
  // Named "Network".
  NetworkDef();
  explicit NetworkDef(std::string const& name);
  ~NetworkDef() override;

  // Always throws "NetworkDef::operator() is unexpectedly called.".
  bool operator()(unsigned long count, DataSourceMap& inputs, DataSinkMap& outputs) override;
  void reset() override;
  // Creates and wires the inner nodes. `inputs` are the network's inputs seen as sources for the
  // inner nodes, `outputs` its outputs seen as sinks; a name used on them creates the boundary
  // proxy.
  virtual void build(Network& network, DataSourceMap& inputs, DataSinkMap& outputs) = 0;
  void build_p(Network* network, DataSourceMap* inputs, DataSinkMap* outputs);
};

// A runtime node that holds other nodes (plain nodes and nested networks) and, for the outermost
// network, executes them: `execute` initialises every node, starts one thread per node
// dispatcher, waits until the whole graph is idle (or a node fails, or `stop` is called), stops
// and joins the threads and finalises the nodes. One network executes at a time in a process.
//
// Threads: building, wiring and `execute` (or `start` and `wait`) belong to one host thread;
// `stop` may be called from any thread. While a network executes, SIGUSR1 writes the status of
// all its dispatchers to standard output (unless `set_status_signal(false)` or ZELK_NO_SIGUSR1).
class ZELK_API Network : public BaseNode {
 public:
  // Builds the network: the definition's `build` hook runs at once. If it throws, nothing of
  // the network is left and the error passes on.
  Network(NetworkDef* def, std::string const& name);
  ~Network() override;

  // Makes a node (it owns `def` and `dispatcher`) inside this network.
  Node* create_node(NodeDef* def, dispatch::BaseDispatcher* dispatcher, std::string const& name);
  // Makes a nested network. `dispatcher` is neither used nor taken over: a nested network's inner
  // nodes are scheduled directly.
  Network* create_network(NetworkDef* def, dispatch::BaseDispatcher* dispatcher,
                          std::string const& name);

  // The network's output of that name (never creates one).
  DataSource& operator[](std::string const& name) override;
  Network& operator<<(Input&& input);
  void reset() override;
  // Sets the boundary maps running and initialises every inner node.
  void initialize() override;
  // Finalises every inner node and sets the boundary maps not running.
  void finalize() override;
  // Each node's name line and edge lines, as every node writes them. When nodes inside the
  // network share a name (a nested network used twice), each of those is named by its path inside
  // this network ("left/gain"), with "#2", "#3" after a path that is taken already, so that every
  // node is a vertex of its own; unique names stay as they are. An edge into a dispatcher's
  // loop condition goes to the nodes of this network that the dispatcher drives (see
  // `BaseNode::dump_graph`).
  void dump_graph(std::ostream& os, bool top) const override;
  // The whole data flow as one DOT digraph drawn left to right: every nested network is a
  // `subgraph cluster_...` labelled with its name, every node a box labelled with its name and
  // its definition's name, every edge runs from the real producer to the real consumer (through
  // any network boundaries between them) and carries the terminal names, "OUTPUT → INPUT". A
  // loop condition is a dashed edge to the nodes of the dispatcher it drives ("OUTPUT → loop").
  // A sink at the end of a path that is no input of a node of the graph (a host's own sink; in
  // the graph of a nested network, an input outside it) gets a dotted edge to one vertex "host",
  // drawn only then. Vertex and cluster ids are counters, names appear only in quoted labels, so
  // the text is valid DOT whatever the names. Host thread, like `dump_graph`.
  void dump_clustered_graph(std::ostream& os) const;
  bool try_process() override;
  std::string get_identifier() const override;
  NetworkStructure dump_structure() const override;
  std::vector<NetworkStructure> dump_structures() const override;

  // Parameters and live settings.
  //
  // A path names a node inside the network by the names of the nested networks it lies in and
  // its own, separated by '/' ("detector/low/gt"); a setting or a parameter follows after a '.'
  // ("detector/low/gt.B" is the input B of the node gt, "detector/low.threshold" the parameter
  // threshold of the nested network low); a parameter of this network itself is its name alone
  // ("threshold").
  //
  // Threads: `add_parameter` and `bind_parameter` belong to the build hook (the host thread,
  // before any run). Everything else below is safe from any thread at any time, during a run
  // and between runs; the changes of all networks of the process are made one at a time, so
  // concurrent sets of one path end with the value of the one that came last, and no setting is
  // ever seen half-changed.

  // Declares a parameter of this network, with its default as its value. RuntimeError
  // "network 'N': parameter 'P' is declared twice", or "... collides with the terminal 'P'" for a
  // name that is an input or output of the network, or "... is not a parameter name" for a name
  // that is empty or holds a '.', '/', '=', a space or a control character.
  void add_parameter(Parameter const& parameter);
  bool has_parameter(std::string const& name) const;
  // Makes the parameter `parameter` of this network set `input` of `node`: a literal input of a
  // node of this network (the node's input, which must not be wired, becomes static with the
  // parameter's value, converted as `set_setting` converts it and checked against the node
  // kind's rule), or a parameter of a network nested in this one (set to this parameter's value).
  // A node may be any node of this network's tree. RuntimeError when the parameter, the input
  // or the value does not fit, naming all three; nothing is bound then.
  void bind_parameter(std::string const& parameter, BaseNode& node, std::string const& input);

  // Replaces the literal value of a node's input: the node takes it at the first firing that
  // begins after this call has returned, never inside a step. Between runs the value is kept for
  // the next run. The value is converted as `convert_setting_value` says and checked against the
  // rule of the node's kind; what does not fit throws RuntimeError, and nothing changes:
  //   "network 'N' has no node 'PATH'"
  //   "node 'PATH' has no input 'X' (its inputs: A, B)"
  //   "input 'PATH.X' is wired, not a setting" (or "... has no value to replace")
  //   "setting 'PATH.X' follows the parameter 'P'; set the parameter"
  //   "setting 'PATH.X': expects double, not text"
  //   "setting 'PATH.X': 7 is above the maximum 5"
  void set_setting(std::string const& path, data const& value);
  // Sets a parameter of this network or of one nested in it, and through it every setting and
  // nested parameter bound to it, all or none: a value that one of them refuses changes nothing.
  // The settings take it as `set_setting` says. RuntimeError "network 'N' has no parameter
  // 'PATH'", or the conversion and rule texts of `set_setting` with "parameter 'PATH': ".
  void set_parameter(std::string const& path, data const& value);
  // `set_parameter` when `path` names a parameter, otherwise `set_setting`.
  void set(std::string const& path, data const& value);
  // Whether `path` names a parameter of this tree (otherwise it may name a setting).
  bool is_parameter(std::string const& path) const;
  // The value a parameter or a setting holds now (the last one set); RuntimeError as the sets
  // fail for a path that names neither.
  data value_of(std::string const& path) const;

  // Every parameter of the tree: this network's in declaration order, then those of each nested
  // network in creation order, depth first.
  std::vector<ParameterInfo> parameters() const;
  ParameterInfo parameter(std::string const& path) const;
  // Every literal input (an input that is static, by its default, by `Input(name, value)` or by a
  // parameter) of every node of the tree, nodes in creation order, depth first, inputs in name
  // order.
  std::vector<SettingInfo> settings() const;
  SettingInfo setting(std::string const& path) const;

  // Calls `callback` after every change of a parameter or a setting of this network's tree,
  // whichever network of the tree it was made through, on the thread that made it, after the
  // change has been made and with no lock of the library held. Paths in it are taken from this
  // network. A callback may set values itself; what it throws is lost (never seen by the setter).
  // Callbacks of changes made from several threads may run at once and in either order (see
  // `SettingChange::sequence`). Returns an id for `remove_change_callback`.
  std::uint64_t add_change_callback(ChangeCallback callback);
  // After it returns the callback is not called again and no call of it is under way (unless the
  // callback removes itself).
  void remove_change_callback(std::uint64_t id);

  // A literal value given to a nested network's parameter by name (`*detector << Input("threshold",
  // 0.2)`) sets that parameter; every other record is applied as by any node.
  BaseNode& add_input(Input&& input) override;

  // The node at `path` ("features/framer"), or null when there is none.
  BaseNode* find_node(std::string const& path) const;

  // The first node with that name, depth first in creation order; null when there is none.
  BaseNode* query_node(std::string const& name) const;
  void dispatch();
  // Adds the dispatcher of every node, nested networks included, to `scheduler`.
  void schedule(dispatch::Scheduler& scheduler);
  // Ends a running execution; `execute` then returns. Callable from any thread; a stop that
  // comes while no execution runs has no effect.
  void stop();
  void execute();
  // Prepares the run: initialises and resets every node, tells every definition that observes
  // the start of a run (`detail::RunStartObserver`, in creation order, nested networks
  // included), then starts the threads. A definition that throws there fails the call with
  // "Exception in DEF(node): <what>" after the run has been wound down.
  void execute_prepare();
  void execute_finish();

  // The host's view of a run, in three steps: `start` prepares the run and starts its threads
  // (what `execute_prepare` does) and returns; the host may feed the run at once (a `PublishData`
  // keeps every value pushed after `start` returned). `wait` waits for the end of the run and
  // winds it down (what `execute_finish` does): it rethrows the first error of a node after the
  // threads have been joined and the nodes finalised. `execute` is `start` and then `wait`.
  void start();
  void wait();
  // Waits at most `timeout` for the end of the run. True: the run has ended and has been wound
  // down exactly as `wait` does (an error of a node is rethrown the same way). False: the run
  // goes on; a later `wait`, `wait_for`, `wait_until` or `stop` works as usual. A zero or negative
  // timeout only looks; a timeout beyond a century waits without a deadline. Host thread, like
  // `wait`; fails as `wait` does when the network is not executing.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> const& timeout) {
    return wait_until(deadline_after(timeout));
  }
  // The same with a deadline on the steady clock; `time_point::max()` waits without one.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

  // Whether a run installs the SIGUSR1 status handler and starts the status watcher (default:
  // yes). Off, the library leaves the process's SIGUSR1 disposition alone and starts no watcher
  // thread; the environment variable ZELK_NO_SIGUSR1 (set, not empty and not "0") turns it off
  // for every network of the process. Host thread, while no run of this network is under way;
  // read when a run starts.
  void set_status_signal(bool enabled) { status_signal_ = enabled; }
  bool status_signal() const { return status_signal_; }
  // Whether an execution of this network has begun (`execute_prepare` has claimed the process's
  // execution) and not yet ended. Callable from any thread; a stop made while it is true ends
  // that execution.
  bool is_executing() const;

  // The counters of every node of the network, nested networks included, for the last run (or
  // the one under way). Any thread, during a run and after it; the snapshot never mixes two runs
  // (the counters are set to zero, as one, when a run begins). It must not race with changes to
  // the network's structure (building, wiring), which belong to the host thread.
  NetworkMetrics metrics() const;

  // The problems the wiring makes certain (see `NetworkProblem`), nested networks included, in
  // the network's order. `execute` (and `start`) writes each as a warning through the logger
  // when a run begins, each problem once in the life of the network.
  std::vector<NetworkProblem> check() const;

  // Records a timeline of the next runs in the Chrome trace-event JSON format (which Perfetto
  // and the browsers' trace viewers open), written to `path` when a run ends, on every way a run
  // ends (idle, a node's error, `stop()`). The file is written by `write_output_file`
  // (<zelk/output-file.h>): a plain file is written under a temporary name in the same directory
  // and renamed, so a reader never sees half of it; a FIFO, a device or a link's target is written
  // through, never replaced. False, with a warning through the logger, when `output_file_problem`
  // finds it cannot be written; tracing is then off. An empty path turns tracing off. Without a
  // call, the environment variable ZELK_TRACE (a path) turns it on for every network of the
  // process. Host thread, while no run of this network is under way.
  bool set_trace_file(std::string const& path);
  std::string const& trace_file() const { return trace_file_; }
  // Why the trace of the last run was not written (also said through the logger when the run
  // ended, unless trace warnings are off); empty when it was, or when that run was not traced.
  // Host thread.
  std::string const& trace_error() const { return trace_error_; }
  // Whether a trace that cannot be written (a path `set_trace_file` refuses, a file the end of a
  // run cannot write) is said as a warning through the logger; on by default, so that a host that
  // never reads `trace_error()` still hears of it. A host that reports `trace_error()` (and the
  // result of `set_trace_file`) itself turns it off, so the failure is said once, in its words.
  // Host thread, while no run of this network is under way.
  void set_trace_warnings(bool on);
  bool trace_warnings() const { return trace_warnings_; }
  // Events kept at most per dispatcher thread (default `kDefaultTraceCapacity`): the ring keeps
  // the latest, and counts the ones it overwrote, which the trace then names. At least 1.
  void set_trace_capacity(std::size_t events_per_thread);
  std::size_t trace_capacity() const { return trace_capacity_; }
  static constexpr std::size_t kDefaultTraceCapacity = 16384;
  // The memory the rings of one run may take together, in bytes (default `kDefaultTraceBudget`,
  // 64 MiB): a run with more threads than the budget holds full rings for gives each ring its
  // share (see `trace_ring_capacity`). At least one event's worth.
  void set_trace_budget(std::size_t bytes);
  std::size_t trace_budget() const { return trace_budget_; }
  static constexpr std::size_t kDefaultTraceBudget = std::size_t(64) << 20;
  // The size of one recorded event in a ring, in bytes.
  static std::size_t trace_event_bytes();
  // The events each ring keeps in a run of `threads` dispatcher threads: `capacity`, or the
  // budget's share when that is smaller, but at least 1 (so the budget is exceeded only when it
  // holds fewer events than there are threads).
  static std::size_t trace_ring_capacity(std::size_t capacity, std::size_t budget_bytes,
                                         std::size_t threads);

  std::vector<std::unique_ptr<BaseNode>> const& nodes() const { return nodes_; }
  dispatch::Scheduler& scheduler() { return scheduler_; }
  NetworkDef* get_networkdef() const { return network_def_; }

 private:
  // Undoes a failed or finished execution: quit, join, release the process-wide slots,
  // finalise, restore SIGUSR1.
  void wind_down();
  // The end of a run, waited for until `deadline`: true when it came and the run was wound down.
  // `caller` names the failure when the network is not executing.
  bool finish_by(std::chrono::steady_clock::time_point deadline, char const* caller);
  // Writes each problem of `check()` not written before as a warning through the logger.
  void warn_problems();
  // Sets every counter of the network's nodes to zero for a new run.
  void reset_metrics();
  // Starts the trace of a run when tracing is on; writes it when the run ends.
  void begin_trace();
  void end_trace();

  friend struct detail::ParameterTable;

  // Not owned: the definition that `BaseNode` owns, kept with its network type.
  NetworkDef* network_def_;
  // Not owned: the network this one was created in; null for the outermost. Set once, by
  // `create_network`.
  Network* parent_ = nullptr;
  // This network's parameters, their bindings and the change callbacks; guarded by the process's
  // settings mutex (see src/parameters.cpp). Made on first use.
  std::unique_ptr<detail::ParameterTable> parameters_;
  std::vector<std::unique_ptr<BaseNode>> nodes_;
  dispatch::Scheduler scheduler_;
  // Guards `threads_started_` and `stop_requested_`, so that a `stop` from another thread is
  // never lost between the start of the threads and their join. First in the lock order: held
  // while `request_quit` reaches the dispatchers and queues.
  Mutex execution_mutex_;
  bool threads_started_ ZELK_GUARDED_BY(execution_mutex_) = false;
  // Set by a stop while an execution is entering or under way; cleared when it ends.
  bool stop_requested_ ZELK_GUARDED_BY(execution_mutex_) = false;
  // Executions between the entry of `execute_prepare` and their claim of the slot. Atomic:
  // raised before `execution_mutex_` is taken, so a stop that holds the mutex meanwhile sees it.
  std::atomic<int> entering_{0};
  // See `set_status_signal`; the host thread only.
  bool status_signal_ = true;
  // Runs begun; read by `metrics` on any thread under the process's metrics mutex.
  std::uint64_t runs_ = 0;
  // The texts of the problems already written as warnings; the host thread only.
  std::set<std::string> warned_;
  // See `set_trace_file`; the host thread only. `trace_set_` tells an explicit call (which wins
  // over ZELK_TRACE) from none.
  std::string trace_file_;
  bool trace_set_ = false;
  // See `set_trace_warnings`; the host thread only.
  bool trace_warnings_ = true;
  std::size_t trace_capacity_ = kDefaultTraceCapacity;
  std::size_t trace_budget_ = kDefaultTraceBudget;
  // See `trace_error`; the host thread only.
  std::string trace_error_;
  // The trace of the run under way, if any; the host thread only.
  std::unique_ptr<detail::TraceSession> trace_;
};

// The SIGUSR1 handler installed during an execution. It only wakes the execution's status
// watcher (which composes the dump on its own thread and writes it in one piece to standard
// output) and then calls the previously installed handler function, if any.
ZELK_API void sigusr1_handler(int signal);

}  // namespace zelk
