// Plain Python objects of the library's records (structure records, metrics, problems), shared
// by the module and the test helper that builds networks in C++.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <vector>

#include <zelk/basenode.h>
#include <zelk/metrics.h>
#include <zelk/network.h>

namespace zelk_python {

namespace py = pybind11;

// The connection maps are converted by hand: an endpoint becomes a (node, name) tuple, so Python
// needs no binding for NetworkInput or NetworkOutput. The dictionary keys are what Python callers
// look up, so renaming one breaks them.
inline py::dict structure_record(zelk::NetworkStructure const& s) {
  py::dict out;
  out["identifier"] = s.identifier;
  out["is_network"] = s.is_network;
  out["parent"] = s.parent;
  out["definition"] = s.definition;
  out["name"] = s.name;
  out["inputs"] = s.inputs;
  out["outputs"] = s.outputs;
  out["children"] = s.children;
  out["input_notes"] = s.input_notes;
  auto const source = [](zelk::NetworkInput const& in) { return py::make_tuple(in.node, in.name); };
  // An output can feed several endpoints, hence a list even for one target; an empty vector gives
  // an empty list, and the order is kept.
  auto const targets = [](std::vector<zelk::NetworkOutput> const& outs) {
    py::list list;
    for (auto const& o : outs)
      list.append(py::make_tuple(o.node, o.name));
    return list;
  };
  py::dict input_sources, output_targets, inner_output_sources, inner_input_targets;
  for (auto const& [name, in] : s.input_sources)
    input_sources[py::str(name)] = source(in);
  for (auto const& [name, outs] : s.output_targets)
    output_targets[py::str(name)] = targets(outs);
  for (auto const& [name, in] : s.inner_output_sources)
    inner_output_sources[py::str(name)] = source(in);
  for (auto const& [name, outs] : s.inner_input_targets)
    inner_input_targets[py::str(name)] = targets(outs);
  out["input_sources"] = input_sources;
  out["output_targets"] = output_targets;
  out["inner_output_sources"] = inner_output_sources;
  out["inner_input_targets"] = inner_input_targets;
  return out;
}

inline py::list structure_records(zelk::BaseNode const& node) {
  py::list out;
  for (auto const& s : node.dump_structures())
    out.append(structure_record(s));
  return out;
}

// The floating-point duration keeps the fraction that a whole-second count would drop:
// 1,500,000,000 ns gives 1.5.
inline double seconds(std::chrono::nanoseconds t) {
  return std::chrono::duration<double>(t).count();
}

// Builds the record from the inside out, copying the numbers into Python objects, so the result is
// a snapshot that does not follow later changes to `m`.
inline py::dict metrics_record(zelk::NetworkMetrics const& m) {
  py::list nodes;
  for (auto const& n : m.nodes) {
    // Made anew for each node: a py::list is a reference to a Python object, so one declared
    // outside the loop would be shared by all the node records.
    py::list inputs;
    for (auto const& i : n.inputs) {
      py::dict in;
      in["name"] = i.name;
      in["received"] = i.received;
      in["fill"] = i.fill;
      in["high_water"] = i.high_water;
      in["capacity"] = i.capacity;
      in["dropped"] = i.dropped;
      in["is_static"] = i.is_static;
      inputs.append(in);
    }
    // Keyed by counter name; if a name occurred twice, the later value would replace the earlier
    // one.
    py::dict counts;
    for (auto const& c : n.counts)
      counts[py::str(c.name)] = c.value;
    py::dict node;
    node["path"] = n.path;
    node["definition"] = n.definition;
    node["dispatcher"] = n.dispatcher;
    node["steps"] = n.steps;
    node["declined"] = n.declined;
    node["busy"] = seconds(n.busy);
    node["blocked"] = seconds(n.blocked);
    node["waiting"] = seconds(n.waiting);
    node["errors"] = n.errors;
    node["spins_caught"] = n.spins_caught;
    node["spins_given_up"] = n.spins_given_up;
    node["inputs"] = inputs;
    node["counts"] = counts;
    nodes.append(node);
  }
  py::dict out;
  out["run"] = m.run;
  out["running"] = m.running;
  out["nodes"] = nodes;
  return out;
}

}  // namespace zelk_python
