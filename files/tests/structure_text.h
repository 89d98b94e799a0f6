// The structure records of a network as a text that names every node by its path instead of its
// identifier (which holds an address), so that two builds of one network compare equal.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <zelk/network.h>

namespace files_test {

// Works in two passes: the first gives each record its path, the second prints. A source, target
// or child may therefore name a node whose record comes later in the dump and still appear as a
// path.
inline std::string structure_text(zelk::Network const& network) {
  std::vector<zelk::NetworkStructure> const records = network.dump_structures();
  std::map<std::string, std::string> paths;
  for (auto const& r : records) {
    // The parent's path is looked up here, so a parent has to come before its children in the
    // dump. A record named osc whose parent already has the path net becomes net/osc; if the
    // parent has not been seen, the path is just osc.
    auto const parent = paths.find(r.parent);
    paths[r.identifier] = parent == paths.end() ? r.name : parent->second + "/" + r.name;
  }
  auto const path = [&](std::string const& id) {
    auto const found = paths.find(id);
    // An identifier that has no record is printed unchanged, so a reference that leads outside the
    // dump stays visible in the text.
    return found == paths.end() ? id : found->second;
  };
  std::ostringstream out;
  for (auto const& r : records) {
    out << path(r.identifier) << (r.is_network ? " network " : " node ") << r.definition << " in "
        << path(r.parent) << "\n";
    // Inputs, outputs and children keep the order of the record, so a change of order alone makes
    // two texts differ.
    for (auto const& input : r.inputs)
      out << "  in " << input << "\n";
    for (auto const& output : r.outputs)
      out << "  out " << output << "\n";
    for (auto const& child : r.children)
      out << "  child " << path(child) << "\n";
    for (auto const& [name, note] : r.input_notes)
      out << "  note " << name << ": " << note << "\n";
    for (auto const& [name, source] : r.input_sources)
      out << "  source " << name << " <- " << path(source.node) << "." << source.name << "\n";
    for (auto const& [name, targets] : r.output_targets)
      for (auto const& t : targets)
        out << "  target " << name << " -> " << path(t.node) << "." << t.name << "\n";
    for (auto const& [name, source] : r.inner_output_sources)
      out << "  inner source " << name << " <- " << path(source.node) << "." << source.name << "\n";
    for (auto const& [name, targets] : r.inner_input_targets)
      for (auto const& t : targets)
        out << "  inner target " << name << " -> " << path(t.node) << "." << t.name << "\n";
  }
  return out.str();
}

inline std::string graph_text(zelk::Network const& network) {
  std::ostringstream out;
  network.dump_graph(out, true);
  return out.str();
}

inline std::string clustered_graph_text(zelk::Network const& network) {
  std::ostringstream out;
  network.dump_clustered_graph(out);
  return out.str();
}

}  // namespace files_test
