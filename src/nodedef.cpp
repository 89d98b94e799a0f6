// `NodeDef`: a kind of node, with named terminals and a processing operation.
#include <zelk/nodedef.h>

namespace zelk {

NodeDef::NodeDef(std::string const& name) : name_(name) {}

NodeDef::~NodeDef() = default;

// `Node::finalize` finds this interface with a `dynamic_cast` on its definition, so a definition
// that doesn't derive from it is simply not told.
detail::RunEndObserver::~RunEndObserver() = default;

detail::RunStartObserver::~RunStartObserver() = default;
detail::SettingsObserver::~SettingsObserver() = default;

void NodeDef::initialize() {}

void NodeDef::finalize() {}

void NodeDef::reset() {}

void NodeDef::report_counts(std::vector<NamedCount>&) const {}

// `try_emplace` leaves an existing entry untouched: the first declaration of a name wins.
NodeDef& NodeDef::addInput(Terminal const& terminal) {
  inputs_.try_emplace(terminal.name(), terminal);
  return *this;
}

NodeDef& NodeDef::addOutput(Terminal const& terminal) {
  // Inputs and outputs are separate collections, so one name may stand in both; a repeated output
  // name is dropped silently.
  outputs_.try_emplace(terminal.name(), terminal);
  return *this;
}

NodeDef& operator<<(NodeDef& def, Terminal const& terminal) {
  // Returning the definition allows chaining: `def << a >> b` declares input `a`, then output `b`.
  return def.addInput(terminal);
}

NodeDef& operator>>(NodeDef& def, Terminal const& terminal) {
  return def.addOutput(terminal);
}

}  // namespace zelk
