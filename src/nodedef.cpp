// `NodeDef`: a kind of node, with named terminals and a processing operation.
#include <zelk/nodedef.h>

#include <algorithm>
#include <stdexcept>

namespace zelk {

namespace {

// Both searches below use this order, so the entries must stay sorted by name for either to work.
bool named_before(Terminals::value_type const& entry, std::string const& name) {
  return entry.first < name;
}

}  // namespace

Terminals::const_iterator Terminals::find(std::string const& name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name, named_before);
  // The lower bound is only the first name not less than the one sought: among "a" and "c", a
  // search for "b" lands on "c", hence the equality test.
  return it != entries_.end() && it->first == name ? it : entries_.end();
}

Terminal const& Terminals::at(std::string const& name) const {
  auto it = find(name);
  if (it == entries_.end())
    throw std::out_of_range("no terminal named '" + name + "'");
  return it->second;
}

bool Terminals::try_emplace(std::string const& name, Terminal const& terminal) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name, named_before);
  if (it != entries_.end() && it->first == name)
    return false;
  // Inserting at the lower bound keeps the order: "b" goes in front of "c".
  entries_.emplace(it, name, terminal);
  return true;
}

NodeDef::NodeDef(std::string const& name) : name_(name) {}

NodeDef::~NodeDef() = default;

// `Node::finalize` finds this interface with a `dynamic_cast` on its definition, so a definition
// that doesn't derive from it is simply not told.
detail::RunEndObserver::~RunEndObserver() = default;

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
