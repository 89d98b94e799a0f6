// Node paths: a node's name led by the names of the nested networks it sits in
// ("features/level"); the outermost network's own name is left out (private to the library).
#pragma once

#include <memory>
#include <string>

#include <zelk/basenode.h>
#include <zelk/network.h>

namespace zelk {
namespace detail {

// Calls `visit(node, path)` for every node and nested network inside `network`, depth first in
// the network's order (a nested network before its own nodes). `prefix` is the path of
// `network` with its trailing "/", or empty for the outermost network.
template <typename Visit>
void for_each_node_path(Network const& network, std::string const& prefix, Visit const& visit) {
  for (std::unique_ptr<BaseNode> const& node : network.nodes()) {
    std::string const path = prefix + node->name();
    visit(*node, path);
    if (auto const* const nested = dynamic_cast<Network const*>(node.get()))
      for_each_node_path(*nested, path + "/", visit);
  }
}

}  // namespace detail
}  // namespace zelk
