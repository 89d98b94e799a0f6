// `NodeDef`: a kind of node, with named terminals and a processing operation.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <zelk/export.h>
#include <zelk/metrics.h>
#include <zelk/object.h>
#include <zelk/terminal.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace detail {

// The end of a run, told to the library's own host bridges (the publisher and the collecting
// sink), which must release or wake host threads then, and to the companion libraries' device
// and file nodes, which close what they opened. The runtime node tells its definition, if
// it is one, on the host thread once every thread of the run has been joined, whatever ended the
// run (its own end, `stop` or an error). Not for host definitions: their `initialize` and
// `finalize` hooks stay uncalled.
class ZELK_API RunEndObserver {
 public:
  virtual ~RunEndObserver();
  virtual void run_ended() = 0;
};

// The start of a run, the counterpart of `RunEndObserver`, for the companion libraries' device
// nodes, which must be open before the first value reaches them (a playback whose ports came
// up only with its first frame would let frames pile up in front of it). The runtime node tells
// its definition, if it is one, on the host thread while the run is prepared: after every
// node's inputs are set running and every definition has been `reset`, so the static values of
// the inputs (the settings) are readable with `last()`, and before any dispatcher thread starts.
// Nodes are told in the order they were created, nested networks' nodes included.
//
// It may read its settings and open and start devices; it must not push (nothing runs
// downstream yet) nor wait on other nodes. An exception it throws fails the start of the run
// ("Exception in DEF(node): <what>", as a failed step reads); the run is wound down as any
// failed run is, so every node's `run_ended` comes, those told of the start and those not, and
// the network can run again.
class ZELK_API RunStartObserver {
 public:
  virtual ~RunStartObserver();
  virtual void run_starting(DataSourceMap& inputs) = 0;
};

// A live change of settings, for the kinds that keep what they read of their settings from one
// firing to the next (a period, a maximum). The runtime node tells its definition, if it is one,
// on the node's dispatcher thread, when a firing begins after `Network::set_setting` or
// `Network::set_parameter` changed one of its settings during the run: after the inputs hold the
// new values (readable with `last()`) and before the step, never inside one. It is not told of
// values set between runs: the first firing of a run reads the settings anyway. What it throws
// fails that firing as a failed step does ("Exception in DEF(node): <what>").
class ZELK_API SettingsObserver {
 public:
  virtual ~SettingsObserver();
  virtual void settings_changed(DataSourceMap& inputs) = 0;
};

}  // namespace detail

// The terminals of one side of a definition, by name in name order (byte-wise).
using Terminals = std::map<std::string, Terminal>;

// The base of every node definition, builtin or host-made. A definition declares its terminals in
// its constructor (`*this << Terminal::in(...)`, `*this >> Terminal::out(...)`) and implements
// `operator()`, which the runtime node calls on its dispatcher's thread with its iteration count,
// its inputs and its outputs. A definition object is owned by exactly one runtime node.
class ZELK_API NodeDef : public object {
 public:
  using TerminalMap = std::map<std::string, Terminal>;

  explicit NodeDef(std::string const& name);
  ~NodeDef() override;

  // Hooks for subclasses; the library never calls them.
  virtual void initialize();
  virtual void finalize();
  // One processing step: read `inputs`, push into `outputs`, return whether a step was taken.
  virtual bool operator()(std::size_t count, DataSourceMap& inputs, DataSinkMap& outputs) = 0;
  // Brings the definition back to its starting state; called before every run. The default does
  // nothing: a definition without state to reset need not override it.
  virtual void reset();
  // Appends the definition's own counts to `out` (what a live device node counts of its
  // overruns, say), for the run metrics and the status dump. Called on any thread, during a run
  // too: what it reads must be safe to read while the node steps. The default adds none.
  virtual void report_counts(std::vector<NamedCount>& out) const;

  std::string const& name() const { return name_; }
  void set_name(std::string const& name) { name_ = name; }

  // Add a copy of the terminal keyed by its name; an existing name keeps the first declaration.
  NodeDef& addInput(Terminal const& terminal);
  NodeDef& addOutput(Terminal const& terminal);

  // Terminals in name order (byte-wise), not declaration order.
  std::map<std::string, Terminal> const& input_terminals() const { return inputs_; }
  std::map<std::string, Terminal> const& output_terminals() const { return outputs_; }

 private:
  std::string name_;
  TerminalMap inputs_;
  TerminalMap outputs_;
};

// `def << terminal` adds an input, `def >> terminal` an output; both return the definition.
ZELK_API NodeDef& operator<<(NodeDef& def, Terminal const& terminal);
ZELK_API NodeDef& operator>>(NodeDef& def, Terminal const& terminal);

}  // namespace zelk
