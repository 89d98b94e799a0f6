// `Node`: the runtime node that runs one node definition; the firing rule of the runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zelk/basenode.h>
#include <zelk/export.h>
#include <zelk/parameters.h>

namespace zelk {

namespace detail {
struct LiveSettings;
struct ParameterTable;
}  // namespace detail

// Runs one definition. Built with one queueing proxy per input terminal (a terminal's default
// makes its input static) and one forwarding proxy per output terminal. Its dispatcher's thread
// calls `try_process` again and again during a run; `initialize`/`finalize` run on the host
// thread before the threads start and after they are joined.
class ZELK_API Node : public BaseNode {
 public:
  Node(NodeDef* def, dispatch::BaseDispatcher* dispatcher);
  Node(NodeDef* def, dispatch::BaseDispatcher* dispatcher, std::string const& name);
  ~Node() override;

  // The output of that name.
  DataSource& operator[](std::string const& name) override;
  // Count 0; both maps, every input, then every output, cleared and set running; then the
  // definition's `initialize`.
  void initialize() override;
  // Count 0; both maps, every input, then every output, cleared and set not running; then the
  // definition's `finalize`.
  void finalize() override;
  // Tells the definition, if it is a `detail::RunStartObserver`, that the run starts, handing it
  // the inputs; what it throws comes back as a `RuntimeError` "Exception in DEF(node): <what>".
  // Host thread, while the run is prepared (see `Network::execute`).
  void run_starting();
  void dump_graph(std::ostream& os, bool top) const override;
  // The firing rule: when every input is ready, call the definition; when it took a step, pop
  // one value from each synchronous input (under a synchronous dispatcher) and count the step.
  bool try_process() override;
  // Not ready when all outputs are closed (or none is connected); otherwise input-ready.
  bool is_ready() const override;
  std::string get_identifier() const override;
  NetworkStructure dump_structure() const override;
  std::vector<NetworkStructure> dump_structures() const override;

  void build_proxies(NodeDef const* def);
  bool is_input_data_ready() const;
  bool is_output_queue_ready() const;

  // The rule `input` keeps (see `Registry::set_input_rule`), for this node alone: it replaces
  // what the node's kind in the global registry says (a network file's loader gives each node
  // the rules of the registry it read the file with). Host thread, before a run.
  void set_input_rule(std::string const& input, ValueRule rule);
  // The rule of `input`: the node's own, else its kind's in the global registry, else an empty
  // one.
  ValueRule input_rule(std::string const& input) const;

  // Where the setting or the wiring line that feeds `input` was written ("detector.yaml:9:45"),
  // so that a step failing to convert a value that came in by `input` names the place (see
  // `Network::execute`); an empty text forgets it. A network file's loader gives every input it
  // sets or wires its place. Host thread, before a run; an input the node does not have is
  // refused with a RuntimeError.
  void set_input_origin(std::string const& input, std::string const& origin);
  // The place given by `set_input_origin`, or an empty text. Any thread while no
  // `set_input_origin` runs.
  std::string input_origin(std::string const& input) const;

 private:
  friend struct detail::ParameterTable;

  // Takes the values set since the last firing (see `Network::set_setting`) into the inputs.
  void apply_settings();

  // Raised by every change of a setting of this node, after the value has been stored under the
  // settings mutex; the firing thread compares it with `applied_version_` before each attempt to
  // fire, so an unchanged setting costs one load. Acquire on the reading side pairs with the
  // release of the change: a version seen means its value is stored.
  std::atomic<std::uint64_t> settings_version_{0};
  // The version whose values the inputs hold: the dispatcher's thread during a run, the host
  // thread between runs.
  std::uint64_t applied_version_ = 0;
  // The values set and the node's own rules; guarded by the settings mutex. Made on first use.
  std::unique_ptr<detail::LiveSettings> live_;
  // Input name to the place of its setting or wiring (see `set_input_origin`); written on the
  // host thread before a run, read by the report of a failed step.
  std::map<std::string, std::string> input_origins_;
};

// `node << Input(...)` and `node << LoopCondition(...)`: wiring as a chain of insertions.
ZELK_API Node& operator<<(Node& node, Input&& input);
ZELK_API Node& operator<<(Node& node, LoopCondition&& condition);

}  // namespace zelk
