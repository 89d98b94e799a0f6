// `Node`: the runtime node that runs one node definition; the firing rule of the runtime.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <zelk/basenode.h>
#include <zelk/export.h>

namespace zelk {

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
};

// `node << Input(...)` and `node << LoopCondition(...)`: wiring as a chain of insertions.
ZELK_API Node& operator<<(Node& node, Input&& input);
ZELK_API Node& operator<<(Node& node, LoopCondition&& condition);

}  // namespace zelk
