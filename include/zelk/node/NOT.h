// `NOT`: the Boolean negation of one input.
#pragma once

#include <cstddef>

#include <zelk/export.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "NOT": input "INPUT", output "OUTPUT". Each firing reads the current value of
// "INPUT" as `bool` (a number counts as true when not zero) and pushes its negation as a `bool`.
// Holds no state: one definition may serve any number of nodes.
class ZELK_API NOT : public NodeDef {
 public:
  NOT();
  ~NOT() override;

  using NodeDef::initialize;
  // Does nothing: the node has no settings.
  void initialize(DataSourceMap& in);
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Does nothing.
  void reset() override;
};

}  // namespace node
}  // namespace zelk
