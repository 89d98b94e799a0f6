// `OR`: the Boolean disjunction of up to sixteen inputs.
#pragma once

#include <cstddef>

#include <zelk/export.h>
#include <zelk/nodedef.h>

namespace zelk {

class DataSourceMap;
class DataSinkMap;

namespace node {

// Definition "OR": inputs "INPUT1" to "INPUT16", output "OUTPUT". "INPUT1" and "INPUT2" must be
// wired (or bound to a value); "INPUT3" to "INPUT16" default to `bool` false, which leaves the
// result unchanged. Each firing reads the current value of every input as `bool` (numbers count
// as true when not zero) and pushes their disjunction as a `bool`. Holds no state: one
// definition may serve any number of nodes.
class ZELK_API OR : public NodeDef {
 public:
  OR();
  ~OR() override;

  using NodeDef::initialize;
  // Does nothing: the node has no settings.
  void initialize(DataSourceMap& in);
  bool operator()(std::size_t count, DataSourceMap& in, DataSinkMap& out) override;
  // Does nothing.
  void reset() override;
};

}  // namespace node
}  // namespace zelk
