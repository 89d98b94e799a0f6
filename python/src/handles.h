// The Python objects that stand for parts of a network. The outermost network is owned by a
// `Root`; every node, nested network, source and bridge object holds the root's shared pointer,
// so a network lives while any Python object refers to a part of it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include <zelk/network.h>

namespace zelk_python {

namespace py = pybind11;

// Owns the outermost network. The network is destroyed without the GIL: a run still under way
// is wound down there, and its Python nodes need the GIL to finish their steps.
struct Root {
  explicit Root(std::unique_ptr<zelk::Network> made) : network(std::move(made)) {}
  Root(Root const&) = delete;
  Root& operator=(Root const&) = delete;
  ~Root();
  std::unique_ptr<zelk::Network> network;
};

// A node or a nested network of a root.
struct NodeRef {
  std::shared_ptr<Root> root;
  // Not owned: the network of `root` owns it.
  zelk::BaseNode* node = nullptr;
};

// A network: the outermost one (`node` is the root's network) or a nested one.
struct NetworkRef : NodeRef {
  zelk::Network& network() const { return static_cast<zelk::Network&>(*node); }
};

// The producing end of a connection: a node's output, a nested network's output seen from
// outside, or a network's input seen from inside.
struct SourceRef {
  std::shared_ptr<Root> root;
  // Not owned.
  zelk::DataSource* source = nullptr;
  // "node.TERMINAL", for messages and repr.
  std::string text;
};

void bind_pynode(py::module_& module);
void bind_bridges(py::module_& module);
// Turns a Python NodeDef instance into a definition for one node (the caller owns it).
zelk::NodeDef* make_python_definition(py::object instance);

}  // namespace zelk_python
